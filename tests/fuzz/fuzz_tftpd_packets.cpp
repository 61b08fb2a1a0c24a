// What reaches tftpd from the network: the request on descriptor 3 (its
// fields) and the packets of the session (their verdict for each expected
// block number the first two bytes choose).

#include "fuzz_harness.h"

#include "common/libvk.h"
#include "transfer/tftp_packet.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	uint16_t k = uint16_t(data[0] << 8 | data[1]);
	const uint8_t *pkt = data + 2;
	size_t len = size - 2;

	const char *fields[64];
	bool unterminated;
	int n = tftp_request_fields(pkt, len, fields, 64, &unterminated);
	if (n < 0 || n > 64)
		abort();
	for (int i = 0; i < n; i++) {
		// Every field lies within the packet and ends there.
		const uint8_t *f = reinterpret_cast<const uint8_t *>(fields[i]);
		if (f < pkt + 2 || f >= pkt + len)
			abort();
		if (!memchr(f, 0, size_t(pkt + len - f)))
			abort();
	}

	tftp_verdict v = tftp_server_verdict(pkt, len, k);
	if (v == tftp_verdict::block &&
	    (len < 4 || len > TFTP_PACKET_SIZE || load_be16(pkt) != TFTP_DATA || load_be16(pkt + 2) != k))
		abort();
	if (v == tftp_verdict::error) {
		char text[TFTP_PACKET_SIZE];
		tftp_error_text(pkt, len, text, sizeof text);
		if (strlen(text) > len - 4)
			abort();
	}
	return 0;
}
