// Descriptor writes and the copy loop.

#include "common/libvk.h"

#include <unistd.h>

#include <cerrno>

ssize_t safe_write(int fd, const void *buf, size_t count)
{
	ssize_t n;
	do
		n = write(fd, buf, count);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t vk_full_write(int fd, const void *buf, size_t count)
{
	const char *p = static_cast<const char *>(buf);
	size_t left = count;
	while (left) {
		ssize_t n = safe_write(fd, p, left);
		if (n < 0)
			return n;
		// A write that takes nothing would loop for ever.
		if (n == 0) {
			errno = ENOSPC;
			return -1;
		}
		p += n;
		left -= size_t(n);
	}
	return ssize_t(count);
}

// 128 KiB a call, as the page cache reads ahead; a pipe reader is woken
// once per full pipe, not per page.  The buffer is static: one that large
// from malloc comes from mmap, which measured slower.
static constexpr size_t COPY_BUFFER = 128 * 1024;
alignas(64) static char buf[COPY_BUFFER];

off_t vk_copyfd_size(int src, int dst, off_t len, const char *src_name)
{
	off_t total = 0;
	bool terminal = isatty(src);
	while (len < 0 || total < len) {
		size_t want = len < 0 || len - total > off_t(COPY_BUFFER) ? COPY_BUFFER : size_t(len - total);
		ssize_t n = safe_read_terminal(src, buf, want, terminal);
		if (n == 0)
			break;
		if (n < 0) {
			if (src_name)
				vk_perror_msg("unable to read `%s'", src_name);
			else
				vk_perror_msg("Read error");
			return -1;
		}
		if (vk_full_write(dst, buf, size_t(n)) != n) {
			vk_perror_msg("%s", vk_msg_write_error);
			return -1;
		}
		total += n;
	}
	return total;
}

off_t vk_copyfd_eof(int src, int dst)
{
	return vk_copyfd_size(src, dst, -1);
}
