// The dispatcher and the replies of quayd without a network: the replies
// are written to a temporary file in place of the control connection.

#include "ftpd/quayd.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Runs each line through the dispatcher in the given state and returns
// the replies.
std::string dispatch(int in_state, const char *line)
{
	FILE *f = tmpfile();
	int saved = session.control_out;
	session.control_out = fileno(f);
	session.state = in_state;
	std::string buf = line;
	parsecmd(buf.data());
	session.control_out = saved;
	return read_all(f);
}

TEST(QuaydReply, CutAt255)
{
	FILE *f = tmpfile();
	int saved = session.control_out;
	session.control_out = fileno(f);
	std::string long_text(400, 'x');
	control_printf(REPLY_OK, "200 %s", long_text.c_str());
	control_printf(REPLY_OK, "214-a\r\n214 b");
	session.control_out = saved;
	std::string got = read_all(f);
	EXPECT_EQ(got, "200 " + std::string(251, 'x') + "\r\n214-a\r\n214 b\r\n");
}

TEST(QuaydDispatch, Table)
{
	struct {
		int state;
		const char *line, *reply;
	} cases[] = {
		{0, "LIST", "503 USER expected.\r\n"},
		{1, "LIST", "503 PASS expected.\r\n"},
		{2, "RNTO x", "503 RNFR before RNTO expected.\r\n"},
		{0, "NOOP", "503 USER expected.\r\n"},
		{0, "SYST", "215 UNIX Type: L8\r\n"},
		{0, "syst", "215 UNIX Type: L8\r\n"},
		{2, "NOOP", "200 OK\r\n"},
		{2, "NOO", "500 Unknown command: \"NOO\"\r\n"},
		// The command word names a row exactly: no prefix runs a command.
		{2, "STOREx", "500 Unknown command: \"STOREx\"\r\n"},
		{2, "CWDX", "500 Unknown command: \"CWDX\"\r\n"},
		{2, "MKDIR a", "500 Unknown command: \"MKDIR a\"\r\n"},
		{0, "SYSTEM", "500 Unknown command: \"SYSTEM\"\r\n"},
		{2, "noop", "200 OK\r\n"},
		{2, "FO\tO\x01", "500 Unknown command: \"FOO\"\r\n"},
		{2, "ALLO 5000", "200 OK\r\n"},
		{2, "TYPE I", "200 Transfer type changed to BINARY\r\n"},
		{2, "TYPE", "200 Transfer type changed to ASCII\r\n"},
		{2, "REST 100", "350 Restarting at offset 100.\r\n"},
		{2, "REST 5000000000", "350 Restarting at offset 5000000000.\r\n"},
		{2, "HELP STOR", "214 Syntax: <sp> pathname\r\n"},
		{2, "HELP nosuch", "502 Unknown command \"nosuch\".\r\n"},
		{2, "FEAT",
		 "211-Extensions supported:\r\n XPWD\r\n EPRT\r\n EPSV\r\n ALLO\r\n APPE\r\n MDTM\r\n"
		 " XCWD\r\n XCUP\r\n XMKD\r\n XRMD\r\n REST\r\n SIZE\r\n211 End\r\n"},
		{2, "SITE FOO", "550 Unknown command: 'SITE FOO'.\r\n"},
		{2, "SITE CHMOD 644", "550 Usage: SITE CHMOD <permissions> <filename>\r\n"},
		{2, "SITE CHOWN 0", "550 Usage: SITE CHOWN <owner>[.<group>] <filename>\r\n"},
		{2, "SITE CHOWN nosuchuser f", "550 User 'nosuchuser' not found.\r\n"},
		{1, "USER again", "503 Username already given.\r\n"},
		{2, "PASS x", "503 Already logged in.\r\n"},
		{2, "PORT 1,2,3", "500 Syntax error.\r\n"},
		{2, "EPRT |1|", "500 Syntax error.\r\n"},
		{2, "EPRT |2|::1|2000|", "522 Protocol unsupported, use (1)\r\n"},
		{2, "EPSV 2", "522 Protocol unsupported, use (1)\r\n"},
		{2, "EPSV x", "500 Syntax error.\r\n"},
	};
	for (auto &c : cases)
		EXPECT_EQ(dispatch(c.state, c.line), c.reply) << c.line;
	session.offset = 0;
	session.xfertype = 1;
}

