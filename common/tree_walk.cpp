// The descriptor-relative tree walk shared by rm -r and the recursive
// actions (chmod -R).

#include "common/tree_walk.h"
#include "common/dir_entries.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A growable text: the full name of the entry at hand, for the messages
// only.  Every action is relative to an open directory.
struct path_text {
	char *text = nullptr;
	size_t len = 0, cap = 0;
	~path_text() { free(text); }
	// Needs a buffer that already holds n + 1 bytes; the walk uses it to cut the name back to a
	// directory's.
	void set_length(size_t n)
	{
		len = n;
		text[n] = '\0';
	}
	void append(const char *s, size_t n)
	{
		if (len + n + 1 > cap) {
			cap = (len + n + 1) * 2;
			text = static_cast<char *>(xrealloc(text, cap));
		}
		memcpy(text + len, s, n);
		set_length(len + n);
	}
};

// One directory being walked: its names, each after its entry type byte,
// read in full when it was opened (so no directory stream stays open); its
// descriptor is in the chain.
struct level {
	// Packed as type byte, name, NUL: entries "a" and "bc" take 3 + 4 bytes.
	char *names;
	size_t names_len, pos;
	size_t path_len; // length of the directory's full name in the path text
	size_t name_at;  // offset of its own name in the parent's list
	// Turns -1 once anything in the directory fails; it is handed to `leave` and then passed on to
	// the parent.
	int status;
};

// How many of the deepest directories keep their descriptors, so that a deep tree does not use
// them up. Pinned ones stay open besides.
constexpr size_t OPEN_LEVELS = 16;

bool read_names(int fd, level &l)
{
	size_t cap = 0;
	l.names = nullptr;
	l.names_len = 0;
	return vk_each_dir_entry(fd, [&](uint64_t, unsigned char type, const char *name) {
		if (vk_is_dot_or_dotdot(name))
			return;
		size_t n = strlen(name) + 1;
		if (l.names_len + 1 + n > cap) {
			cap = (l.names_len + 1 + n) * 2;
			l.names = static_cast<char *>(xrealloc(l.names, cap));
		}
		l.names[l.names_len] = char(type);
		memcpy(l.names + l.names_len + 1, name, n);
		l.names_len += 1 + n;
	});
}

// The levels own their names.
struct level_stack : grow_array<level> {
	~level_stack()
	{
		for (size_t i = 0; i < count; i++)
			free(items[i].names);
	}
};

