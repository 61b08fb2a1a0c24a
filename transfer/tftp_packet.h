// TFTP packets (RFC 1350), shared by the tftp client and the tftpd server.
// Every field is big-endian; the helpers never read or write past the
// length they are given.
#pragma once

#include "common/bytes.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

enum tftp_opcode : uint16_t {
	TFTP_RRQ = 1,
	TFTP_WRQ = 2,
	TFTP_DATA = 3,
	TFTP_ACK = 4,
	TFTP_ERROR = 5,
};

inline constexpr size_t TFTP_BLOCK_SIZE = 512;
inline constexpr size_t TFTP_PACKET_SIZE = TFTP_BLOCK_SIZE + 4;

// RRQ or WRQ: opcode, name, NUL, "octet", NUL into buf[TFTP_PACKET_SIZE].
// 0 when the name is too long: it must end (with its NUL) before byte 515
// and leave at least 6 bytes before byte 515.
size_t tftp_build_request(uint8_t *buf, uint16_t opcode, const char *name);
// ACK of `block`: 4 bytes.
size_t tftp_build_ack(uint8_t *buf, uint16_t block);
// ERROR with `code` and `text` (cut to fit buf[size]), NUL-terminated.
size_t tftp_build_error(uint8_t *buf, size_t size, uint16_t code, const char *text);

// The NUL-terminated fields of a request after its opcode, within the
// `len` bytes received: at most `max` fields, the scan stopping at two
// NULs in a row or at the end of the datagram.  Returns the number of
// whole fields; *unterminated is set when the last bytes were a field
// without its NUL.
int tftp_request_fields(const uint8_t *pkt, size_t len, const char **fields, int max,
                        bool *unterminated);

// The text of an ERROR packet of `len` bytes into out[size]: what the
// packet carries up to its NUL or its end ("" when it has none).
void tftp_error_text(const uint8_t *pkt, size_t len, char *out, size_t size);

// What a received packet means to a transfer in lock-step.
enum class tftp_verdict {
	block,       // the packet the transfer waits for
	repeat,      // the peer sent its previous packet again
	error,       // an ERROR packet
	out_of_step, // a packet of the peer that fits no step of the transfer
	ignore,      // too short to be a packet, or harmless
};

// The server waits for DATA block k.  DATA k-1 is a repeat; any other DATA
// block, or another packet whose number is not k, is out of step.
tftp_verdict tftp_server_verdict(const uint8_t *pkt, size_t len, uint16_t k);

// The client fetching waits for DATA `block`; sending, for the ACK of
// block - 1.  `started` tells whether the client already sent an ACK
// (fetch) or a DATA block (send), after which the previous packet of the
// peer counts as a repeat.
tftp_verdict tftp_client_verdict(const uint8_t *pkt, size_t len, bool fetch, uint16_t block,
                                 bool started);

// A time in milliseconds from the environment variable `name` (tests
// shorten the waits with it), else `normal`.
long vk_tftp_setting_ms(const char *name, long normal);

// Milliseconds of the monotonic clock since *start, for the transfer waits.
long vk_tftp_ms_since(const struct timespec *start);
