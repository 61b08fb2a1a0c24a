// Mode texts (chmod, mkdir -m, mknod -m).  Bytes 0 and 1: the start mode's
// permission bits and type; byte 2: the umask; the rest: the text.

#include "fuzz_harness.h"

#include "common/fs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	static constexpr mode_t types[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFCHR,
	                                   S_IFBLK, S_IFIFO, S_IFSOCK, 0};
	mode_t start = mode_t((data[0] << 8 | data[1]) & 07777) | types[data[0] >> 5];
	mode_t mask = data[2] & 0777;
	std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
	text = text.c_str();

	mode_t old_mask = umask(mask);
	mode_t mode = start;
	int valid = vk_parse_mode(text.c_str(), &mode);
	mode_t again = start;
	int valid_again = vk_parse_mode(text.c_str(), &again);
	umask(old_mask);

	if (valid != valid_again || mode != again)
		abort();
	if (!valid) {
		if (mode != start)
			abort();
		return 0;
	}
	if (valid != 1)
		abort();
	bool octal = text[0] >= '0' && text[0] <= '7';
	if (octal && mode > 07777)
		abort();
	// Symbolic changes touch the permission bits only.
	if (!octal && (mode & ~mode_t(07777)) != (start & ~mode_t(07777)))
		abort();
	return 0;
}
