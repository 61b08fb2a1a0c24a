// mkdir, with its missing parents on request.

#include "common/fs.h"
#include "common/libvk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Restores the process umask however the call ends.
class umask_guard {
public:
	explicit umask_guard(mode_t old) : old_(old) {}
	umask_guard(const umask_guard &) = delete;
	umask_guard &operator=(const umask_guard &) = delete;
	~umask_guard() { umask(old_); }

private:
	mode_t old_;
};

} // namespace

int vk_make_directory(char *path, long mode, int flags)
{
	mode_t old = umask(0);
	umask_guard restore(old);
	mode_t final_mode;
	if (mode == -1) {
		umask(old);
		final_mode = 0777 & ~old;
	} else {
		// Parents made on the way stay writable and searchable for us.
		umask(old & ~mode_t(0300));
		final_mode = mode_t(mode);
	}

	char *p = path;
	for (;;) {
		char *cut = nullptr;
		if (flags & FILEOP_RECURSE) {
			char *q = p + strcspn(p, "/");
			q += strspn(q, "/");
			if (*q)
				cut = q;
		}
		char saved = '\0';
		if (cut) {
			saved = *cut;
			*cut = '\0';
		}
		bool existed = false;
		// The directory asked for is made with its mode at once: no moment
		// with a wider one.  Parents are made as above.
		mode_t make_mode = 0777;
		if (!cut && mode != -1) {
			umask(0);
			make_mode = final_mode & 01777;
		}
		if (mkdir(path, make_mode) < 0) {
			int err = errno;
			if (!(flags & FILEOP_RECURSE) || err != EEXIST || !is_directory(path, 1, nullptr)) {
				errno = err;
				vk_perror_msg("Cannot %s directory `%s'", "create", path);
				if (cut)
					*cut = saved;
				return -1;
			}
			existed = true;
		}
		if (cut) {
			*cut = saved;
			p = cut;
			continue;
		}
		if (existed)
			return 0;
		break;
	}
	// Only the set-id bits are beyond mkdir.
	if (mode == -1 || !(final_mode & 06000))
		return 0;
	if (chmod(path, final_mode) < 0) {
		vk_perror_msg("Cannot %s directory `%s'", "set permissions of", path);
		return -1;
	}
	return 0;
}
