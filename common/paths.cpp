// Path helpers.  Every text returned is the caller's.

#include "common/fs.h"
#include "common/libvk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Joins, splits and tidies path texts, and wraps the system calls whose result length is not known
// beforehand. Simplifying a relative path first joins it to the current directory, then works on
// the text alone, so symbolic links are not resolved. Most results are new heap blocks, but the
// last component is a pointer into the caller's own text.
char *concat_path_file(const char *path, const char *name)
{
	if (!path)
		path = "";
	const char *sep = last_char_is(path, '/') ? "" : "/";
	while (*name == '/')
		name++;
	return vk_xasprintf("%s%s%s", path, sep, name);
}

bool vk_is_dot_or_dotdot(const char *name)
{
	return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

char *concat_subpath_file(const char *path, const char *name)
{
	if (name && vk_is_dot_or_dotdot(name))
		return nullptr;
	return concat_path_file(path, name);
}

char *vk_get_last_path_component(char *path)
{
	char *end = path + strlen(path);
	// Trailing slashes are cut from the caller's text, but never its first character: "/usr/lib//"
	// gives "lib", while "///" becomes "/" and is returned whole.
	while (end > path + 1 && end[-1] == '/')
		*--end = '\0';
	if (end == path + 1 && *path == '/')
		return path;
	char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

char *vk_simplify_path(const char *path)
{
	char *full;
	if (*path == '/') {
		full = vk_xstrdup(path);
	} else {
		char *cwd = xgetcwd(nullptr);
		if (!cwd)
			return nullptr;
		full = concat_path_file(cwd, path);
		free(cwd);
	}
	// Rewrite in place: `out` never runs ahead of `in`.
	char *out = full;
	const char *in = full;
	while (*in) {
		while (*in == '/')
			in++;
		const char *start = in;
		while (*in && *in != '/')
			in++;
		size_t len = size_t(in - start);
		if (len == 0 || (len == 1 && start[0] == '.'))
			continue;
		if (len == 2 && start[0] == '.' && start[1] == '.') {
			// Drops the last component written, with its slash: "/a/b/../c" backs up to "/a" and
			// ends as "/a/c". At the root nothing is left to drop, so "/.." stays "/".
			while (out > full && *--out != '/')
				;
			continue;
		}
		*out++ = '/';
		memmove(out, start, len);
		out += len;
	}
	if (out == full)
		*out++ = '/';
	*out = '\0';
	return full;
}

// `buf`, when given, is an earlier result: it is reused and grown.
char *xgetcwd(char *buf)
{
	size_t size = 4098;
	buf = static_cast<char *>(xrealloc(buf, size));
	while (!getcwd(buf, size)) {
		if (errno != ERANGE) {
			vk_perror_msg("getcwd()");
			free(buf);
			return nullptr;
		}
		size += 32;
		buf = static_cast<char *>(xrealloc(buf, size));
	}
	return buf;
}

char *xreadlink(const char *path)
{
	return xreadlinkat(AT_FDCWD, path, path);
}

char *xreadlinkat(int dirfd, const char *name, const char *path)
{
	size_t size = 0;
	char *buf = nullptr;
	ssize_t n;
	do {
		size += 80;
		buf = static_cast<char *>(xrealloc(buf, size));
		// readlinkat cuts a long target silently and adds no terminator. A full buffer is
		// therefore taken as cut and retried 80 bytes larger, which also leaves room for the final
		// zero: 79 bytes fit the first time, 80 need a second.
		n = readlinkat(dirfd, name, buf, size);
		if (n < 0) {
			vk_perror_msg("%s", path);
			free(buf);
			return nullptr;
		}
	} while (size_t(n) >= size);
	buf[n] = '\0';
	return buf;
}

int is_directory(const char *name, int follow, struct stat *st)
{
	struct stat local;
	if (!st)
		st = &local;
	int r = follow ? stat(name, st) : lstat(name, st);
	return r == 0 && S_ISDIR(st->st_mode);
}
