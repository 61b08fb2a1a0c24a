/*
 * Checks how TFTP packets are built and taken apart, what verdict server and client give on a
 * received packet, and how a time setting is read from the environment. No socket is involved:
 * packets are byte strings written out by hand or made by packet(), and each function gets a
 * pointer and a length. The tables concentrate on the edges: missing terminators, full buffers,
 * and block numbers that wrap from 65535 to 0.
 */
#include "common/libvk.h"
#include "transfer/tftp_packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes of(const std::string &s)
{
	return bytes(s.begin(), s.end());
}

TEST(TftpPacket, Request)
{
	uint8_t buf[TFTP_PACKET_SIZE];
	size_t n = tftp_build_request(buf, TFTP_WRQ, "zeta.config");
	// The length is spelled out because of the NULs inside: 2 for the opcode, 11 and a NUL for the
	// name, 5 and a NUL for the mode, 20 in all.
	EXPECT_EQ(bytes(buf, buf + n), of(std::string("\0\2zeta.config\0octet\0", 20)));
	n = tftp_build_request(buf, TFTP_RRQ, "a");
	EXPECT_EQ(bytes(buf, buf + n), of(std::string("\0\1a\0octet\0", 10)));
}

TEST(TftpPacket, RequestNameBound)
{
	uint8_t buf[TFTP_PACKET_SIZE];
	// The longest name that is accepted: 2 + 507 + 6 = 515 bytes. One character more gives 0, so a
	// request is refused rather than sent with a shortened name.
	std::string name(506, 'n');
	size_t n = tftp_build_request(buf, TFTP_RRQ, name.c_str());
	ASSERT_EQ(n, 2 + 507 + 6u);
	EXPECT_LE(n, TFTP_PACKET_SIZE);
	name += 'n';
	EXPECT_EQ(tftp_build_request(buf, TFTP_RRQ, name.c_str()), 0u);
	name.assign(2000, 'n');
	EXPECT_EQ(tftp_build_request(buf, TFTP_RRQ, name.c_str()), 0u);
}

TEST(TftpPacket, AckAndError)
{
	uint8_t buf[TFTP_PACKET_SIZE];
	EXPECT_EQ(tftp_build_ack(buf, 0xabcd), 4u);
	EXPECT_EQ(bytes(buf, buf + 4), (bytes{0, 4, 0xab, 0xcd}));
	size_t n = tftp_build_error(buf, sizeof buf, 4, "Illegal TFTP operation");
	// 22 characters of text, 4 bytes of header and the terminator.
	EXPECT_EQ(n, 22 + 5u);
	EXPECT_EQ(bytes(buf, buf + n), of(std::string("\0\5\0\4Illegal TFTP operation\0", 27)));
	// Cut to the room there is, still terminated.
	uint8_t small[8];
	n = tftp_build_error(small, sizeof small, 0, "Get not supported");
	EXPECT_EQ(n, 8u);
	EXPECT_EQ(bytes(small, small + 8), of(std::string("\0\5\0\0Get\0", 8)));
}

// A packet, the strings expected after its opcode, and whether it ends in the middle of one.
struct fields_case {
	std::string packet;
	std::vector<std::string> fields;
	bool unterminated;
};

TEST(TftpPacket, RequestFields)
{
	// A last string without its NUL is not counted but sets the flag; a packet with nothing after
	// the opcode does not set it. An empty first field is kept. In the blksize row \000 takes all
	// three octal digits, so the 1024 after it is text.
	const fields_case cases[] = {
		{std::string("\0\2name\0octet\0", 13), {"name", "octet"}, false},
		{std::string("\0\2name\0octet\0blksize\0001024\0", 26), {"name", "octet", "blksize", "1024"}, false},
		{std::string("\0\2name\0octet", 12), {"name"}, true},
		{std::string("\0\2name", 6), {}, true},
		{std::string("\0\2", 2), {}, false},
		{std::string("\0\2\0octet\0", 9), {"", "octet"}, false},
		// Two NULs in a row end the scan.
		{std::string("\0\2name\0\0octet\0", 14), {"name"}, false},
	};
	for (auto &c : cases) {
		const char *f[64];
		bool unterminated;
		int n = tftp_request_fields(reinterpret_cast<const uint8_t *>(c.packet.data()), c.packet.size(), f,
		                            64, &unterminated);
		// Has to stop the test on a wrong count, since the loop below indexes the expected fields
		// by n.
		ASSERT_EQ(n, int(c.fields.size())) << c.packet.size();
		for (int i = 0; i < n; i++)
			EXPECT_EQ(f[i], c.fields[size_t(i)]);
		EXPECT_EQ(unterminated, c.unterminated) << c.packet.size();
	}
}

TEST(TftpPacket, RequestFieldsStopAtTheLimit)
{
	std::string p("\0\2", 2);
	// 100 fields for an array of 64: the count must stop at the limit, or the function would write
	// past f.
	for (int i = 0; i < 100; i++)
		p += std::string("x\0", 2);
	const char *f[64];
	bool unterminated;
	EXPECT_EQ(tftp_request_fields(reinterpret_cast<const uint8_t *>(p.data()), p.size(), f, 64, &unterminated),
	          64);
}

