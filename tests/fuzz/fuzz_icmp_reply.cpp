// The ICMP and ICMPv6 reply readers over any datagram a raw socket could
// hand back.

#include "fuzz_harness.h"

#include "net/icmp.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy, so reading one byte past the datagram is caught.
	std::vector<uint8_t> buf(data, data + size);
	vk_icmp_reply r;
	if (vk_icmp_parse(buf.data(), buf.size(), &r)) {
		if (r.icmp_len > size || (r.has_stamp && r.icmp_len < 16))
			abort();
		vk_icmp_rtt_tenths(r.sec, r.usec, 1000, 0);
	}
	if (vk_icmp6_parse(buf.data(), buf.size(), &r) && r.icmp_len != size)
		abort();
	vk_icmp_type_name(r.type);
	vk_icmp6_type_name(r.type);
	return 0;
}
