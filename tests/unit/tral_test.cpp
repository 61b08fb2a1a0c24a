// The management binding: the header's wire form, the matching of replies,
// kept messages, bounded waits, log_log's destination and the log record.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fs_fixture.h"
#include "mgmt/tral.h"

namespace {

// Two lowercase digits per byte and no separator, so the 28-byte header reads as 56 characters.
std::string hex(const unsigned char *p, size_t n)
{
	std::string s;
	// Two digits and the NUL that snprintf adds.
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", p[i]);
		s += b;
	}
	return s;
}

// The length field is set from the body, in a copy, so the frame agrees with itself and the
// caller's header stays as it was. A test that needs a false length has to encode the header by
// hand.
std::string wire(const TralMsgHeader &h, const std::string &body = "")
{
	unsigned char w[TRAL_MSG_HEADER_SIZE];
	TralMsgHeader c = h;
	c.dataLength = uint32_t(body.size());
	tralMsg_encodeHeader(&c, w);
	return std::string(reinterpret_cast<char *>(w), sizeof w) + body;
}

// A peer in the place of the services: the binding connects to its
// listening socket and the test speaks the other side by hand.
class fake_services {
public:
	// Has to run before tralMsg_init, which finds the socket and its time-out through these
	// variables.
	fake_services()
	{
		setenv("TRAL_RUN_DIR", dir.path().c_str(), 1);
		setenv("TRAL_TIMEOUT_MS", "300", 1);
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		std::string path = dir / "bus";
		memcpy(sa.sun_path, path.c_str(), path.size() + 1);
		lfd = socket(AF_UNIX, SOCK_STREAM, 0);
		EXPECT_EQ(0, bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa));
		// The backlog lets the binding's connect complete before accept_one is called, so one
		// thread can play both sides.
		EXPECT_EQ(0, listen(lfd, 4));
	}
	~fake_services()
	{
		// The descriptor is -1 before accept_one and after a test has closed it itself.
		if (peer >= 0)
			close(peer);
		close(lfd);
		unsetenv("TRAL_RUN_DIR");
		unsetenv("TRAL_TIMEOUT_MS");
	}
	// Returns void because a failing ASSERT leaves the function with a plain return.
	void accept_one()
	{
		peer = accept(lfd, nullptr, nullptr);
		ASSERT_GE(peer, 0);
	}
	// Waits at most two seconds before each read. On a time-out, an error or a closed peer the
	// string comes back shorter than n, so callers check its size or contents.
	std::string read_exact(size_t n)
	{
		std::string s(n, '\0');
		size_t got = 0;
		while (got < n) {
			struct pollfd p = {peer, POLLIN, 0};
			if (poll(&p, 1, 2000) <= 0)
				break;
			ssize_t r = read(peer, &s[got], n - got);
			if (r <= 0)
				break;
			got += size_t(r);
		}
		s.resize(got);
		return s;
	}
	void send(const std::string &bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(peer, bytes.data(), bytes.size())); }

	temp_dir dir;
	int lfd = -1;
	int peer = -1;
};

// A zero time-out asks for the present state without waiting.
bool readable(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) == 1;
}

}  // namespace

TEST(tral, header_wire_form_is_big_endian)
{
	// The configuration request of the TFTP client, sequence 0.
	TralMsgHeader h = {};
	h.type = TRAL_MSG_GET_CONFIG_FILE;
	h.src = TRAL_EID_TFTP;
	h.dst = TRAL_EID_PIVOTD;
	h.flags = TRAL_MSG_FLAG_REQUEST;
	unsigned char w[TRAL_MSG_HEADER_SIZE];
	tralMsg_encodeHeader(&h, w);
	// Read as type 10000872, source 0000001b, destination 00000014 and the 16-bit flags 4000; the
	// fields left unset are the zeros that follow.
	EXPECT_EQ("100008720000001b0000001440000000000000000000000000000000", hex(w, sizeof w));

	// The bytes count from 01 to 1c and none repeats, so a swapped field or a reversed byte order
	// shows in the string.
	TralMsgHeader all = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e, 0x0f10, 0x11121314, 0x15161718, 0x191a1b1c};
	tralMsg_encodeHeader(&all, w);
	EXPECT_EQ("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c", hex(w, sizeof w));
	TralMsgHeader back;
	tralMsg_decodeHeader(w, &back);
	EXPECT_EQ(0, memcmp(&all, &back, sizeof all));
}

