// ping's state report body.

#include "net/ping_report.h"

#include "common/bytes.h"

#include <cstring>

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
	memset(body, 0, PING_REPORT_BODY_LEN);
	const char *state = state_text(r.state);
	memcpy(body, state, strlen(state));
	if (r.host) {
		size_t n = strnlen(r.host, 43);
		memcpy(body + 288, r.host, n);
	}
	store_be32(body + 332, uint32_t(r.d_option_value));
	store_be32(body + 340, uint32_t(r.received_count));
	store_be32(body + 344, uint32_t(r.failed_count));
	store_be32(body + 348, uint32_t(r.transmitted_count));
	store_be32(body + 352, uint32_t(r.average_ms));
	store_be32(body + 356, uint32_t(r.min_ms));
	store_be32(body + 360, uint32_t(r.max_ms));
	store_be32(body + 364, uint32_t(r.t_option_value));
}
