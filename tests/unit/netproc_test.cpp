// The /proc/net readers over lines of this kernel, of older and newer
// layouts, and of broken ones.

#include "net/netproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Two groups of eight columns, receive then transmit, divided by the second bar.
const char dev_header[] =
	" face |bytes    packets errs drop fifo frame compressed multicast|"
	"bytes    packets errs drop fifo colls carrier compressed\n";

// The sixteen values are mostly distinct, so a shifted column would show. The ninth number,
// 99999999999, starts the transmit half and does not fit in 32 bits.
TEST(NetDev, ReadsTheCurrentLayout)
{
	vk_netdev_format fmt;
	vk_netdev_format_of(dev_header, &fmt);
	EXPECT_EQ(fmt.version, 2);
	char name[16];
	vk_netdev_stats s;
	ASSERT_TRUE(vk_netdev_parse("  eth0: 1536 12 1 2 3 4 5 6  99999999999 14 7 8 9 10 11 12\n", fmt,
	                            name, &s));
	EXPECT_STREQ(name, "eth0");
	EXPECT_EQ(s.rx_bytes, 1536u);
	EXPECT_EQ(s.rx_packets, 12u);
	EXPECT_EQ(s.rx_errors, 1u);
	EXPECT_EQ(s.rx_frame, 4u);
	EXPECT_EQ(s.rx_multicast, 6u);
	EXPECT_EQ(s.tx_bytes, 99999999999ull);
	EXPECT_EQ(s.tx_packets, 14u);
	EXPECT_EQ(s.tx_colls, 10u);
	EXPECT_EQ(s.tx_carrier, 11u);
	EXPECT_EQ(s.tx_compressed, 12u);
}

// The counter may touch the colon, as in "eth1:100". An alias has a colon of its own, so "eth0:1:
// 7 8" must split at the later one, giving the name "eth0:1" and 7 bytes.
TEST(NetDev, NamesWithoutABlankAndAliases)
{
	vk_netdev_format fmt;
	vk_netdev_format_of(dev_header, &fmt);
	char name[16];
	vk_netdev_stats s;
	ASSERT_TRUE(vk_netdev_parse("eth1:100 2 0 0 0 0 0 0 300 4 0 0 0 0 0 0", fmt, name, &s));
	EXPECT_STREQ(name, "eth1");
	EXPECT_EQ(s.rx_bytes, 100u);
	ASSERT_TRUE(vk_netdev_parse(" eth0:1: 7 8", fmt, name, &s));
	EXPECT_STREQ(name, "eth0:1");
	EXPECT_EQ(s.rx_bytes, 7u);
	// The name buffer has 16 bytes, so 15 characters and the terminator are kept.
	ASSERT_TRUE(vk_netdev_parse("averyveryverylongname0: 1", fmt, name, &s));
	EXPECT_STREQ(name, "averyveryverylo");
	// A line without a colon, or with only blanks before it, has no interface name and is refused.
	EXPECT_FALSE(vk_netdev_parse("no colon here", fmt, name, &s));
	EXPECT_FALSE(vk_netdev_parse("   : 1 2", fmt, name, &s));
}