TEST(QuaydDispatch, HelpListsEveryCommand)
{
	std::string got = dispatch(2, "HELP");
	// 44 is the length of the heading with its CR LF.
	EXPECT_EQ(got.substr(0, 44), "214-The following commands are recognized.\r\n");
	EXPECT_NE(got.find("214-USER\r\n214-PASS\r\n214-XPWD\r\n"), std::string::npos);
	// The closing line is 17 bytes with CR LF. It has a space after 214 where the others have a
	// dash, which is how an FTP client finds the end of a multi-line reply.
	EXPECT_EQ(got.substr(got.size() - 17), "214 End of help\r\n");
}

TEST(QuaydDispatch, PortFromAnotherAddress)
{
	session.remotename.sin_family = AF_INET;
	session.remotename.sin_addr.s_addr = htonl(0xC0A80105); // 192.168.1.5
	EXPECT_EQ(dispatch(2, "PORT 192,168,1,5,4,1"), "200 PORT 192.168.1.5:1025 OK\r\n");
	EXPECT_EQ(dispatch(2, "PORT 10,0,0,9,7,208"), "500 The given address is not yours.\r\n");
	EXPECT_EQ(dispatch(2, "PORT 192,168,1,5,0,21"),
	          "504 Command not implemented for that parameter.\r\n");
	EXPECT_EQ(dispatch(2, "EPRT |1|10.0.0.9|2000|"), "500 The given address is not yours.\r\n");
	EXPECT_EQ(dispatch(2, "EPRT |1|192.168.1.5|2000|"), "200 EPRT 192.168.1.5:2000 OK\r\n");
	session.epsvall = 1;
	EXPECT_EQ(dispatch(2, "PORT 192,168,1,5,4,1"), "500 EPSV ALL has been called.\r\n");
	EXPECT_EQ(dispatch(2, "PASV"), "500 EPSV ALL has been called.\r\n");
	session.epsvall = 0;
	memset(&session.remotename, 0, sizeof session.remotename);
}

TEST(QuaydPassword, Hashes)
{
	struct {
		const char *hash;
		bool matches;
	} cases[] = {
		{"$1$saltsalt$9xy1btjgzLYfb7hivXtC//", true},
		{"$5$saltsalt$0IyaXrmV7.sGNS6tirgqHLqX/G.FBvgkYA.lpPdS5sA", true},
		{"$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN"
		 ".Pq.H91p5hVO1",
		 true},
		// Without yescrypt in the build, its hash is refused, never taken.
		{"$y$j9T$F5Jx5fExrKuPp53xLKQ..1$GmcwIgvdUC9qLWcKCi6gklUa1dM3ziD43YxYNURLKy0",
		 VK_HAVE_YESCRYPT == 1},
		// A prefix of a good hash, a changed last character.
		{"$1$saltsalt$9xy1btjgzLYfb7hivXtC/", false},
		{"$1$saltsalt$9xy1btjgzLYfb7hivXtC/x", false},
		{"", false},
		{"*", false},
		{"!", false},
		{"!$1$saltsalt$9xy1btjgzLYfb7hivXtC//", false},
		{"*0", false},
		{"x", false},
		{"$9$nosuchmethod", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(password_matches("secret", c.hash), c.matches) << c.hash;
	EXPECT_FALSE(password_matches("Secret", cases[0].hash));
	EXPECT_FALSE(password_matches("", cases[0].hash));
}

} // namespace
