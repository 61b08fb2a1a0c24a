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

bool should_ask_at(int dirfd, const char *name, int flags, bool is_link)
{
	if (flags & FILEOP_INTERACTIVE)
		return true;
	return !(flags & FILEOP_FORCE) && !is_link && faccessat(dirfd, name, W_OK, 0) < 0 &&
	       isatty(STDIN_FILENO);
}

int rm_stat_failed(void *context, const vk_walk_entry &at)
{
	int flags = *static_cast<const int *>(context);
	if (errno == ENOENT && (flags & FILEOP_FORCE))
		return 0;
	vk_perror_msg(errno == ENOENT ? "cannot remove `%s'" : "unable to stat `%s'", at.path);
	return -1;
}

int rm_visit(void *context, const vk_walk_entry &at, struct stat *st)
{
	int flags = *static_cast<const int *>(context);
	if (!S_ISDIR(st->st_mode)) {
		if (should_ask_at(at.dirfd, at.name, flags, S_ISLNK(st->st_mode)) &&
		    !ask("remove `%s'? ", at.path))
			return 0;
		if (unlinkat(at.dirfd, at.name, 0) == 0)
			return 0;
		// Known by its entry type only: what is there now decides.
		if (errno == ENOENT)
			return rm_stat_failed(context, at);
		int err = errno;
		if (err != EISDIR || fstatat(at.dirfd, at.name, st, AT_SYMLINK_NOFOLLOW) < 0 ||
		    !S_ISDIR(st->st_mode)) {
			errno = err;
			vk_perror_msg("unable to remove `%s'", at.path);
			return -1;
		}
	}
	if (should_ask_at(at.dirfd, at.name, flags, false) &&
	    !ask("descend into directory `%s'? ", at.path))
		return 0;
	return 1;
}

void rm_failed(void *, const vk_walk_entry &at, vk_walk_failure why)
{
	vk_perror_msg(why == VK_WALK_READ ? "unable to close `%s'" : "unable to open `%s'", at.path);
}

// A directory emptied (as far as it went): removed from its parent.
int rm_leave(void *context, const vk_walk_entry &at, struct stat *, int status)
{
	int flags = *static_cast<const int *>(context);
	if ((flags & FILEOP_INTERACTIVE) && !ask("remove directory `%s'? ", at.path))
		return status;
	if (unlinkat(at.dirfd, at.name, AT_REMOVEDIR) < 0) {
		vk_perror_msg("unable to remove `%s'", at.path);
		return -1;
	}
	return status;
}

// Empties and removes the directory `path` (already examined as `top`).
int remove_tree(const char *path, int flags, const struct stat &top)
{
	static constexpr vk_walk_ops ops = {false, rm_stat_failed, rm_visit, rm_failed, rm_leave, true};
	return vk_walk_tree(path, top, ops, &flags);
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
