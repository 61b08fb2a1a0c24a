// remove_file: a file, or a tree with -r; questions with -i, and for what we
// may not write to when standard input is a person.

#include "common/fs.h"
#include "common/libvk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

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

int remove_directory(const char *path, int flags)
{
	if (!(flags & FILEOP_RECURSE)) {
		vk_error_msg("%s: is a directory", path);
		return -1;
	}
	if (should_ask(path, flags, false) && !ask("descend into directory `%s'? ", path))
		return 0;

	DIR *dir = opendir(path);
	if (!dir) {
		vk_perror_msg("unable to open `%s'", path);
		return -1;
	}
	int status = 0;
	while (struct dirent *e = readdir(dir)) {
		char *entry = concat_subpath_file(path, e->d_name);
		if (!entry)
			continue;
		if (remove_file(entry, flags) < 0)
			status = -1;
		free(entry);
	}
	if (closedir(dir) < 0) {
		vk_perror_msg("unable to close `%s'", path);
		return -1;
	}
	if ((flags & FILEOP_INTERACTIVE) && !ask("remove directory `%s'? ", path))
		return status;
	if (rmdir(path) < 0) {
		vk_perror_msg("unable to remove `%s'", path);
		return -1;
	}
	return status;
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
		return remove_directory(path, flags);

	if (should_ask(path, flags, S_ISLNK(st.st_mode)) && !ask("remove `%s'? ", path))
		return 0;
	if (unlink(path) < 0) {
		vk_perror_msg("unable to remove `%s'", path);
		return -1;
	}
	return 0;
}
