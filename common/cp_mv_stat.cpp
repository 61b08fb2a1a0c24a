// What a copy operand is: absent, a directory, or something else.

#include "common/fs.h"
#include "common/libvk.h"

#include <cerrno>

int cp_mv_stat2(const char *name, struct stat *st, vk_stat_fn sf)
{
	if (sf(name, st) < 0) {
		if (errno == ENOENT)
			return 0;
		vk_perror_msg("unable to stat `%s'", name);
		return -1;
	}
	return S_ISDIR(st->st_mode) ? 3 : 1;
}

// Passed where a stat function is wanted.  The library's own stat and lstat
// taken as values would be looked up by the dynamic loader at every start
// of every applet; calls through these are bound only when made.
int vk_stat(const char *name, struct stat *st)
{
	return stat(name, st);
}

int vk_lstat(const char *name, struct stat *st)
{
	return lstat(name, st);
}

int cp_mv_stat(const char *name, struct stat *st)
{
	return cp_mv_stat2(name, st, vk_stat);
}
