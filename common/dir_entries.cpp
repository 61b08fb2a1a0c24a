// Directory blocks from the kernel (see dir_entries.h).

#include "common/dir_entries.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

ssize_t vk_read_dir_block(int fd, void *buf, size_t size)
{
	for (;;) {
		long len = syscall(SYS_getdents64, fd, buf, size);
		if (len >= 0)
			return len;
		if (errno == EINTR)
			continue;
		// A directory removed while it is read has no more entries.
		if (errno == ENOENT)
			return 0;
		return -1;
	}
}
