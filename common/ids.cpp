// User and group names for ids, behind a cache keyed by the id.

#include "common/ids.h"

#include "common/libvk.h"

#include <grp.h>
#include <pwd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct id_slot {
	uint32_t id;
	bool used;
	const char *name; // null: the database has no name for the id
};

// Open addressing over a power-of-two table, kept at most half full.
struct id_cache {
	id_slot *slots = nullptr;
	uint32_t mask = 0;
	uint32_t count = 0;
};

id_cache user_cache;
id_cache group_cache;

uint32_t slot_of(uint32_t id, uint32_t mask)
{
	return (id * 2654435761u) & mask;
}

void grow(id_cache &c)
{
	uint32_t size = c.slots ? (c.mask + 1) * 2 : 16;
	auto *slots = static_cast<id_slot *>(xcalloc(size, sizeof(id_slot)));
	for (uint32_t i = 0; c.slots && i <= c.mask; i++) {
		if (!c.slots[i].used)
			continue;
		uint32_t j = slot_of(c.slots[i].id, size - 1);
		while (slots[j].used)
			j = (j + 1) & (size - 1);
		slots[j] = c.slots[i];
	}
	free(c.slots);
	c.slots = slots;
	c.mask = size - 1;
}

const char *user_name(uint32_t id)
{
	const struct passwd *pw = getpwuid(uid_t(id));
	return pw ? pw->pw_name : nullptr;
}

const char *group_name(uint32_t id)
{
	const struct group *gr = getgrgid(gid_t(id));
	return gr ? gr->gr_name : nullptr;
}

const char *cached_name(id_cache &c, uint32_t id, const char *(*lookup)(uint32_t))
{
	if (!c.slots)
		grow(c);
	uint32_t i = slot_of(id, c.mask);
	for (; c.slots[i].used; i = (i + 1) & c.mask)
		if (c.slots[i].id == id)
			return c.slots[i].name;
	const char *name = vk_xstrdup(lookup(id));
	if (2 * (c.count + 1) > c.mask + 1) {
		grow(c);
		i = slot_of(id, c.mask);
		while (c.slots[i].used)
			i = (i + 1) & c.mask;
	}
	c.slots[i] = {id, true, name};
	c.count++;
	return name;
}

} // namespace

// Ids are the system's unsigned 32-bit values: a long of 32 bits (the
// device) would otherwise show ids above 2^31 as negative numbers.
char *my_getug(char *buf, const char *name, long id, int size, char kind)
{
	unsigned long shown = uint32_t(id);
	if (size > 0) {
		if (name)
			return safe_strncpy(buf, name, size_t(size));
		snprintf(buf, size_t(size), "%lu", shown);
		return nullptr;
	}
	if (size < 0 && !name)
		vk_error_msg_and_die("unknown %cid %lu", kind, shown);
	return const_cast<char *>(name);
}

char *my_getpwuid(char *buf, long uid, int size)
{
	return my_getug(buf, cached_name(user_cache, uint32_t(uid), user_name), uid, size, 'u');
}

char *my_getgrgid(char *buf, long gid, int size)
{
	return my_getug(buf, cached_name(group_cache, uint32_t(gid), group_name), gid, size, 'g');
}
