// The rings' format and the append, shared by syslogd (writer) and the
// readers.  Every field read from the segment is checked before use: any
// process with access can write it.

#include "logging/logring.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

struct sembuf SMwdn[3] = {{0, 0, 0}, {1, 0, 0}, {1, +1, SEM_UNDO}};
struct sembuf SMwup[1] = {{1, -1, IPC_NOWAIT | SEM_UNDO}};
struct sembuf SMrdn[2] = {{1, 0, 0}, {0, +1, SEM_UNDO}};
struct sembuf SMrup[1] = {{0, -1, IPC_NOWAIT | SEM_UNDO}};

static int32_t get_field(const char *base, int i)
{
	int32_t v;
	memcpy(&v, base + 4 * i, 4);
	return v;
}

static void put_field(char *base, int i, int32_t v) { memcpy(base + 4 * i, &v, 4); }

static int32_t data_capacity(size_t segsize)
{
	// The last four bytes of the segment are not used.
	if (segsize < VK_RING_HEADER + 4 + 2)
		return 0;
	size_t cap = segsize - VK_RING_HEADER - 4;
	return cap > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(cap);
}

bool vk_ring_state_of(const char *base, size_t segsize, vk_ring_state *st)
{
	st->size = get_field(base, 0);
	st->head = get_field(base, 1);
	st->tail = get_field(base, 2);
	int32_t cap = data_capacity(segsize);
	if (st->size < 2 || st->size > cap || st->head < 0 || st->head >= st->size || st->tail < 0 ||
	    st->tail >= st->size) {
		st->size = cap;
		st->head = st->tail = 0;
		return false;
	}
	return true;
}

void vk_ring_set(char *base, int32_t head, int32_t tail)
{
	put_field(base, 1, head);
	put_field(base, 2, tail);
}

void vk_ring_init(char *base, size_t segsize)
{
	put_field(base, 0, data_capacity(segsize));
	vk_ring_set(base, 0, 0);
}

// The count of bytes the writer moved the tail by, in the last four bytes
// of the segment (after the data area, where no line goes).
static uint32_t get_written(const char *base, size_t segsize)
{
	uint32_t v;
	memcpy(&v, base + segsize - 4, 4);
	return v;
}

static void add_written(char *base, size_t segsize, uint32_t n)
{
	uint32_t v = get_written(base, segsize) + n;
	memcpy(base + segsize - 4, &v, 4);
}

uint32_t vk_ring_written(const char *base, size_t segsize)
{
	return data_capacity(segsize) ? get_written(base, segsize) : 0;
}

void vk_ring_clear(char *base, size_t segsize)
{
	vk_ring_state st;
	vk_ring_state_of(base, segsize, &st);
	vk_ring_set(base, 0, 0);
	// A whole ring's worth: a follower's place is gone.
	if (st.size > 0)
		add_written(base, segsize, uint32_t(st.size));
}

bool vk_ring_follow(const char *base, size_t segsize, const vk_ring_state &st, int32_t p, uint32_t written_at_p)
{
	if (st.size <= 0 || p < 0 || p >= st.size)
		return false;
	uint32_t since = get_written(base, segsize) - written_at_p;
	int64_t used = (int64_t(st.tail) - st.head + st.size) % st.size;
	return int64_t(since) <= used && (int64_t(p) + since) % st.size == st.tail;
}

// First zero byte of data[from, to), or -1.
static int32_t find_zero(const char *data, int32_t from, int32_t to)
{
	if (from >= to)
		return -1;
	const void *z = memchr(data + from, 0, size_t(to - from));
	return z ? int32_t(static_cast<const char *>(z) - data) : -1;
}

int vk_ring_append(char *base, size_t segsize, const char *line, size_t n)
{
	vk_ring_state st;
	if (!vk_ring_state_of(base, segsize, &st))
		vk_ring_init(base, segsize);
	char *data = base + VK_RING_HEADER;
	const int32_t size = st.size;
	int32_t head = st.head, tail = st.tail;
	// A line never fills the ring: keep room for the terminator and a split.
	if (n > size_t(size) / 2)
		n = size_t(size) / 2;
	const int32_t L = int32_t(n) + 1;
	int result = 0;

	if (tail + L < size) {
		if (tail < head && tail + L >= head) {
			int32_t z = find_zero(data, tail + L, size);
			if (z < 0) {
				result = 1;
				head = 0;
			} else if (z + 1 >= size) {
				// The zero that ends the area closes the first piece of a
				// split line; its rest at offset 0 is no whole line.
				int32_t r = find_zero(data, 0, tail);
				head = r < 0 ? tail : r + 1;
			} else {
				head = z + 1;
			}
		}
		memcpy(data + tail, line, n);
		data[tail + int32_t(n)] = 0;
		tail += L;
	} else {
		const int32_t k = tail + L - size;
		int32_t z = find_zero(data, k + 1, size);
		if (z < 0) {
			vk_ring_clear(base, segsize);
			return 2;
		}
		// A zero beyond the start of the new line is overwritten by it: the
		// ring then holds the new line alone.  A head that the new line does
		// not reach stays, so lines already dropped do not come back.
		if (head >= tail || head <= k + 1)
			head = z >= tail ? tail : z + 1;
		int32_t first = size - tail - 1;
		memcpy(data + tail, line, size_t(first));
		data[size - 1] = 0;
		memcpy(data, line + first, n - size_t(first));
		data[k] = 0;
		tail = k + 1;
	}
	if (tail >= size)
		tail = 0;
	vk_ring_set(base, head, tail);
	add_written(base, segsize, uint32_t((tail - st.tail + size) % size));
	return result;
}

int32_t vk_ring_line(const char *base, const vk_ring_state &st, int32_t p, const char **text, size_t *len)
{
	if (p < 0 || p >= st.size)
		return -1;
	const char *data = base + VK_RING_HEADER;
	const void *z = memchr(data + p, 0, size_t(st.size - p));
	size_t n = z ? size_t(static_cast<const char *>(z) - (data + p)) : size_t(st.size - p);
	*text = data + p;
	*len = n;
	int64_t next = int64_t(p) + int64_t(n) + 1;
	return next >= st.size ? 0 : int32_t(next);
}

bool vk_ring_attach(vk_ring *r, bool read_only)
{
	r->shmid = shmget(r->key, 0, 0);
	if (r->shmid < 0)
		return false;
	struct shmid_ds ds;
	if (shmctl(r->shmid, IPC_STAT, &ds) != 0)
		return false;
	void *p = shmat(r->shmid, nullptr, read_only ? SHM_RDONLY : 0);
	if (p == reinterpret_cast<void *>(-1))
		return false;
	r->base = static_cast<char *>(p);
	r->segsize = ds.shm_segsz;
	return true;
}

void vk_ring_detach(vk_ring *r)
{
	if (r->base)
		shmdt(r->base);
	r->base = nullptr;
}
