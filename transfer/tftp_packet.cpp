// TFTP packet building and parsing.

#include "transfer/tftp_packet.h"

#include <cstdlib>
#include <ctime>
#include <cstring>

size_t tftp_build_request(uint8_t *buf, uint16_t opcode, const char *name)
{
	store_be16(buf, opcode);
	size_t len = strlen(name) + 1;
	// The name and its NUL must end before byte 515 with 6 bytes to spare
	// for "octet" and its NUL.
	if (2 + len >= TFTP_PACKET_SIZE - 1 || TFTP_PACKET_SIZE - 1 - (2 + len) < 6)
		return 0;
	memcpy(buf + 2, name, len);
	memcpy(buf + 2 + len, "octet", 6);
	return 2 + len + 6;
}

size_t tftp_build_ack(uint8_t *buf, uint16_t block)
{
	store_be16(buf, TFTP_ACK);
	store_be16(buf + 2, block);
	return 4;
}

size_t tftp_build_error(uint8_t *buf, size_t size, uint16_t code, const char *text)
{
	store_be16(buf, TFTP_ERROR);
	store_be16(buf + 2, code);
	size_t len = strlen(text);
	if (len > size - 5)
		len = size - 5;
	memcpy(buf + 4, text, len);
	buf[4 + len] = 0;
	return len + 5;
}

int tftp_request_fields(const uint8_t *pkt, size_t len, const char **fields, int max,
                        bool *unterminated)
{
	*unterminated = false;
	int n = 0;
	size_t i = 2;
	while (i < len && n < max) {
		const void *nul = memchr(pkt + i, 0, len - i);
		if (!nul) {
			*unterminated = true;
			break;
		}
		size_t end = size_t(static_cast<const uint8_t *>(nul) - pkt);
		if (end == i && n > 0 && pkt[i - 1] == 0)
			break;
		fields[n++] = reinterpret_cast<const char *>(pkt + i);
		i = end + 1;
	}
	return n;
}

void tftp_error_text(const uint8_t *pkt, size_t len, char *out, size_t size)
{
	size_t n = 0;
	for (size_t i = 4; i < len && pkt[i] && n + 1 < size; i++)
		out[n++] = char(pkt[i]);
	out[n] = '\0';
}

tftp_verdict tftp_server_verdict(const uint8_t *pkt, size_t len, uint16_t k)
{
	if (len < 4 || len > TFTP_PACKET_SIZE)
		return tftp_verdict::ignore;
	uint16_t op = load_be16(pkt), num = load_be16(pkt + 2);
	if (op == TFTP_ERROR)
		return tftp_verdict::error;
	if (op == TFTP_DATA) {
		if (num == k)
			return tftp_verdict::block;
		if (num == uint16_t(k - 1))
			return tftp_verdict::repeat;
		return tftp_verdict::out_of_step;
	}
	return num == k ? tftp_verdict::ignore : tftp_verdict::out_of_step;
}

tftp_verdict tftp_client_verdict(const uint8_t *pkt, size_t len, bool fetch, uint16_t block,
                                 bool started)
{
	if (len < 4 || len > TFTP_PACKET_SIZE)
		return tftp_verdict::ignore;
	uint16_t op = load_be16(pkt), num = load_be16(pkt + 2);
	if (op == TFTP_ERROR)
		return tftp_verdict::error;
	uint16_t want_op = fetch ? TFTP_DATA : TFTP_ACK;
	uint16_t want = fetch ? block : uint16_t(block - 1);
	if (op == want_op && num == want)
		return tftp_verdict::block;
	if (op == want_op && started && num == uint16_t(want - 1))
		return tftp_verdict::repeat;
	return tftp_verdict::out_of_step;
}

long vk_tftp_setting_ms(const char *name, long normal)
{
	const char *text = getenv(name);
	if (!text || !*text)
		return normal;
	char *end;
	long v = strtol(text, &end, 10);
	return *end || v <= 0 || v > normal ? normal : v;
}

long vk_tftp_ms_since(const struct timespec *start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}
