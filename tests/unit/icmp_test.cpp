// Echo packets byte by byte (the same bytes on either byte order), the
// checksum, the reply reader's bounds and the ping counters.

#include "net/icmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Icmp, ChecksumOfKnownBytes)
{
	// The RFC 1071 example: the sum of these words is ddf2, so ~ = 220d.
	const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	EXPECT_EQ(vk_inet_cksum(words, sizeof words), 0x220d);
	// An odd length pads the last byte with a zero on the right.
	const uint8_t odd[] = {0x12, 0x34, 0x56};
	EXPECT_EQ(vk_inet_cksum(odd, sizeof odd), uint16_t(~(0x1234 + 0x5600)));
	EXPECT_EQ(vk_inet_cksum(nullptr, 0), 0xffff);
}

TEST(Icmp, EchoRequestLayout)
{
	std::vector<uint8_t> pkt(8 + 56);
	size_t len = vk_icmp_build_echo(pkt.data(), 56, 8, 0x1234, 0x0102, 0x0a0b0c0d, 0x00010203, true);
	ASSERT_EQ(len, 64u);
	const uint8_t head[] = {8, 0, 0, 0, 0x12, 0x34, 0x01, 0x02,
	                        0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x01, 0x02, 0x03};
	uint8_t got[16];
	memcpy(got, pkt.data(), 16);
	got[2] = got[3] = 0;
	EXPECT_EQ(memcmp(got, head, 16), 0);
	// A packet with its checksum in place sums to zero.
	EXPECT_EQ(vk_inet_cksum(pkt.data(), len), 0);
}

TEST(Icmp, Icmp6RequestLeavesTheChecksum)
{
	uint8_t pkt[16];
	vk_icmp_build_echo(pkt, 8, 128, 1, 2, 3, 4, false);
	EXPECT_EQ(pkt[0], 128);
	EXPECT_EQ(pkt[2], 0);
	EXPECT_EQ(pkt[3], 0);
}

// An IPv4 datagram around an ICMP message.
std::vector<uint8_t> ip_datagram(const std::vector<uint8_t> &icmp, int ihl = 5, int ttl = 64)
{
	std::vector<uint8_t> d(size_t(ihl) * 4, 0);
	d[0] = uint8_t(0x40 | ihl);
	d[8] = uint8_t(ttl);
	d[9] = 1;
	d.insert(d.end(), icmp.begin(), icmp.end());
	return d;
}

TEST(Icmp, ParsesAnEchoReply)
{
	std::vector<uint8_t> icmp(8 + 56);
	vk_icmp_build_echo(icmp.data(), 56, 0, 0xbeef, 7, 100, 250000, true);
	auto d = ip_datagram(icmp, 6, 33);  // with an IP option
	vk_icmp_reply r;
	ASSERT_TRUE(vk_icmp_parse(d.data(), d.size(), &r));
	EXPECT_EQ(r.type, 0);
	EXPECT_EQ(r.id, 0xbeef);
	EXPECT_EQ(r.seq, 7);
	EXPECT_EQ(r.ttl, 33);
	EXPECT_EQ(r.icmp_len, 64u);
	EXPECT_TRUE(r.has_stamp);
	EXPECT_EQ(r.sec, 100u);
	EXPECT_EQ(r.usec, 250000u);
}

TEST(Icmp, RefusesWhatCannotHoldAHeader)
{
	struct {
		std::vector<uint8_t> bytes;
	} cases[] = {
		{{}},
		{std::vector<uint8_t>(19, 0x45)},
		{ip_datagram({0, 0, 0, 0, 0, 0, 0})},             // 7 ICMP bytes
		{[] { auto d = ip_datagram(std::vector<uint8_t>(8)); d[0] = 0x44; return d; }()},
		{[] { auto d = ip_datagram(std::vector<uint8_t>(8)); d[0] = 0x4f; return d; }()},
		{[] { auto d = ip_datagram(std::vector<uint8_t>(8)); d[0] = 0x65; return d; }()},
	};
	for (auto &c : cases) {
		vk_icmp_reply r;
		EXPECT_FALSE(vk_icmp_parse(c.bytes.data(), c.bytes.size(), &r)) << c.bytes.size();
	}
	// A reply too short for the stamp has none.
	auto d = ip_datagram({0, 0, 0, 0, 0, 1, 0, 2, 9, 9});
	vk_icmp_reply r;
	ASSERT_TRUE(vk_icmp_parse(d.data(), d.size(), &r));
	EXPECT_FALSE(r.has_stamp);
}

TEST(Icmp, ErrorsCarryTheQuotedRequest)
{
	std::vector<uint8_t> request(8 + 8);
	vk_icmp_build_echo(request.data(), 8, 8, 0x4242, 9, 0, 0, true);
	auto quoted = ip_datagram(request);
	std::vector<uint8_t> err = {3, 1, 0, 0, 0, 0, 0, 0};
	err.insert(err.end(), quoted.begin(), quoted.end());
	auto d = ip_datagram(err);
	vk_icmp_reply r;
	ASSERT_TRUE(vk_icmp_parse(d.data(), d.size(), &r));
	EXPECT_EQ(r.type, 3);
	EXPECT_TRUE(r.quoted);
	EXPECT_EQ(r.id, 0x4242);
	EXPECT_EQ(r.seq, 9);
	// Quoting something other than an echo request names no request.
	err[8 + 20] = 0;
	d = ip_datagram(err);
	ASSERT_TRUE(vk_icmp_parse(d.data(), d.size(), &r));
	EXPECT_FALSE(r.quoted);
	EXPECT_EQ(r.id, 0);
}

