// The descriptor-relative tree walk shared by rm -r and the recursive
// actions (chmod -R).

#include "common/tree_walk.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// One directory being walked: its names, read in full when it was opened
// (so no directory stream stays open), and the descriptor it is reached by.
// Only the deepest few levels keep their descriptor; an ancestor's is opened
// again through ".." and checked against the device and inode seen first.
struct level {
	int fd;
	struct stat st;
	char *names;
	size_t names_len, pos;
	size_t path_len; // length of the directory's full name in the path text
	size_t name_at;  // offset of its own name in the parent's list
	int status;
};

constexpr size_t OPEN_LEVELS = 16;

bool read_names(int fd, level &l)
{
	int copy = dup(fd);
	DIR *dir = copy < 0 ? nullptr : fdopendir(copy);
	if (!dir) {
		if (copy >= 0)
			close(copy);
		return false;
	}
	size_t cap = 0;
	l.names = nullptr;
	l.names_len = 0;
	while (struct dirent *e = readdir(dir)) {
		if (vk_is_dot_or_dotdot(e->d_name))
			continue;
		size_t n = strlen(e->d_name) + 1;
		if (l.names_len + n > cap) {
			cap = (l.names_len + n) * 2;
			l.names = static_cast<char *>(xrealloc(l.names, cap));
		}
		memcpy(l.names + l.names_len, e->d_name, n);
		l.names_len += n;
	}
	return closedir(dir) == 0;
}

struct level_stack {
	level *items = nullptr;
	size_t count = 0, cap = 0;
	~level_stack()
	{
		for (size_t i = 0; i < count; i++) {
			if (items[i].fd >= 0)
				close(items[i].fd);
			free(items[i].names);
		}
		free(items);
	}
	level &push()
	{
		if (count == cap) {
			cap = cap ? cap * 2 : 16;
			items = static_cast<level *>(xrealloc(items, cap * sizeof *items));
		}
		return items[count++];
	}
	bool holds(const struct stat &st) const
	{
		for (size_t i = 0; i < count; i++)
			if (items[i].st.st_dev == st.st_dev && items[i].st.st_ino == st.st_ino)
				return true;
		return false;
	}
};

} // namespace

int vk_open_directory_at(int dirfd, const char *name, const struct stat &seen, bool follow)
{
	int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st) < 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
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
	const vk_walk_entry top_at = {AT_FDCWD, path, path, true};
	{
		int fd = vk_open_directory_at(AT_FDCWD, path, top, ops.follow);
		if (fd < 0) {
			ops.failed(context, top_at, VK_WALK_OPEN);
			return -1;
		}
		level &l = stack.push();
		l = level{fd, top, nullptr, 0, 0, name.len, 0, 0};
		if (!read_names(fd, l)) {
			ops.failed(context, top_at, VK_WALK_READ);
			return -1;
		}
	}
	const int stat_flags = ops.follow ? 0 : AT_SYMLINK_NOFOLLOW;
	while (stack.count) {
		level &l = stack.items[stack.count - 1];
		if (l.pos < l.names_len) {
			const char *entry = l.names + l.pos;
			size_t entry_at = l.pos;
			l.pos += strlen(entry) + 1;
			name.set_length(l.path_len);
			if (l.path_len && name.text[l.path_len - 1] != '/')
				name.append("/", 1);
			name.append(entry, strlen(entry));
			const vk_walk_entry at = {l.fd, entry, name.text, false};
			struct stat st;
			if (fstatat(l.fd, entry, &st, stat_flags) < 0) {
				if (ops.stat_failed(context, at) < 0)
					l.status = -1;
				continue;
			}
			if (S_ISDIR(st.st_mode) && ops.follow && stack.holds(st)) {
				ops.failed(context, at, VK_WALK_LOOP);
				l.status = -1;
				continue;
			}
			int r = ops.visit(context, at, &st);
			if (r < 0)
				l.status = -1;
			if (r <= 0 || !S_ISDIR(st.st_mode))
				continue;
			int fd = vk_open_directory_at(l.fd, entry, st, ops.follow);
			if (fd < 0) {
				ops.failed(context, at, VK_WALK_OPEN);
				l.status = -1;
				continue;
			}
			level child{fd, st, nullptr, 0, 0, name.len, entry_at, 0};
			if (!read_names(fd, child)) {
				ops.failed(context, at, VK_WALK_READ);
				free(child.names);
				close(fd);
				l.status = -1;
				continue;
			}
			stack.push() = child;
			if (stack.count > OPEN_LEVELS) {
				level &far = stack.items[stack.count - 1 - OPEN_LEVELS];
				if (far.fd >= 0) {
					close(far.fd);
					far.fd = -1;
				}
			}
			continue;
		}

		// Every entry is done: the directory itself is left, in its parent.
		level done = l;
		stack.count--;
		name.set_length(done.path_len);
		if (!stack.count) {
			close(done.fd);
			free(done.names);
			return ops.leave(context, top_at, &done.st, done.status) < 0 ? -1 : 0;
		}
		level &parent = stack.items[stack.count - 1];
		if (parent.fd < 0) {
			parent.fd = vk_open_directory_at(done.fd, "..", parent.st, false);
			if (parent.fd < 0) {
				// The tree was moved meanwhile: going on could act outside it.
				int err = errno;
				name.set_length(parent.path_len);
				errno = err;
				ops.failed(context, {-1, name.text, name.text, false}, VK_WALK_REOPEN);
				close(done.fd);
				free(done.names);
				return -1;
			}
		}
		close(done.fd);
		free(done.names);
		if (done.status < 0)
			parent.status = -1;
		const vk_walk_entry at = {parent.fd, parent.names + done.name_at, name.text, false};
		if (ops.leave(context, at, &done.st, done.status) < 0)
			parent.status = -1;
	}
	return -1;
}
