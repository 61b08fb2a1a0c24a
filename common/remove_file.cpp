// remove_file: a file, or a tree with -r; questions with -i, and for what we
// may not write to when standard input is a person.  A tree is removed
// relative to open directories, never through a full name that another
// process could change under it, and without a limit on its depth.

#include "common/fs.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Writes the question (no newline) and reads the answer.
int ask(const char *fmt, ...) VK_PRINTF(1, 2);
int ask(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	vk_verror_msg(fmt, p);
	va_end(p);
	fflush(stderr);
	return vk_ask_confirmation();
}

bool should_ask(const char *path, int flags, bool is_link)
{
	if (flags & FILEOP_INTERACTIVE)
		return true;
	return !(flags & FILEOP_FORCE) && !is_link && access(path, W_OK) < 0 &&
	       isatty(STDIN_FILENO);
}

// A growable text: the full name of the entry at hand, for the messages and
// questions only.  Every action is relative to an open directory.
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

// One directory being emptied: its names, read in full when it was opened
// (so no directory stream stays open), and the descriptor it is reached by.
// Only the deepest few levels keep their descriptor; an ancestor's is opened
// again through ".." and checked against the device and inode seen first.
struct level {
	int fd;
	dev_t dev;
	ino_t ino;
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

bool should_ask_at(int dirfd, const char *name, int flags, bool is_link)
{
	if (flags & FILEOP_INTERACTIVE)
		return true;
	return !(flags & FILEOP_FORCE) && !is_link && faccessat(dirfd, name, W_OK, 0) < 0 &&
	       isatty(STDIN_FILENO);
}

// Opens the directory `name` below dirfd without following a link, and
// only when it is still the directory that was examined.
int open_directory_at(int dirfd, const char *name, const struct stat &seen)
{
	int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
};

// Empties and removes the directory `path` (already examined as `top`).
int remove_tree(const char *path, int flags, const struct stat &top)
{
	path_text name;
	name.append(path, strlen(path));
	level_stack stack;
	{
		int fd = open_directory_at(AT_FDCWD, path, top);
		if (fd < 0) {
			vk_perror_msg("unable to open `%s'", path);
			return -1;
		}
		level &l = stack.push();
		l = level{fd, top.st_dev, top.st_ino, nullptr, 0, 0, name.len, 0, 0};
		if (!read_names(fd, l)) {
			vk_perror_msg("unable to close `%s'", path);
			return -1;
		}
	}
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
			struct stat st;
			if (fstatat(l.fd, entry, &st, AT_SYMLINK_NOFOLLOW) < 0) {
				if (errno == ENOENT && (flags & FILEOP_FORCE))
					continue;
				vk_perror_msg(errno == ENOENT ? "cannot remove `%s'" : "unable to stat `%s'",
				              name.text);
				l.status = -1;
				continue;
			}
			if (!S_ISDIR(st.st_mode)) {
				if (should_ask_at(l.fd, entry, flags, S_ISLNK(st.st_mode)) &&
				    !ask("remove `%s'? ", name.text))
					continue;
				if (unlinkat(l.fd, entry, 0) < 0) {
					vk_perror_msg("unable to remove `%s'", name.text);
					l.status = -1;
				}
				continue;
			}
			if (should_ask_at(l.fd, entry, flags, false) &&
			    !ask("descend into directory `%s'? ", name.text))
				continue;
			int fd = open_directory_at(l.fd, entry, st);
			if (fd < 0) {
				vk_perror_msg("unable to open `%s'", name.text);
				l.status = -1;
				continue;
			}
			level child{fd, st.st_dev, st.st_ino, nullptr, 0, 0, name.len, entry_at, 0};
			if (!read_names(fd, child)) {
				vk_perror_msg("unable to close `%s'", name.text);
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

		// Every entry is done: remove the directory itself from its parent.
		level done = l;
		stack.count--;
		name.set_length(done.path_len);
		if (!stack.count) {
			close(done.fd);
			free(done.names);
			if ((flags & FILEOP_INTERACTIVE) && !ask("remove directory `%s'? ", path))
				return done.status;
			if (unlinkat(AT_FDCWD, path, AT_REMOVEDIR) < 0) {
				vk_perror_msg("unable to remove `%s'", path);
				return -1;
			}
			return done.status;
		}
		level &parent = stack.items[stack.count - 1];
		if (parent.fd < 0) {
			struct stat seen;
			seen.st_dev = parent.dev;
			seen.st_ino = parent.ino;
			parent.fd = open_directory_at(done.fd, "..", seen);
			if (parent.fd < 0) {
				// The tree was moved meanwhile: going on could act outside it.
				vk_perror_msg("unable to open `%.*s'", int(parent.path_len), name.text);
				close(done.fd);
				free(done.names);
				return -1;
			}
		}
		close(done.fd);
		free(done.names);
		if (done.status < 0)
			parent.status = -1;
		const char *own = parent.names + done.name_at;
		if ((flags & FILEOP_INTERACTIVE) && !ask("remove directory `%s'? ", name.text))
			continue;
		if (unlinkat(parent.fd, own, AT_REMOVEDIR) < 0) {
			vk_perror_msg("unable to remove `%s'", name.text);
			parent.status = -1;
		}
	}
	return -1;
}

int remove_directory(const char *path, int flags, const struct stat &st)
{
	if (!(flags & FILEOP_RECURSE)) {
		vk_error_msg("%s: is a directory", path);
		return -1;
	}
	if (should_ask(path, flags, false) && !ask("descend into directory `%s'? ", path))
		return 0;
	return remove_tree(path, flags, st);
}

} // namespace

int remove_file(const char *path, int flags)
{
	struct stat st;
	if (lstat(path, &st) < 0) {
		if (errno != ENOENT) {
			vk_perror_msg("unable to stat `%s'", path);
			return -1;
		}
		if (flags & FILEOP_FORCE)
			return 0;
		vk_perror_msg("cannot remove `%s'", path);
		return -1;
	}
	if (S_ISDIR(st.st_mode))
		return remove_directory(path, flags, st);

	if (should_ask(path, flags, S_ISLNK(st.st_mode)) && !ask("remove `%s'? ", path))
		return 0;
	if (unlink(path) < 0) {
		vk_perror_msg("unable to remove `%s'", path);
		return -1;
	}
	return 0;
}
