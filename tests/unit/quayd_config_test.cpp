// The configuration reader of quayd: comments, sections, option lines and
// the lookup by user and by current directory.

#include "ftpd/config.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

struct config_fixture : testing::Test {
	char saved[4096];
	void SetUp() override { ASSERT_NE(getcwd(saved, sizeof saved), nullptr); }
	void TearDown() override
	{
		config_clear();
		config_set_user(nullptr);
		ASSERT_EQ(chdir(saved), 0);
	}
	void load(const std::string &text)
	{
		FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
		ASSERT_NE(f, nullptr);
		config_parse(f);
		fclose(f);
	}
	void as_user(const char *n)
	{
		config_set_user(n);
	}
};

TEST(QuaydConfigLine, Comments)
{
	// A # outside quotes cuts the line and takes the newline with it, while one inside closed
	// quotes is kept. Leading blanks are dropped. If the quote is still open where the # stands,
	// the result is an empty line.
	struct {
		const char *line, *expected;
	} cases[] = {
		{"ROOTDIR=\"/var/ftp\" # the root\n", "ROOTDIR=\"/var/ftp\" "},
		{"MOTD_USER=\"/etc/motd#1\"\n", "MOTD_USER=\"/etc/motd#1\"\n"},
		{"  \tKEY=\"v\"\n", "KEY=\"v\"\n"},
		{"# all comment\n", ""},
		{"KEY=\"open # quote\n", ""},
		{"A=\"x\" B=\"#\" # c\n", "A=\"x\" B=\"#\" "},
	};
	for (auto &c : cases) {
		FILE *f = fmemopen(const_cast<char *>(c.line), strlen(c.line), "r");
		char *got = config_read_line(f);
		// A line that is only a comment gives an empty string, not null, so a caller can tell it
		// from a failed read.
		ASSERT_NE(got, nullptr) << c.line;
		EXPECT_STREQ(got, c.expected) << c.line;
		fclose(f);
	}
}

TEST_F(config_fixture, GlobalAndUserSections)
{
	// The section holds a repeated key and four malformed lines: a blank after the =, no quotes, a
	// blank before the = and a quote that is not closed.
	load("global {\n"
	     "  QUIT_MSG=\"Bye\"\n"
	     "  QUIT_MSG=\"second\"\n"
	     "  ROOTDIR=\"/var/ftp\" # comment\n"
	     "  BAD= \"x\"\n"
	     "  NOQUOTE=x\n"
	     "  SPACED =\"x\"\n"
	     "  OPEN=\"runs to the end\n"
	     "}\n"
	     "user alice {\n"
	     "  QUIT_MSG=\"See you\"\n"
	     "}\n"
	     "User bob {\n"
	     "  QUIT_MSG=\"never\"\n"
	     "}\n");
	// Of two lines with the same key the first wins. The next check shows that the case of the key
	// does not matter.
	EXPECT_STREQ(config_getoption("QUIT_MSG"), "Bye");
	EXPECT_STREQ(config_getoption("quit_msg"), "Bye");
	EXPECT_STREQ(config_getoption("ROOTDIR"), "/var/ftp");
	// An unusable line looks the same as a missing option: the lookup gives an empty string, not
	// null.
	EXPECT_STREQ(config_getoption("BAD"), "");
	EXPECT_STREQ(config_getoption("NOQUOTE"), "");
	EXPECT_STREQ(config_getoption("SPACED"), "");
	// Without a closing quote the value runs to the end of its line, and the newline is not part
	// of it.
	EXPECT_STREQ(config_getoption("OPEN"), "runs to the end");
	EXPECT_STREQ(config_getoption("MISSING"), "");
	// The user's own section comes before the global one, and a key it lacks, such as ROOTDIR,
	// falls back to global.
	as_user("alice");
	EXPECT_STREQ(config_getoption("QUIT_MSG"), "See you");
	EXPECT_STREQ(config_getoption("ROOTDIR"), "/var/ftp");
	// "User" with a capital does not open a user section, so bob gets the global value.
	as_user("bob");
	EXPECT_STREQ(config_getoption("QUIT_MSG"), "Bye");
}

TEST_F(config_fixture, DirectorySections)
{
	temp_dir t;
	ASSERT_EQ(mkdir((t / "upload").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((t / "upload/x").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((t / "uploads").c_str(), 0755), 0);
	// The temporary folder may be reached through a link: name it as
	// getcwd does.
	ASSERT_EQ(chdir(t.path().c_str()), 0);
	char real[4096];
	ASSERT_NE(getcwd(real, sizeof real), nullptr);
	std::string base = real;
	// The sections nest by path, not by braces: both stand side by side in global, and the one for
	// upload/x is the more specific.
	load("global{\n"
	     "  XFER_DELAY=\"1\"\n"
	     "  directory \"" + base + "/upload\" {\n"
	     "    XFER_DELAY=\"2\"\n"
	     "    UMASK=\"077\"\n"
	     "  }\n"
	     "  directory \"" + base + "/upload/x\" {\n"
	     "    XFER_DELAY=\"3\"\n"
	     "  }\n"
	     "}\n");
	// In /upload/x the delay comes from the deeper section and the umask from /upload. /uploads
	// begins with the same letters but is not below /upload, so it gets the global values.
	struct {
		const char *dir, *delay, *umask;
	} cases[] = {
		{"", "1", ""},
		{"/upload", "2", "077"},
		{"/upload/x", "3", "077"},
		{"/uploads", "1", ""},
	};
	for (auto &c : cases) {
		ASSERT_EQ(chdir((base + c.dir).c_str()), 0);
		EXPECT_STREQ(config_getoption("XFER_DELAY"), c.delay) << c.dir;
		EXPECT_STREQ(config_getoption("UMASK"), c.umask) << c.dir;
	}
}

TEST_F(config_fixture, UnclosedSectionEndsAtEndOfFile)
{
	load("global{\nA=\"1\"\n");
	EXPECT_STREQ(config_getoption("A"), "1");
}

TEST_F(config_fixture, OptionPredicates)
{
	// Unlike "User" above, "GLOBAL" in capitals does open its section.
	load("GLOBAL{\nDO_CHROOT=\"No\"\nALLOW_FXP=\"yes please\"\nMAX=\"12\"\nBADNUM=\"1x\"\n}\n");
	// option_is ignores case but wants the whole value, so "yes please" is not "yes".
	// option_begins accepts it as a prefix.
	EXPECT_TRUE(option_is("DO_CHROOT", "no"));
	EXPECT_FALSE(option_is("ALLOW_FXP", "yes"));
	EXPECT_TRUE(option_begins("ALLOW_FXP", "yes"));
	EXPECT_EQ(config_number("MAX", 5), 12);
	// "1x" is rejected as a whole, not read as 1, so the default of 5 is returned, as for a
	// missing key.
	EXPECT_EQ(config_number("BADNUM", 5), 5);
	EXPECT_EQ(config_number("NONE", 5), 5);
}

} // namespace
