// The PORT and EPRT argument parsers and the passive port list of quayd.

#include "fuzz_harness.h"

#include "ftpd/quayd.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	const char *s = text.c_str();
	unsigned char a[4];
	unsigned port = 0, proto = 0;
	if (parse_port_arg(s, a, &port) == PORTARG_OK && (port < 1024 || port > 65535))
		abort();
	char addr[51];
	int r = parse_eprt_arg(s, &proto, addr, &port);
	// A syntax error may leave addr unset, so its length is checked only for other results; 51
	// bytes hold 50 characters and the NUL.
	if (r != PORTARG_SYNTAX && strlen(addr) > 50)
		abort();
	if (r == PORTARG_OK && (port < 1024 || port > 65535))
		abort();
	// Positions may lie far past the list's end: the answer must be -1 or a port from 1 to 65535.
	for (int n : {0, 1, 2, 100, 70000}) {
		int p = int_from_list(s, n);
		if (p == 0 || p > 65535 || p < -1)
			abort();
	}
	return 0;
}
