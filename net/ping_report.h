// The body of ping's state report to the service keeper, on its own so the
// byte layout can be checked on either byte order.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PING_REPORT_BODY_LEN = 404;

enum ping_state : int {
	PING_IN_PROGRESS = 0,
	PING_COMPLETE = 1,
	PING_CANNOT_RESOLVE = 2,
	PING_BAD_ADDRESS_TYPE = 3,
};

struct ping_report {
	int state;
	const char *host;  // official name; cut to 43 characters
	int d_option_value;
	int received_count;
	int failed_count;
	int transmitted_count;
	int average_ms, min_ms, max_ms;
	int t_option_value;
};

// Writes the 404 bytes: texts zero-terminated and zero-padded, integers
// signed 32-bit big-endian.
void ping_report_body(uint8_t body[PING_REPORT_BODY_LEN], const ping_report &r);