// The format taken from the header decides where the transmit half begins: after eight columns in
// version 2, six in version 1 and five in version 0. Counters that a layout lacks read as zero.
TEST(NetDev, OlderAndShorterLayouts)
{
	vk_netdev_format fmt;
	// Without compressed and multicast.
	vk_netdev_format_of(" face |bytes packets errs drop fifo frame|bytes packets errs drop fifo colls carrier",
	                    &fmt);
	EXPECT_EQ(fmt.version, 1);
	char name[16];
	vk_netdev_stats s;
	// Six receive values come first, so 20 is the seventh number and tx_bytes. Collisions and
	// carrier are the last two, 3 and 4.
	ASSERT_TRUE(vk_netdev_parse("lo: 10 1 0 0 0 0 20 2 0 0 0 3 4", fmt, name, &s));
	EXPECT_EQ(s.tx_bytes, 20u);
	EXPECT_EQ(s.tx_colls, 3u);
	EXPECT_EQ(s.tx_carrier, 4u);
	EXPECT_EQ(s.rx_compressed, 0u);
	// The oldest: packets only, no column names.
	vk_netdev_format_of(" face |packets errs drop fifo frame|packets errs drop fifo colls carrier",
	                    &fmt);
	EXPECT_EQ(fmt.version, 0);
	// Without byte columns the first number is already rx_packets, and the sixth, 6, is
	// tx_packets.
	ASSERT_TRUE(vk_netdev_parse("lo: 5 0 0 0 0 6 0 0 0 1 0", fmt, name, &s));
	EXPECT_EQ(s.rx_bytes, 0u);
	EXPECT_EQ(s.rx_packets, 5u);
	EXPECT_EQ(s.tx_packets, 6u);
	EXPECT_EQ(s.tx_colls, 1u);
	// Missing trailing columns read as zero; extra ones are ignored.
	vk_netdev_format_of(dev_header, &fmt);
	ASSERT_TRUE(vk_netdev_parse("lo: 1 2 3", fmt, name, &s));
	EXPECT_EQ(s.rx_errors, 3u);
	EXPECT_EQ(s.tx_packets, 0u);
	// Nineteen values against sixteen columns: the sixteenth ends up in tx_compressed and 17 to 19
	// are dropped.
	ASSERT_TRUE(vk_netdev_parse("lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19", fmt, name, &s));
	EXPECT_EQ(s.tx_compressed, 16u);
}

// The numeric columns are hexadecimal without a prefix, so "40" is a prefix length of 64. The
// address is 32 digits stored as 16 bytes in the order written.
TEST(IfInet6, ReadsALine)
{
	vk_if_inet6 e;
	ASSERT_TRUE(vk_if_inet6_parse("fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n", &e));
	const uint8_t want[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0, 0xff, 0xfe, 0, 0, 1};
	EXPECT_EQ(memcmp(e.addr, want, 16), 0);
	EXPECT_EQ(e.index, 4u);
	EXPECT_EQ(e.prefix_len, 64u);
	EXPECT_EQ(e.scope, 0x20u);
	EXPECT_EQ(e.flags, 0x80u);
	EXPECT_STREQ(e.name, "eth0");
	// Extra columns after the name.
	ASSERT_TRUE(vk_if_inet6_parse("00000000000000000000000000000001 01 80 10 80 lo extra", &e));
	EXPECT_STREQ(e.name, "lo");
	// Refused in turn: an empty line, a short address, a non-hex digit in the address, a missing
	// name and a non-hex number.
	const char *bad[] = {
		"",
		"fe80 04 40 20 80 eth0",
		"fe8000000000000000fc00fffe00000g 04 40 20 80 eth0",
		"fe8000000000000000fc00fffe000001 04 40 20 80",
		"fe8000000000000000fc00fffe000001 04 zz 20 80 eth0",
	};
	for (const char *b : bad)
		EXPECT_FALSE(vk_if_inet6_parse(b, &e)) << b;
}

// Columns are found by header name, not by fixed position. Addresses, flags and mask are
// hexadecimal, while counters, metric and MTU are decimal: "000000FF" is 0xFF but "1500" is 1500.
TEST(Route4, ByTheHeaderNames)
{
	vk_route4_format fmt;
	vk_route4_format_of("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n",
	                    &fmt);
	vk_route4 r;
	ASSERT_TRUE(vk_route4_parse("eth0\t0000000A\t010200C0\t0003\t1\t2\t3\t000000FF\t1500\t4\t5\n", fmt, &r));
	EXPECT_STREQ(r.iface, "eth0");
	// The address is the plain value of its hex digits, with no byte swap by the parser.
	EXPECT_EQ(r.dest, 0x0000000Au);
	EXPECT_EQ(r.gateway, 0x010200C0u);
	EXPECT_EQ(r.flags, 3u);
	EXPECT_EQ(r.refcnt, 1);
	EXPECT_EQ(r.use, 2);
	EXPECT_EQ(r.metric, 3);
	EXPECT_EQ(r.mask, 0xFFu);
	EXPECT_EQ(r.mtu, 1500);
	EXPECT_EQ(r.window, 4);
	EXPECT_EQ(r.irtt, 5);

	// A kernel that drops the last columns and moves Metric.
	vk_route4_format_of("Iface Destination Gateway Flags Metric Mask", &fmt);
	// Metric is the fifth column here and the seventh in the usual order, so a fixed position
	// would miss the 7. Columns missing from the header, such as RefCnt and IRTT, read as zero.
	ASSERT_TRUE(vk_route4_parse("lo 0000007F 00000000 0001 7 000000FF", fmt, &r));
	EXPECT_EQ(r.metric, 7);
	EXPECT_EQ(r.mask, 0xFFu);
	EXPECT_EQ(r.refcnt, 0);
	EXPECT_EQ(r.irtt, 0);
	// A line that ends before Flags is refused, and so is a bad hex digit in the destination.
	EXPECT_FALSE(vk_route4_parse("lo 0000007F 00000000", fmt, &r));
	EXPECT_FALSE(vk_route4_parse("lo 0000007X 00000000 0001", fmt, &r));
	// No header names at all: the usual order.
	vk_route4_format_of("", &fmt);
	ASSERT_TRUE(vk_route4_parse("ppp0 00000000 00000000 0001 0 0 9 00000000 0 0 0", fmt, &r));
	EXPECT_EQ(r.metric, 9);
}

