// The ping report body: offsets, widths and big-endian integers, the same
// bytes on either byte order.

#include "net/ping_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Reads four bytes, highest first, independent of the host's byte order.
int32_t be32(const uint8_t *p)
{
	return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

TEST(PingReport, FieldsAtTheirOffsets)
{
	ping_report r = {};
	r.state = PING_COMPLETE;
	r.host = "peer.example";
	r.d_option_value = 7;
	r.received_count = 3;
	r.failed_count = 1;
	r.transmitted_count = 4;
	r.average_ms = 12;
	r.min_ms = 10;
	r.max_ms = 15;
	r.t_option_value = -2;
	uint8_t body[PING_REPORT_BODY_LEN];
	// The nonzero fill exposes any byte the function leaves unwritten, since gaps and tail are
	// expected to be zero.
	memset(body, 0xee, sizeof body);
	ping_report_body(body, r);
	EXPECT_STREQ(reinterpret_cast<char *>(body), "Complete");
	EXPECT_EQ(body[8], 0);
	// The last byte before the host field at 288, so the state text is padded with zeros up to it.
	EXPECT_EQ(body[287], 0);
	EXPECT_STREQ(reinterpret_cast<char *>(body + 288), "peer.example");
	EXPECT_EQ(be32(body + 332), 7);
	EXPECT_EQ(be32(body + 336), 0);
	EXPECT_EQ(be32(body + 340), 3);
	EXPECT_EQ(be32(body + 344), 1);
	EXPECT_EQ(be32(body + 348), 4);
	EXPECT_EQ(be32(body + 352), 12);
	EXPECT_EQ(be32(body + 356), 10);
	EXPECT_EQ(be32(body + 360), 15);
	EXPECT_EQ(be32(body + 364), -2);
	// In big-endian form -2 is ff ff ff fe, so the sign byte comes first.
	EXPECT_EQ(body[364], 0xff);
	for (size_t i = 368; i < PING_REPORT_BODY_LEN; i++)
		EXPECT_EQ(body[i], 0) << i;
}

// The host field runs from 288 to 331, 44 bytes. A name of 60 characters is cut to 43 so that byte
// 331 can hold the terminator. States without a text, including unknown numbers, give an empty
// string.
TEST(PingReport, StateTextsAndTheHostLimit)
{
	struct {
		int state;
		const char *text;
	} cases[] = {
		{PING_IN_PROGRESS, "Ping_InProgress"},
		{PING_COMPLETE, "Complete"},
		{PING_CANNOT_RESOLVE, "Error_CannotResolveHostName"},
		{PING_BAD_ADDRESS_TYPE, ""},
		{99, ""},
	};
	std::string host(60, 'h');
	for (auto &c : cases) {
		ping_report r = {};
		r.state = c.state;
		r.host = host.c_str();
		uint8_t body[PING_REPORT_BODY_LEN];
		ping_report_body(body, r);
		EXPECT_STREQ(reinterpret_cast<char *>(body), c.text);
		EXPECT_EQ(strlen(reinterpret_cast<char *>(body + 288)), 43u);
		EXPECT_EQ(body[331], 0);
	}
}

}  // namespace
