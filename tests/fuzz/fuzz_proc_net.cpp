// The /proc/net line readers: the first byte picks the table, the rest is
// the line (for /proc/net/dev and route, a header line first, up to a NUL).

#include "fuzz_harness.h"

#include "net/netproc.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	auto fields = split_fields(data + 1, size - 1);
	// Views must stay inside the text they came from: each is checked
	// against an exact-size copy.
	std::string line = fields.back();
	std::string header = fields.size() > 1 ? fields[0] : "";
	switch (data[0] % 6) {
	case 0: {
		vk_netdev_format fmt;
		vk_netdev_format_of(header, &fmt);
		char name[16];
		vk_netdev_stats st;
		if (vk_netdev_parse(line, fmt, name, &st) && strlen(name) > 15)
			abort();
		break;
	}
	case 1: {
		vk_if_inet6 e;
		if (vk_if_inet6_parse(line, &e) && strlen(e.name) > 15)
			abort();
		break;
	}
	case 2: {
		vk_route4_format fmt;
		vk_route4_format_of(header, &fmt);
		vk_route4 r;
		if (vk_route4_parse(line, fmt, &r) && strlen(r.iface) > 15)
			abort();
		break;
	}
	case 3: {
		vk_route6 r;
		if (vk_route6_parse(line, &r) && strlen(r.iface) > 15)
			abort();
		break;
	}
	case 4: {
		vk_inet_sock s;
		if (vk_inet_sock_parse(line, &s) && (s.local_port > 0xffff || s.remote_port > 0xffff))
			abort();
		break;
	}
	default: {
		vk_unix_sock s;
		if (vk_unix_sock_parse(line, &s) && !s.path.empty() &&
		    (s.path.data() < line.data() ||
		     s.path.data() + s.path.size() > line.data() + line.size()))
			abort();
		break;
	}
	}
	return 0;
}
