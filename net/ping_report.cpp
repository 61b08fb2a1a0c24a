// ping's state report body.

#include "net/ping_report.h"

#include <cstring>

// Shifts the unsigned form, so a negative value keeps its two's complement bits: -1 becomes four
// 0xff bytes.
static void put_be32(uint8_t *p, int v)
{
	uint32_t u = uint32_t(v);
	p[0] = uint8_t(u >> 24);
	p[1] = uint8_t(u >> 16);
	p[2] = uint8_t(u >> 8);
	p[3] = uint8_t(u);
}

static const char *state_text(int state)
{
	switch (state) {
	case PING_IN_PROGRESS: return "Ping_InProgress";
	case PING_COMPLETE: return "Complete";
	case PING_CANNOT_RESOLVE: return "Error_CannotResolveHostName";
	// PING_BAD_ADDRESS_TYPE lands here and leaves the text field zero.
	default: return "";
	}
}

void ping_report_body(uint8_t body[PING_REPORT_BODY_LEN], const ping_report &r)
{
	// Unwritten bytes, text terminators and padding all rely on this.
	memset(body, 0, PING_REPORT_BODY_LEN);
	const char *state = state_text(r.state);
	memcpy(body, state, strlen(state));
	if (r.host) {
		// 43 characters from 288 end at 330, so byte 331 stays zero before the integer at 332.
		size_t n = strnlen(r.host, 43);
		memcpy(body + 288, r.host, n);
	}
	put_be32(body + 332, r.d_option_value);
	put_be32(body + 340, r.received_count);
	put_be32(body + 344, r.failed_count);
	put_be32(body + 348, r.transmitted_count);
	put_be32(body + 352, r.average_ms);
	put_be32(body + 356, r.min_ms);
	put_be32(body + 360, r.max_ms);
	put_be32(body + 364, r.t_option_value);
}
