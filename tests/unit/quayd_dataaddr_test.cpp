// The PORT and EPRT arguments and the passive port list of quayd.

#include "ftpd/quayd.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuaydPort, Table)
{
	// Six numbers from 0 to 255 are wanted, and the port is the fifth * 256 + the sixth. "3,255"
	// gives 1023, the highest port refused as low; "4,1" gives 1025. The very long number must be
	// a syntax error and not wrap into range.
	struct {
		const char *arg;
		int result;
		unsigned char addr[4];
		unsigned port;
	} cases[] = {
		{"192,168,1,5,4,1", PORTARG_OK, {192, 168, 1, 5}, 1025},
		{"10,0,0,9,7,208", PORTARG_OK, {10, 0, 0, 9}, 2000},
		{"127,0,0,1,255,255", PORTARG_OK, {127, 0, 0, 1}, 65535},
		{"127,0,0,1,0,21", PORTARG_LOWPORT, {}, 21},
		{"127,0,0,1,0,0", PORTARG_LOWPORT, {}, 0},
		{"127,0,0,1,3,255", PORTARG_LOWPORT, {}, 1023},
		{"256,0,0,1,4,1", PORTARG_SYNTAX, {}, 0},
		{"1,2,3,4,5", PORTARG_SYNTAX, {}, 0},
		{"1,2,3,4,5,6,7", PORTARG_SYNTAX, {}, 0},
		{"1,2,3,4,5,-6", PORTARG_SYNTAX, {}, 0},
		{" 1,2,3,4,5,6", PORTARG_SYNTAX, {}, 0},
		{"1,2,3,4,5,99999999999999999999", PORTARG_SYNTAX, {}, 0},
		{"1,,3,4,5,6", PORTARG_SYNTAX, {}, 0},
		{"", PORTARG_SYNTAX, {}, 0},
	};
	for (auto &c : cases) {
		unsigned char a[4] = {};
		unsigned port = 0;
		EXPECT_EQ(parse_port_arg(c.arg, a, &port), c.result) << c.arg;
		// For a refused argument only the result code is checked, so the port in the low-port rows
		// is just for the reader.
		if (c.result == PORTARG_OK) {
			EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 4),
			          std::string(reinterpret_cast<const char *>(c.addr), 4))
				<< c.arg;
			EXPECT_EQ(port, c.port) << c.arg;
		}
	}
}

TEST(QuaydEprt, Table)
{
	// The first character is the separator, so "!" works as well as "|", and it must also close
	// the argument with nothing after it.
	struct {
		const char *arg;
		int result;
		unsigned proto;
		const char *addr;
		unsigned port;
	} cases[] = {
		{"|1|10.0.0.9|2000|", PORTARG_OK, 1, "10.0.0.9", 2000},
		{"|2|::1|2000|", PORTARG_OK, 2, "::1", 2000},
		{"!1!127.0.0.1!65535!", PORTARG_OK, 1, "127.0.0.1", 65535},
		{"|3|1.2.3.4|2000|", PORTARG_PROTOCOL, 3, "1.2.3.4", 2000},
		{"|1|127.0.0.1|21|", PORTARG_LOWPORT, 1, "127.0.0.1", 21},
		{"|1|127.0.0.1|65536|", PORTARG_SYNTAX, 0, "", 0},
		{"|1|127.0.0.1|2000", PORTARG_SYNTAX, 0, "", 0},
		{"|1|127.0.0.1|2000|x", PORTARG_SYNTAX, 0, "", 0},
		{"|1||2000|", PORTARG_SYNTAX, 0, "", 0},
		{"||1.2.3.4|2000|", PORTARG_SYNTAX, 0, "", 0},
		{"1|1|1.2.3.4|2000|", PORTARG_SYNTAX, 0, "", 0},
		{"|1|", PORTARG_SYNTAX, 0, "", 0},
		{"|1|123456789012345678901234567890123456789012345678901|2000|", PORTARG_SYNTAX, 0, "", 0},
	};
	for (auto &c : cases) {
		unsigned proto = 0, port = 0;
		// Room for 50 characters and the final zero. The last row has an address of 51 digits,
		// which must be refused and not written past the end.
		char addr[51] = "";
		EXPECT_EQ(parse_eprt_arg(c.arg, &proto, addr, &port), c.result) << c.arg;
		// With a refused protocol or a low port the fields have still been parsed, so they are
		// checked too. After a syntax error nothing is expected of them.
		if (c.result != PORTARG_SYNTAX) {
			EXPECT_EQ(proto, c.proto) << c.arg;
			EXPECT_STREQ(addr, c.addr) << c.arg;
			EXPECT_EQ(port, c.port) << c.arg;
		}
	}
}

TEST(QuaydPortList, Table)
{
	// n counts single ports from 0 across the items. In "21,5000-5002,7" the ports are 21, 5000,
	// 5001, 5002 and 7, so 2 gives 5001, 4 gives 7 and 5 is past the end. A bad item ends the
	// search with -1: "6000-5000,7000" does not go on to 7000.
	struct {
		const char *list;
		int n, expected;
	} cases[] = {
		{"5000-5001", 0, 5000}, {"5000-5001", 1, 5001}, {"5000-5001", 2, -1},
		{"21,5000-5002,7", 2, 5001}, {"21,5000-5002,7", 4, 7}, {"21,5000-5002,7", 5, -1},
		{"6000-5000,7000", 0, -1}, {"0,7000", 0, -1}, {"-5,7000", 0, -1},
		{"5000-,7000", 0, -1}, {"", 0, -1}, {"1-65535", 65534, 65535},
		{"70000", 0, -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(int_from_list(c.list, c.n), c.expected) << c.list << " #" << c.n;
}

} // namespace