TEST(tral, send_puts_the_test_vector_on_the_wire)
{
	fake_services s;
	TralMsgHandle h = nullptr;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_init(TRAL_EID_TFTP, &h));
	s.accept_one();
	// Init sends this greeting on its own. It has to be read off first, or the request expected
	// below would start with its bytes.
	std::string hello = s.read_exact(TRAL_MSG_HEADER_SIZE);
	ASSERT_EQ(TRAL_MSG_HEADER_SIZE, hello.size());
	TralMsgHeader hh;
	tralMsg_decodeHeader(reinterpret_cast<const unsigned char *>(hello.data()), &hh);
	EXPECT_EQ(TRAL_MSG_HELLO, hh.type);
	// The greeting carries an id made from the process id and the entity, while the request below
	// carries the plain entity id.
	EXPECT_EQ(tral_specific_eid(uint32_t(getpid()), TRAL_EID_TFTP), hh.src);

	TralMsgHeader req = {};
	req.type = TRAL_MSG_GET_CONFIG_FILE;
	req.src = TRAL_EID_TFTP;
	req.dst = TRAL_EID_PIVOTD;
	req.flags = TRAL_MSG_FLAG_REQUEST;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_send(h, &req));
	std::string got = s.read_exact(TRAL_MSG_HEADER_SIZE);
	EXPECT_EQ("100008720000001b0000001440000000000000000000000000000000",
		  hex(reinterpret_cast<const unsigned char *>(got.data()), got.size()));

	// The reply and its body come back in host order.
	TralMsgHeader rep = {};
	rep.type = TRAL_MSG_GET_CONFIG_FILE;
	rep.src = TRAL_EID_PIVOTD;
	rep.dst = TRAL_EID_TFTP;
	rep.flags = TRAL_MSG_FLAG_RESPONSE;
	s.send(wire(rep, "<?xml config?>"));
	TralMsgHeader *m = nullptr;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_receive(h, &m));
	EXPECT_EQ(TRAL_MSG_GET_CONFIG_FILE, m->type);
	// "<?xml config?>" is 14 characters long; wire() put that count in the header.
	EXPECT_EQ(14u, m->dataLength);
	EXPECT_EQ("<?xml config?>", std::string(reinterpret_cast<char *>(tralMsg_body(m)), m->dataLength));
	// A received message belongs to the caller and is released with tralMem_free.
	tralMem_free(m);
	tralMsg_cleanup(&h);
	EXPECT_EQ(nullptr, h);
}

