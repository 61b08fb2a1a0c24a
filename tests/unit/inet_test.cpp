#include "common/libvk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct sockaddr_in v4(const char *dotted)
{
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	inet_aton(dotted, &sin.sin_addr);
	return sin;
}

TEST(Inet, RresolveUnspecifiedAndNumbers)
{
	const struct {
		const char *addr;
		int flags;
		const char *text;
	} cases[] = {
		{"0.0.0.0", 0x8000, "default"}, {"0.0.0.0", 0, "*"},
		{"0.0.0.0", 1, "0.0.0.0"},      {"0.0.0.0", 0x4000, "*"},
		{"10.1.2.3", 0x0FFF, "10.1.2.3"}, {"192.168.1.254", 0x4FFF, "192.168.1.254"},
		{"255.100.99.10", 1, "255.100.99.10"}, {"9.0.90.109", 1, "9.0.90.109"},
	};
	for (auto &c : cases) {
		struct sockaddr_in sin = v4(c.addr);
		char name[32];
		ASSERT_EQ(INET_rresolve(name, sizeof name, &sin, c.flags, 0xffffffff), 0);
		EXPECT_STREQ(name, c.text) << c.addr << " " << c.flags;
	}
}

TEST(Inet, RresolveCutsToTheBufferAndRefusesOtherFamilies)
{
	struct sockaddr_in sin = v4("192.168.100.200");
	char name[8];
	memset(name, 'x', sizeof name);
	// Size 6 leaves room for five characters and the zero at name[5]; name[6] must keep its
	// filler.
	ASSERT_EQ(INET_rresolve(name, 6, &sin, 1, 0xffffffff), 0);
	EXPECT_STREQ(name, "192.1");
	EXPECT_EQ(name[6], 'x');
	sin.sin_family = AF_INET6;
	// Cleared first, so that the value checked below can only come from this call.
	errno = 0;
	EXPECT_EQ(INET_rresolve(name, sizeof name, &sin, 1, 0), -1);
	EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(Inet, RresolveLoopbackByNameTwice)
{
	// The second answer comes from the cache and must be the same.
	struct sockaddr_in sin = v4("127.0.0.1");
	char first[64], second[64];
	ASSERT_EQ(INET_rresolve(first, sizeof first, &sin, 0x4000, 0xffffffff), 0);
	ASSERT_EQ(INET_rresolve(second, sizeof second, &sin, 0x4000, 0xffffffff), 0);
	// The name depends on the machine's host table, so the test asks only that it is not empty and
	// does not change.
	EXPECT_STRNE(first, "");
	EXPECT_STREQ(first, second);
}

TEST(Inet, Resolve)
{
	struct sockaddr_in sin;
	// Filled with a non-zero pattern so that the zero port and address below must have been
	// written by the call.
	memset(&sin, 0x55, sizeof sin);
	// The result tells the cases apart: 1 for "default", 0 for a resolved host, -1 for failure.
	EXPECT_EQ(INET_resolve("default", &sin, 0), 1);
	EXPECT_EQ(sin.sin_family, AF_INET);
	EXPECT_EQ(sin.sin_port, 0);
	EXPECT_EQ(sin.sin_addr.s_addr, htonl(0));
	EXPECT_EQ(INET_resolve("10.0.0.138", &sin, 1), 0);
	EXPECT_EQ(sin.sin_addr.s_addr, htonl(0x0a00008a));
	EXPECT_EQ(INET_resolve("localhost", &sin, 1), 0);
	EXPECT_EQ(sin.sin_addr.s_addr, htonl(0x7f000001));
	// The .invalid domain is reserved and never resolves.
	EXPECT_EQ(INET_resolve("no-such-host.invalid", &sin, 1), -1);
}

TEST(Inet, Inet6)
{
	struct sockaddr_in6 sin6 {};
	ASSERT_EQ(INET6_resolve("fe80::1", &sin6), 0);
	EXPECT_EQ(sin6.sin6_family, AF_INET6);
	char name[64];
	ASSERT_EQ(INET6_rresolve(name, sizeof name, &sin6, 0xFFF), 0);
	EXPECT_STREQ(name, "fe80::1");

	struct sockaddr_in6 any {};
	any.sin6_family = AF_INET6;
	const struct {
		int flags;
		const char *text;
	} cases[] = {{0x8000, "default"}, {0, "*"}, {1, "::"}};
	for (auto &c : cases) {
		ASSERT_EQ(INET6_rresolve(name, sizeof name, &any, c.flags), 0);
		EXPECT_STREQ(name, c.text) << c.flags;
	}
	any.sin6_family = AF_INET;
	errno = 0;
	EXPECT_EQ(INET6_rresolve(name, sizeof name, &any, 1), -1);
	EXPECT_EQ(errno, EAFNOSUPPORT);
}

// A string made only of digits is the port itself if it is at most 65535, so "0" gives 0 and not
// the fallback. "65536" and "12x" get the fallback, while "ftp" is found by name.
TEST(Inet, LookupPort)
{
	const struct {
		const char *port, *proto;
		unsigned short fallback, expected;
	} cases[] = {
		{"8080", "tcp", 80, 8080}, {"0", "tcp", 80, 0},       {"65535", "udp", 1, 65535},
		{"65536", "tcp", 80, 80},  {"12x", "tcp", 80, 80},    {"", "tcp", 80, 80},
		{nullptr, "tcp", 21, 21},  {"ftp", "tcp", 1, 21},     {"http", "tcp", 1, 80},
		{"no-such-service", "tcp", 7, 7}, {"99999999999999999999", "tcp", 3, 3},
	};
	for (auto &c : cases) {
		// An arbitrary marker: the lookup must leave errno as it was, even for the twenty-digit
		// string, which overflows a long.
		errno = 1234;
		EXPECT_EQ(vk_lookup_port(c.port, c.proto, c.fallback), c.expected)
			<< (c.port ? c.port : "(null)");
		EXPECT_EQ(errno, 1234);
	}
}

TEST(Inet, LookupHostAndConnect)
{
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(listener, 0);
	struct sockaddr_in a {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port zero lets the kernel pick a free port, and getsockname then reads it back.
	ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	socklen_t len = sizeof a;
	ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
	// The kernel completes connections into the backlog, so xconnect succeeds in this same thread
	// without an accept.
	ASSERT_EQ(listen(listener, 1), 0);

	struct sockaddr_in s;
	vk_lookup_host(&s, "127.0.0.1");
	EXPECT_EQ(s.sin_family, AF_INET);
	EXPECT_EQ(s.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
	// Both sides are already in network byte order, so the port is copied without conversion.
	s.sin_port = a.sin_port;
	int fd = xconnect(&s);
	EXPECT_GE(fd, 0);
	close(fd);
	close(listener);
}

TEST(InetDeathTest, FailuresEndTheProcess)
{
	vk_applet_name = "wget";
	// The pattern stays open at the end, since the resolver's own error text follows the host
	// name.
	EXPECT_EXIT(xgethostbyname("no-such-host.invalid"), ::testing::ExitedWithCode(1),
	            "^wget: no-such-host.invalid: ");
	// A port nothing listens on: bound, never listened.
	int holder = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	socklen_t len = sizeof a;
	getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
	EXPECT_EXIT(xconnect(&a), ::testing::ExitedWithCode(1),
	            "^wget: Unable to connect to remote host \\(127.0.0.1\\): Connection refused\n$");
	// Held open until now so that no other process could be given the port and start listening on
	// it.
	close(holder);
}

} // namespace