TEST(Icmp, Icmp6ReplyAndError)
{
	std::vector<uint8_t> reply(8 + 56);
	vk_icmp_build_echo(reply.data(), 56, 129, 0x0102, 3, 5, 6, false);
	vk_icmp_reply r;
	ASSERT_TRUE(vk_icmp6_parse(reply.data(), reply.size(), &r));
	EXPECT_EQ(r.type, 129);
	EXPECT_EQ(r.id, 0x0102);
	EXPECT_EQ(r.seq, 3);
	EXPECT_TRUE(r.has_stamp);

	std::vector<uint8_t> err = {1, 0, 0, 0, 0, 0, 0, 0};
	std::vector<uint8_t> ip6(40, 0);
	ip6[0] = 0x60;
	ip6[6] = 58;
	err.insert(err.end(), ip6.begin(), ip6.end());
	std::vector<uint8_t> req(8);
	vk_icmp_build_echo(req.data(), 0, 128, 0x0a0b, 4, 0, 0, false);
	err.insert(err.end(), req.begin(), req.end());
	ASSERT_TRUE(vk_icmp6_parse(err.data(), err.size(), &r));
	EXPECT_TRUE(r.quoted);
	EXPECT_EQ(r.id, 0x0a0b);
	EXPECT_EQ(r.seq, 4);
	EXPECT_FALSE(vk_icmp6_parse(err.data(), 7, &r));
}

TEST(Icmp, RoundTripTenths)
{
	EXPECT_EQ(vk_icmp_rtt_tenths(10, 0, 10, 1234), 12u);
	EXPECT_EQ(vk_icmp_rtt_tenths(10, 999900, 11, 100), 2u);
	EXPECT_EQ(vk_icmp_rtt_tenths(10, 0, 12, 500000), 25000u);
	// A stamp from the future (a forged reply) is not a negative time.
	EXPECT_EQ(vk_icmp_rtt_tenths(11, 0, 10, 0), 0u);
	EXPECT_EQ(vk_icmp_rtt_tenths(10, 500, 10, 100), 0u);
	// The stamp keeps the low 32 bits of the seconds.
	EXPECT_EQ(vk_icmp_rtt_tenths(0xffffffffu, 0, 0x100000000ull, 0), 10000u);
}

TEST(Icmp, TypeNames)
{
	EXPECT_STREQ(vk_icmp_type_name(3), "Destination Unreachable");
	EXPECT_STREQ(vk_icmp_type_name(5), "Redirect (change route)");
	EXPECT_STREQ(vk_icmp_type_name(18), "Address Mask Reply");
	EXPECT_STREQ(vk_icmp_type_name(42), "unknown ICMP type");
	EXPECT_STREQ(vk_icmp6_type_name(2), "Packet too big");
	EXPECT_STREQ(vk_icmp6_type_name(135), "unknown ICMP type");
}

TEST(PingStats, DuplicatesAndLateRepliesCountOnce)
{
	vk_ping_stats s;
	vk_ping_stats_init(&s);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(vk_ping_stats_sent(&s), i);
	EXPECT_EQ(vk_ping_stats_reply(&s, 0, 50, false), VK_PING_NEW);
	EXPECT_EQ(vk_ping_stats_reply(&s, 0, 70, false), VK_PING_DUP);
	EXPECT_EQ(vk_ping_stats_reply(&s, 1, 20000, true), VK_PING_NEW);
	// A late copy of a late reply: neither received nor late again.
	EXPECT_EQ(vk_ping_stats_reply(&s, 1, 20000, true), VK_PING_DUP);
	// Nor a late copy of a timely one.
	EXPECT_EQ(vk_ping_stats_reply(&s, 0, 20000, true), VK_PING_DUP);
	// Sequence 3 was never sent.
	EXPECT_EQ(vk_ping_stats_reply(&s, 3, 10, false), VK_PING_IGNORED);
	EXPECT_EQ(s.transmitted, 3);
	EXPECT_EQ(s.received, 2);
	EXPECT_EQ(s.late, 1);
	EXPECT_EQ(s.repeats, 3);
	EXPECT_EQ(s.t_min, 50u);
	EXPECT_EQ(s.t_max, 70u);
	EXPECT_EQ(vk_ping_average(&s), 60u);
	EXPECT_EQ(vk_ping_loss_percent(&s, s.received - s.late), 66);
}

TEST(PingStats, SendingAgainClearsTheSequenceBit)
{
	vk_ping_stats s;
	vk_ping_stats_init(&s);
	for (int i = 0; i < 1025; i++)
		vk_ping_stats_sent(&s);
	EXPECT_EQ(vk_ping_stats_reply(&s, 0, 1, false), VK_PING_NEW);
	vk_ping_stats_sent(&s);  // 1025 shares bit 1 with sequence 1
	EXPECT_EQ(vk_ping_stats_reply(&s, 1, 1, false), VK_PING_NEW);
	EXPECT_EQ(vk_ping_stats_reply(&s, 1025, 1, false), VK_PING_DUP);
}

TEST(PingStats, LossStaysWithinBounds)
{
	vk_ping_stats s;
	vk_ping_stats_init(&s);
	EXPECT_EQ(vk_ping_loss_percent(&s, 0), 0);
	EXPECT_EQ(vk_ping_average(&s), 0u);
	vk_ping_stats_sent(&s);
	vk_ping_stats_sent(&s);
	EXPECT_EQ(vk_ping_loss_percent(&s, 0), 100);
	EXPECT_EQ(vk_ping_loss_percent(&s, -3), 100);
	EXPECT_EQ(vk_ping_loss_percent(&s, 5), 0);
	EXPECT_EQ(vk_ping_loss_percent(&s, 1), 50);
}

}  // namespace