// The order is destination and its length, source and its length, next hop, then metric, reference
// count, use, flags and name. The numbers are hexadecimal, so metric "00000100" is 256.
TEST(Route6, ReadsALine)
{
	vk_route6 r;
	ASSERT_TRUE(vk_route6_parse(
		"20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
		"fe800000000000000000000000000001 00000100 00000001 00000002 00000003     eth0\n",
		&r));
	EXPECT_EQ(r.dest[0], 0x20);
	EXPECT_EQ(r.dest[1], 0x01);
	EXPECT_EQ(r.dest_plen, 64u);
	EXPECT_EQ(r.next_hop[0], 0xfe);
	EXPECT_EQ(r.next_hop[15], 1);
	EXPECT_EQ(r.metric, 256u);
	EXPECT_EQ(r.refcnt, 1u);
	EXPECT_EQ(r.use, 2u);
	EXPECT_EQ(r.flags, 3u);
	EXPECT_STREQ(r.iface, "eth0");
	EXPECT_FALSE(vk_route6_parse("20010db8000000000000000000000000 40", &r));
	// An otherwise complete line is still refused when its destination has only 8 of the 32
	// digits.
	EXPECT_FALSE(vk_route6_parse(
		"20010db8 40 00000000000000000000000000000000 00 "
		"fe800000000000000000000000000001 00000100 00000001 00000002 00000003 eth0",
		&r));
}

// The length of the address tells the family: 8 hex digits for IPv4, 32 for IPv6. Ports, state and
// queues are hexadecimal, so "0016" is 22 and "0A" is 10, but the inode is decimal.
TEST(InetSock, IPv4AndIPv6Lines)
{
	vk_inet_sock s;
	ASSERT_TRUE(vk_inet_sock_parse(
		"   0: 0100007F:0016 00000000:0000 0A 00000002:00000003 00:00000000 00000000     0        0 4320 1 "
		"00000000e72fb5b7 100 0 0 10 0\n",
		&s));
	EXPECT_FALSE(s.v6);
	EXPECT_EQ(s.local[0], 0x0100007Fu);
	EXPECT_EQ(s.local_port, 22u);
	EXPECT_EQ(s.remote[0], 0u);
	EXPECT_EQ(s.remote_port, 0u);
	EXPECT_EQ(s.state, 10u);
	EXPECT_EQ(s.tx_queue, 2u);
	EXPECT_EQ(s.rx_queue, 3u);
	EXPECT_EQ(s.inode, 4320u);

	ASSERT_TRUE(vk_inet_sock_parse(
		"  1: 00000000000000000000000001000000:0035 0000000000000000FFFF00000100007F:A000 01 "
		"00000000:00000000 00:00000000",
		&s));
	EXPECT_TRUE(s.v6);
	// The 32 digits are read as four words of eight, so the last group "01000000" becomes local[3]
	// and the remote's third group "FFFF0000" becomes remote[2].
	EXPECT_EQ(s.local[3], 0x01000000u);
	EXPECT_EQ(s.local_port, 53u);
	EXPECT_EQ(s.remote[2], 0xFFFF0000u);
	EXPECT_EQ(s.remote_port, 0xA000u);
	EXPECT_EQ(s.inode, 0u);  // the short line has none

	// Besides the empty and header lines, these lack the queues, lack a port, have a port above 16
	// bits, have a ninth address digit, or mix an IPv4 local with an IPv6 remote address.
	const char *bad[] = {
		"",
		"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
		"0: 0100007F:0016 00000000:0000 0A",
		"0: 0100007F 00000000:0000 0A 0:0 0:0",
		"0: 0100007F:10000 00000000:0000 0A 0:0 0:0",
		"0: 0100007F0:0016 00000000:0000 0A 0:0 0:0",
		"0: 0100007F:0016 00000000000000000000000000000000:0000 0A 0:0 0:0",
	};
	for (const char *b : bad)
		EXPECT_FALSE(vk_inet_sock_parse(b, &s)) << b;
}