TEST(TftpPacket, ErrorText)
{
	char text[32];
	std::string p("\0\5\0\1File not found\0", 19);
	tftp_error_text(reinterpret_cast<const uint8_t *>(p.data()), p.size(), text, sizeof text);
	EXPECT_STREQ(text, "File not found");
	// Unterminated: the text ends with the packet.
	p = std::string("\0\5\0\1abc", 7);
	tftp_error_text(reinterpret_cast<const uint8_t *>(p.data()), p.size(), text, sizeof text);
	EXPECT_STREQ(text, "abc");
	p = std::string("\0\5\0\1", 4);
	tftp_error_text(reinterpret_cast<const uint8_t *>(p.data()), p.size(), text, sizeof text);
	EXPECT_STREQ(text, "");
	p = std::string("\0\5\0\1") + std::string(100, 'x');
	tftp_error_text(reinterpret_cast<const uint8_t *>(p.data()), p.size(), text, sizeof text);
	EXPECT_EQ(strlen(text), sizeof text - 1);
}

// Makes a packet of opcode and number, both high byte first, followed by the given count of filler
// bytes.
bytes packet(uint16_t op, uint16_t num, size_t data = 0)
{
	bytes p(4 + data, 'd');
	store_be16(p.data(), op);
	store_be16(p.data() + 2, num);
	return p;
}

TEST(TftpVerdict, Server)
{
	using v = tftp_verdict;
	// k is the block the server waits for. That number is the next block, the one before it is a
	// repeat, and other data is out of step; for k = 0 the one before is 65535. A packet shorter
	// than its header or with more than 512 data bytes is ignored.
	const struct {
		bytes p;
		uint16_t k;
		v want;
	} cases[] = {
		{packet(TFTP_DATA, 1, 512), 1, v::block},
		{packet(TFTP_DATA, 7, 0), 7, v::block},
		{packet(TFTP_DATA, 6, 512), 7, v::repeat},
		{packet(TFTP_DATA, 8, 512), 7, v::out_of_step},
		{packet(TFTP_DATA, 65535, 512), 0, v::repeat},   // the number wraps
		{packet(TFTP_DATA, 0, 512), 0, v::block},
		{packet(TFTP_ERROR, 0, 3), 7, v::error},
		{packet(TFTP_ACK, 7), 7, v::ignore},
		{packet(TFTP_ACK, 3), 7, v::out_of_step},
		{packet(TFTP_WRQ, 1), 7, v::out_of_step},
		{bytes{0, 3, 0}, 7, v::ignore},
		{packet(TFTP_DATA, 7, 513), 7, v::ignore},
	};
	for (auto &c : cases)
		EXPECT_EQ(tftp_server_verdict(c.p.data(), c.p.size(), c.k), c.want)
			<< load_be16(c.p.data()) << " " << load_be16(c.p.data() + 2) << " k=" << c.k;
}

TEST(TftpVerdict, Client)
{
	using v = tftp_verdict;
	// When fetching, block is the data number awaited. When sending, it is the block to go out
	// next, so the acknowledgement awaited is block - 1: with 5, ACK 4 moves on and ACK 3 is a
	// repeat, but only once the transfer has started. Before that an older number is out of step.
	const struct {
		bytes p;
		bool fetch;
		uint16_t block;
		bool started;
		v want;
	} cases[] = {
		{packet(TFTP_DATA, 1, 512), true, 1, false, v::block},
		{packet(TFTP_DATA, 0, 512), true, 1, false, v::out_of_step},
		{packet(TFTP_DATA, 4, 512), true, 5, true, v::repeat},
		{packet(TFTP_DATA, 6, 512), true, 5, true, v::out_of_step},
		{packet(TFTP_DATA, 65535, 100), true, 0, true, v::repeat},
		{packet(TFTP_ACK, 5), true, 5, true, v::out_of_step},
		{packet(TFTP_ACK, 0), false, 1, false, v::block},
		{packet(TFTP_ACK, 4), false, 5, true, v::block},
		{packet(TFTP_ACK, 3), false, 5, true, v::repeat},
		{packet(TFTP_ACK, 3), false, 5, false, v::out_of_step},
		{packet(TFTP_ACK, 65535), false, 0, true, v::block},
		{packet(TFTP_DATA, 4), false, 5, true, v::out_of_step},
		{packet(TFTP_ERROR, 1), false, 5, true, v::error},
		{bytes{0, 4}, false, 5, true, v::ignore},
	};
	for (auto &c : cases)
		EXPECT_EQ(tftp_client_verdict(c.p.data(), c.p.size(), c.fetch, c.block, c.started), c.want)
			<< load_be16(c.p.data()) << " " << load_be16(c.p.data() + 2) << " block=" << c.block;
}

TEST(TftpSetting, FromTheEnvironmentWithinBounds)
{
	// Removed first so that a value from outside cannot decide the result, and again at the end so
	// that none is left for later tests.
	unsetenv("VK_TEST_MS");
	EXPECT_EQ(vk_tftp_setting_ms("VK_TEST_MS", 5000), 5000);
	setenv("VK_TEST_MS", "120", 1);
	EXPECT_EQ(vk_tftp_setting_ms("VK_TEST_MS", 5000), 120);
	// Zero, a negative number, one above the range, trailing text and an empty value are each
	// replaced by the default, not cut to the nearest bound.
	for (const char *bad : {"0", "-3", "9999", "12x", ""}) {
		setenv("VK_TEST_MS", bad, 1);
		EXPECT_EQ(vk_tftp_setting_ms("VK_TEST_MS", 5000), 5000) << bad;
	}
	unsetenv("VK_TEST_MS");
}

} // namespace