bool same_directory(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

vk_dir_chain::~vk_dir_chain()
{
	for (size_t i = 0; i < links.count; i++)
		if (links[i].fd >= 0)
			close(links[i].fd);
}

void vk_dir_chain::push(int fd, const struct stat &st, bool followed)
{
	if (followed && links.count) {
		struct stat up;
		if (fstatat(fd, "..", &up, 0) != 0 || !same_directory(up, links.back().st))
			links.back().pinned = true;
	}
	links.add(link{fd, false, st});
	if (links.count > OPEN_LEVELS) {
		link &far = links[links.count - 1 - OPEN_LEVELS];
		if (far.fd >= 0 && !far.pinned) {
			close(far.fd);
			far.fd = -1;
		}
	}
}

bool vk_dir_chain::pop()
{
	link done = links[--links.count];
	bool ok = true;
	if (links.count && links.back().fd < 0) {
		link &up = links.back();
		up.fd = vk_open_directory_at(done.fd, "..", up.st, false);
		ok = up.fd >= 0;
	}
	int err = errno;
	if (done.fd >= 0)
		close(done.fd);
	errno = err;
	return ok;
}

bool vk_dir_chain::holds(const struct stat &st) const
{
	for (size_t i = 0; i < links.count; i++)
		if (same_directory(links[i].st, st))
			return true;
	return false;
}

int vk_open_directory_at(int dirfd, const char *name, const struct stat &seen, bool follow)
{
	int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
	if (fd < 0)
		return -1;
	struct stat st;
	// The name may have come to mean another directory since `seen` was taken. Comparing device
	// and inode on the open descriptor catches that, and it is reported as if the entry had gone.
	if (fstat(fd, &st) < 0 || !same_directory(st, seen)) {
		close(fd);
		errno = ENOENT;
		return -1;
	}
	return fd;
}

int vk_walk_tree(const char *path, const struct stat &top, const vk_walk_ops &ops, void *context)
{
	path_text name;
	name.append(path, strlen(path));
	level_stack stack;
	vk_dir_chain chain;
	const vk_walk_entry top_at = {AT_FDCWD, path, path, true};
	{
		int fd = vk_open_directory_at(AT_FDCWD, path, top, ops.follow);
		if (fd < 0) {
			ops.failed(context, top_at, VK_WALK_OPEN);
			return -1;
		}
		chain.push(fd, top);
		level &l = stack.push();
		l = level{nullptr, 0, 0, name.len, 0, 0};
		if (!read_names(fd, l)) {
			ops.failed(context, top_at, VK_WALK_READ);
			return -1;
		}
	}
	const int stat_flags = ops.follow ? 0 : AT_SYMLINK_NOFOLLOW;
	while (stack.count) {
		level &l = stack.back();
		const int dirfd = chain.fd();
		if (l.pos < l.names_len) {
			const auto type = static_cast<unsigned char>(l.names[l.pos]);
			const char *entry = l.names + l.pos + 1;
			size_t entry_at = l.pos + 1;
			l.pos += 1 + strlen(entry) + 1;
			name.set_length(l.path_len);
			if (l.path_len && name.text[l.path_len - 1] != '/')
				name.append("/", 1);
			name.append(entry, strlen(entry));
			const vk_walk_entry at = {dirfd, entry, name.text, false};
			struct stat st;
			if (ops.types_suffice && !ops.follow && type != DT_UNKNOWN && type != DT_DIR) {
				memset(&st, 0, sizeof st);
				st.st_mode = DTTOIF(type);
			} else if (fstatat(dirfd, entry, &st, stat_flags) < 0) {
				if (ops.stat_failed(context, at) < 0)
					l.status = -1;
				continue;
			}
			if (S_ISDIR(st.st_mode) && ops.follow && chain.holds(st)) {
				ops.failed(context, at, VK_WALK_LOOP);
				l.status = -1;
				continue;
			}
			int r = ops.visit(context, at, &st);
			if (r < 0)
				l.status = -1;
			if (r <= 0 || !S_ISDIR(st.st_mode))
				continue;
			int fd = vk_open_directory_at(dirfd, entry, st, ops.follow);
			if (fd < 0) {
				ops.failed(context, at, VK_WALK_OPEN);
				l.status = -1;
				continue;
			}
			level child{nullptr, 0, 0, name.len, entry_at, 0};
			if (!read_names(fd, child)) {
				ops.failed(context, at, VK_WALK_READ);
				free(child.names);
				close(fd);
				l.status = -1;
				continue;
			}
			chain.push(fd, st, ops.follow);
			stack.push() = child;
			continue;
		}

		// Every entry is done: the directory itself is left, in its parent.
		level done = l;
		struct stat done_st = chain.st();
		stack.count--;
		free(done.names);
		name.set_length(done.path_len);
		if (!stack.count)
			return ops.leave(context, top_at, &done_st, done.status) < 0 ? -1 : 0;
		level &parent = stack.back();
		if (!chain.pop()) {
			// The tree was moved meanwhile: going on could act outside it.
			int err = errno;
			name.set_length(parent.path_len);
			errno = err;
			ops.failed(context, {-1, name.text, name.text, false}, VK_WALK_REOPEN);
			return -1;
		}
		if (done.status < 0)
			parent.status = -1;
		const vk_walk_entry at = {chain.fd(), parent.names + done.name_at, name.text, false};
		if (ops.leave(context, at, &done_st, done.status) < 0)
			parent.status = -1;
	}
	return -1;
}

// The kernel's own call where it has one (a single step), else the C
// library's (which goes through /proc).
int vk_fchmodat_nofollow(int dirfd, const char *name, mode_t mode)
{
#if defined(__x86_64__)
	constexpr long fchmodat2 = 452;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
	constexpr long fchmodat2 = 4452;
#else
	constexpr long fchmodat2 = -1;
#endif
	// Static, so a kernel that answers ENOSYS once is not asked again; other errors are the
	// caller's answer.
	static bool missing = fchmodat2 < 0;
	if (!missing) {
		if (syscall(fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
			return 0;
		if (errno != ENOSYS)
			return -1;
		missing = true;
	}
	return fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
}