TEST(tral, reply_is_matched_by_sequence_and_other_messages_are_kept)
{
	fake_services s;
	TralMsgHandle h = nullptr;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_init(TRAL_EID_SYSLOGD, &h));
	s.accept_one();
	int efd = -1;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_getEventHandle(h, &efd));
	EXPECT_FALSE(readable(efd));

	// Before the reply: an event, and a reply with another sequence number.
	TralMsgHeader ev = {};
	ev.type = TRAL_MSG_WRITE_SYSLOG_TO_FLASH;
	ev.flags = TRAL_MSG_FLAG_EVENT;
	// Has the type and the response flag of the wanted reply and differs in the sequence number
	// alone, so matching by type would wrongly take it.
	TralMsgHeader stale = {};
	stale.type = TRAL_MSG_REGISTER_EVENT_INTEREST;
	stale.flags = TRAL_MSG_FLAG_RESPONSE;
	stale.sequenceNumber = 9;
	TralMsgHeader good = stale;
	good.sequenceNumber = 1;  // the binding numbers a request that has none
	good.wordData = 0;
	// The replies are queued before the request goes out, which works because the number it will
	// get is known. The binding has to read past two messages to reach its own.
	s.send(wire(ev) + wire(stale) + wire(good));

	TralMsgHeader req = {};
	req.type = TRAL_MSG_REGISTER_EVENT_INTEREST;
	req.src = tral_specific_eid(uint32_t(getpid()), TRAL_EID_SYSLOGD);
	req.dst = TRAL_EID_PIVOTD;
	req.flags = TRAL_MSG_FLAG_REQUEST;
	req.wordData = TRAL_MSG_WRITE_SYSLOG_TO_FLASH;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_sendAndGetReply(h, &req));
	// The number that was assigned is written back into the caller's header.
	EXPECT_EQ(1, req.sequenceNumber);

	// The kept messages make the event handle readable and come in order.
	EXPECT_TRUE(readable(efd));
	TralMsgHeader *m = nullptr;
	// A wait of 0 is enough, since the message was already taken off the socket during the wait
	// for the reply.
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_receiveWithTimeout(h, &m, 0));
	EXPECT_EQ(TRAL_MSG_WRITE_SYSLOG_TO_FLASH, m->type);
	tralMem_free(m);
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_receiveWithTimeout(h, &m, 0));
	EXPECT_EQ(9, m->sequenceNumber);
	tralMem_free(m);
	// With both kept messages handed out the handle has to go quiet, or a caller polling it would
	// wake for nothing.
	EXPECT_FALSE(readable(efd));
	// The pointer still holds the address of the freed message here; the time-out has to reset it
	// to null.
	EXPECT_EQ(TRAL_RET_TIMED_OUT, tralMsg_receiveWithTimeout(h, &m, 0));
	EXPECT_EQ(nullptr, m);

	// A failing reply reports its result; the next request gets number 2.
	TralMsgHeader bad = stale;
	bad.sequenceNumber = 2;
	bad.wordData = TRAL_RET_REFUSED;
	s.send(wire(bad));
	// The first call left 1 in this field. Zero makes the binding assign a number again, and 2 is
	// what the queued reply carries.
	req.sequenceNumber = 0;
	// The wordData of the matched reply becomes the return value.
	EXPECT_EQ(TRAL_RET_REFUSED, tralMsg_sendAndGetReply(h, &req));
	tralMsg_cleanup(&h);
}

TEST(tral, every_wait_is_bounded)
{
	fake_services s;
	TralMsgHandle h = nullptr;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_init(TRAL_EID_SYSLOGD, &h));
	s.accept_one();
	TralMsgHeader req = {};
	req.type = TRAL_MSG_REGISTER_EVENT_INTEREST;
	req.flags = TRAL_MSG_FLAG_REQUEST;
	TralMsgHeader *m = nullptr;
	// Nobody answers. This call and the next name no time-out, so they end by the 300 ms the
	// fixture sets; the third brings its own 20 ms.
	EXPECT_EQ(TRAL_RET_TIMED_OUT, tralMsg_sendAndGetReply(h, &req));
	EXPECT_EQ(TRAL_RET_TIMED_OUT, tralMsg_receive(h, &m));
	EXPECT_EQ(TRAL_RET_TIMED_OUT, tralMsg_receiveWithTimeout(h, &m, 20));

	// A peer that goes away is an error, not a wait.
	close(s.peer);
	// Stops the destructor from closing the same number twice, when it might belong to another
	// file.
	s.peer = -1;
	EXPECT_EQ(TRAL_RET_COMM_ERROR, tralMsg_receive(h, &m));
	// The failure has to come back as a result: a SIGPIPE with its default action would end the
	// whole test program.
	EXPECT_NE(TRAL_RET_SUCCESS, tralMsg_send(h, &req));
	tralMsg_cleanup(&h);
}

