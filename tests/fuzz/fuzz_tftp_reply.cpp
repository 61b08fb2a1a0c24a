// What reaches the tftp client from a server: the verdict of a reply for
// the transfer state the first three bytes choose (direction, started,
// block number), and the text of an ERROR packet.

#include "fuzz_harness.h"

#include "common/libvk.h"
#include "transfer/tftp_packet.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	bool fetch = data[0] & 1, started = data[0] & 2;
	uint16_t block = uint16_t(data[1] << 8 | data[2]);
	const uint8_t *pkt = data + 3;
	size_t len = size - 3;

	tftp_verdict v = tftp_client_verdict(pkt, len, fetch, block, started);
	if (v == tftp_verdict::block) {
		if (len < 4 || len > TFTP_PACKET_SIZE)
			abort();
		uint16_t op = load_be16(pkt), num = load_be16(pkt + 2);
		if (fetch ? (op != TFTP_DATA || num != block) : (op != TFTP_ACK || num != uint16_t(block - 1)))
			abort();
	}
	if (v == tftp_verdict::repeat && !started)
		abort();
	char text[64];
	tftp_error_text(pkt, len, text, sizeof text);
	if (strlen(text) >= sizeof text)
		abort();
	return 0;
}