// The path is the rest of the line after the inode, so the blank in "/run/a socket" stays while
// the newline goes. A line without a path still parses and leaves it empty.
TEST(UnixSock, PathsAndOlderLines)
{
	vk_unix_sock s;
	ASSERT_TRUE(vk_unix_sock_parse(
		"00000000a8d41689: 00000002 00000000 00010000 0001 01 12345 /run/a socket\n", &s));
	EXPECT_EQ(s.refcnt, 2u);
	EXPECT_EQ(s.flags, 0x10000u);
	EXPECT_EQ(s.type, 1u);
	EXPECT_EQ(s.state, 1u);
	EXPECT_TRUE(s.has_inode);
	EXPECT_EQ(s.inode, 12345u);
	EXPECT_EQ(s.path, "/run/a socket");

	ASSERT_TRUE(vk_unix_sock_parse("00000000a8d41689: 00000003 00000000 00000000 0001 03    71", &s));
	EXPECT_EQ(s.inode, 71u);
	EXPECT_TRUE(s.path.empty());

	// A path far beyond sun_path's size is only a view, never a copy.
	std::string longline = "0: 1 0 0 1 1 5 /" + std::string(5000, 'x');
	ASSERT_TRUE(vk_unix_sock_parse(longline, &s));
	// One slash and 5000 letters. As s.path points into longline, the string has to outlive these
	// checks.
	EXPECT_EQ(s.path.size(), 5001u);

	// An older table without the inode: the rest is the path.
	ASSERT_TRUE(vk_unix_sock_parse("c1234: 00000001 00000000 00000000 0001 03 /tmp/sock", &s));
	EXPECT_FALSE(s.has_inode);
	EXPECT_EQ(s.path, "/tmp/sock");

	// The header has no numeric fields, the next line stops before the state, and the last has
	// "zz" as its state.
	EXPECT_FALSE(vk_unix_sock_parse("Num       RefCount Protocol Flags    Type St Inode Path", &s));
	EXPECT_FALSE(vk_unix_sock_parse("0: 1 0 0 1", &s));
	EXPECT_FALSE(vk_unix_sock_parse("0: 1 0 0 1 zz 7", &s));
}

// When the array is full, its last entry takes the remaining text with inner blanks kept and the
// trailing ones trimmed: with three slots "c d e" stays whole. A blank line gives 0 fields.
TEST(Fields, SplitsAndKeepsTheRest)
{
	std::string_view f[3];
	EXPECT_EQ(vk_split_fields("  a  b\tc d e \n", f, 3), 3);
	EXPECT_EQ(f[0], "a");
	EXPECT_EQ(f[1], "b");
	EXPECT_EQ(f[2], "c d e");
	EXPECT_EQ(vk_split_fields(" \t\n", f, 3), 0);
	uint64_t v;
	// Sixteen hex digits just fill 64 bits, and a seventeenth is an overflow. The decimal reader
	// needs at least one digit and nothing after the number.
	EXPECT_TRUE(vk_field_hex("ffffffffffffffff", &v));
	EXPECT_FALSE(vk_field_hex("10000000000000000", &v));
	EXPECT_FALSE(vk_field_dec("12a", &v));
	EXPECT_FALSE(vk_field_dec("", &v));
}

}  // namespace