TEST(tral, a_partial_message_is_completed_by_the_next_read)
{
	fake_services s;
	TralMsgHandle h = nullptr;
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_init(TRAL_EID_SYSLOGD, &h));
	s.accept_one();
	TralMsgHeader ev = {};
	ev.type = TRAL_MSG_CLEAR_SYSLOG;
	std::string w = wire(ev, "abc");
	// The cut falls inside the 28-byte header, leaving 18 header bytes and the 3 of the body for
	// later.
	s.send(w.substr(0, 10));
	TralMsgHeader *m = nullptr;
	// Nothing is delivered yet, but the 10 bytes have to be kept, or the next read would take the
	// middle of a header for its start.
	EXPECT_EQ(TRAL_RET_TIMED_OUT, tralMsg_receiveWithTimeout(h, &m, 0));
	s.send(w.substr(10));
	ASSERT_EQ(TRAL_RET_SUCCESS, tralMsg_receiveWithTimeout(h, &m, 1000));
	EXPECT_EQ(TRAL_MSG_CLEAR_SYSLOG, m->type);
	EXPECT_EQ(3u, m->dataLength);
	tralMem_free(m);

	// A length no message can have ends the connection.
	ev.dataLength = 0xFFFFFFF0u;
	unsigned char hw[TRAL_MSG_HEADER_SIZE];
	tralMsg_encodeHeader(&ev, hw);
	s.send(std::string(reinterpret_cast<char *>(hw), sizeof hw));
	EXPECT_EQ(TRAL_RET_COMM_ERROR, tralMsg_receiveWithTimeout(h, &m, 1000));
	tralMsg_cleanup(&h);
}

TEST(tral, init_fails_without_the_services)
{
	temp_dir d;
	setenv("TRAL_RUN_DIR", d.path().c_str(), 1);
	// Starts as a non-null value to show that a failed init clears the handle.
	TralMsgHandle h = reinterpret_cast<TralMsgHandle>(1);
	EXPECT_NE(TRAL_RET_SUCCESS, tralMsg_init(TRAL_EID_PING, &h));
	EXPECT_EQ(nullptr, h);
	unsetenv("TRAL_RUN_DIR");
	EXPECT_NE(TRAL_RET_SUCCESS, tralMsg_send(nullptr, nullptr));
}

TEST(tral, log_log_writes_one_line_to_its_own_destination)
{
	temp_dir d;
	std::string path = d / "mgmt.log";
	setenv("TRAL_LOG", path.c_str(), 1);
	tralLog_init(TRAL_EID_TFTPD);
	// Level 5 lets the calls at 3 and 5 through and drops the one at 7.
	tralLog_setLevel(5);
	log_log(7, "hidden", 1, "debug is above the level");
	// The newline inside the argument has to come out as ^J, while the one ending the format just
	// ends the line. The next call has no newline and still gets a line of its own.
	log_log(3, "myRead", 42, "got %s\n", "evil\nforged line");
	log_log(5, "main", 7, "accessMode=%d", 2);
	tralLog_init(0);
	unsetenv("TRAL_LOG");
	std::string text = read_file(path);
	// Cut at the first newline, so the search below fails if the argument managed to break the
	// line.
	std::string first = text.substr(0, text.find('\n'));
	EXPECT_NE(std::string::npos, first.find(" tftpd[" + std::to_string(getpid()) + "]: error myRead:42: got evil^Jforged line"));
	// Ten characters of date, a blank, eight of time and a blank make 20.
	EXPECT_EQ(20u, first.find("tftpd["));  // "YYYY-MM-DD HH:MM:SS "
	EXPECT_NE(std::string::npos, text.find("notice main:7: accessMode=2\n"));
	EXPECT_EQ(std::string::npos, text.find("hidden"));
	EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
}

TEST(tral, verbosity_levels)
{
	EXPECT_EQ(3, tralLog_levelFromVerbosity(0));
	EXPECT_EQ(5, tralLog_levelFromVerbosity(1));
	EXPECT_EQ(7, tralLog_levelFromVerbosity(2));
	// A negative verbosity gives the most detailed level instead of silencing the log.
	EXPECT_EQ(7, tralLog_levelFromVerbosity(-1));
}

