// The stat line of one process, as the kernel (or a process choosing its
// own command name) writes it.

#include "common/libvk.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	process_record p{};
	if (procps_parse_stat(text.data(), text.size(), &p)) {
		if (strlen(p.comm) > 15 || strlen(p.state) != 3)
			__builtin_trap();
	}
	return 0;
}
