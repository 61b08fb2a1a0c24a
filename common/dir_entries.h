// The entries of an open directory, read in large blocks straight from the
// kernel: no directory stream, so no second descriptor, no examination of
// the descriptor and no buffer allocated for each directory read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One entry as the kernel lays it out in a block.
struct __attribute__((may_alias)) vk_kernel_dirent {
	uint64_t ino;
	int64_t off;
	unsigned short reclen;
	unsigned char type;
	char name[1];
};

// Reads the next block of entries of `fd` into buf: its length, 0 at the
// end (a directory removed meanwhile ends there too), or -1 with errno.
ssize_t vk_read_dir_block(int fd, void *buf, size_t size);

// Calls each(ino, type, name) for every entry of the open directory fd
// from its position to the end, "." and ".." among them.  False, with
// errno set, when a read failed; the entries before it have been given.
template <class Each> bool vk_each_dir_entry(int fd, Each &&each)
{
	alignas(8) char block[32768];
	for (;;) {
		ssize_t len = vk_read_dir_block(fd, block, sizeof block);
		if (len <= 0)
			return len == 0;
		for (size_t at = 0; at < size_t(len);) {
			const auto *d = reinterpret_cast<const vk_kernel_dirent *>(block + at);
			each(d->ino, d->type, static_cast<const char *>(d->name));
			at += d->reclen;
		}
	}
}