TEST(tral, lan_side)
{
	struct {
		const char *addr;
		int lan;
	} cases[] = {
		{"192.168.1.10", 1}, {"10.0.0.1", 1},     {"172.16.0.1", 1},     {"172.31.255.255", 1},
		{"172.32.0.1", 0},   {"127.0.0.1", 1},    {"8.8.8.8", 0},        {"::1", 1},
		{"fe80::1", 1},      {"fd00::5", 1},      {"2001:db8::1", 0},    {"::ffff:192.168.0.3", 1},
		{"::ffff:1.2.3.4", 0}, {"", 0},           {"garbage", 0},        {"192.168.1.300", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.lan, tralNet_isAddressOnLanSide(c.addr)) << c.addr;
	EXPECT_EQ(0, tralNet_isAddressOnLanSide(nullptr));
	// The malformed entries are passed over without losing the good one.
	setenv("TRAL_LAN_NETS", "203.0.113.0/24,bad,10.0.0.0/99", 1);
	EXPECT_EQ(1, tralNet_isAddressOnLanSide("203.0.113.9"));
	EXPECT_EQ(0, tralNet_isAddressOnLanSide("10.1.1.1"));
	unsetenv("TRAL_LAN_NETS");
}

TEST(tral, image_settings_and_config_test)
{
	// With no setting in the environment the defaults apply: 4 MiB, 64 KiB and 256 bytes.
	EXPECT_EQ(4u << 20, tralImg_getImageFlashSize());
	EXPECT_EQ(64u << 10, tralImg_getConfigFlashSize());
	EXPECT_EQ(256u, tralImg_getZentrixImageTagSize());
	setenv("TRAL_IMAGE_TAG_SIZE", "0x80", 1);
	EXPECT_EQ(128u, tralImg_getZentrixImageTagSize());
	// A negative setting falls back to the default; converted to unsigned it would be a huge size.
	setenv("TRAL_IMAGE_TAG_SIZE", "-1", 1);
	EXPECT_EQ(256u, tralImg_getZentrixImageTagSize());
	unsetenv("TRAL_IMAGE_TAG_SIZE");
	EXPECT_TRUE(tralImg_isConfigFileLikely("<?xml version=\"1.0\"?>"));
	EXPECT_TRUE(tralImg_isConfigFileLikely("\n  <config>"));
	// The literal is split because E is a hex digit and would otherwise be read as part of the \x
	// escape.
	EXPECT_FALSE(tralImg_isConfigFileLikely("\x7f" "ELF"));
	EXPECT_FALSE(tralImg_isConfigFileLikely(""));
	EXPECT_FALSE(tralImg_isConfigFileLikely(nullptr));
	EXPECT_EQ(TRAL_RET_INVALID_ARGUMENTS, tralImg_writeImage("x", 1, nullptr));
}

TEST(tral, log_record_store)
{
	temp_dir d;
	setenv("TRAL_FLASH_DIR", d.path().c_str(), 1);
	char rec[64];
	EXPECT_NE(TRAL_RET_SUCCESS, tralImg_getLog(rec, sizeof rec));
	std::string data(40, 'r');
	EXPECT_EQ(TRAL_RET_SUCCESS, tralImg_writeLog(data.data(), uint32_t(data.size())));
	// Filling the buffer first proves that the 24 bytes after the 40-byte record are written as
	// zeros and not merely left alone.
	memset(rec, 'x', sizeof rec);
	EXPECT_EQ(TRAL_RET_SUCCESS, tralImg_getLog(rec, sizeof rec));
	EXPECT_EQ(data, std::string(rec, 40));
	EXPECT_EQ(std::string(24, '\0'), std::string(rec + 40, 24));
	EXPECT_EQ(TRAL_RET_SUCCESS, tralImg_clearLog());
	EXPECT_NE(TRAL_RET_SUCCESS, tralImg_getLog(rec, sizeof rec));
	// Clearing a record that is already gone still succeeds.
	EXPECT_EQ(TRAL_RET_SUCCESS, tralImg_clearLog());
	unsetenv("TRAL_FLASH_DIR");
}
