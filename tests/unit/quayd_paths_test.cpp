// The textual path mapping of quayd: it never climbs above "/".

#include "ftpd/quayd.h"

#include <gtest/gtest.h>

namespace {

TEST(QuaydMapPath, Table)
{
	// An absolute text replaces cwd, and a relative one is added to it. A ".." at the root is
	// dropped: "/" with "a/../../b" gives "/b". A trailing slash survives in "a/", and an empty
	// text also yields one.
	struct {
		const char *cwd, *text, *expected;
	} cases[] = {
		{"/pub", "../etc/./x", "/etc/x"},
		{"/pub", "/..", "/"},
		{"/pub", "a/", "/pub/a/"},
		{"/pub", "", "/pub/"},
		{"/", "..", "/"},
		{"/", "../../../etc/passwd", "/etc/passwd"},
		{"/a/b", "..", "/a"},
		{"/a", "..", "/"},
		{"/a/b", "../..", "/"},
		{"/a/b", "../../..", "/"},
		{"/a", "b//c", "/a/b/c"},
		{"/a", "/x/../../y", "/y"},
		{"/a", ".", "/a"},
		{"/a", "...", "/a/..."},
		{"/a", "//", "/"},
		{"/pub/a/", "..", "/pub"},
		{"/", "a/../../b", "/b"},
	};
	for (auto &c : cases)
		EXPECT_EQ(quayd_mappath(c.cwd, c.text), c.expected) << c.cwd << " + " << c.text;
}

TEST(QuaydMapPath, NeverLeavesTheRoot)
{
	// Fifty steps up from a depth of three: the surplus must vanish, and a name after it lands
	// directly below the root.
	std::string deep = "/";
	for (int i = 0; i < 50; i++)
		deep += "../";
	EXPECT_EQ(quayd_mappath("/a/b/c", deep.c_str()), "/");
	EXPECT_EQ(quayd_mappath("/a/b/c", (deep + "x").c_str()), "/x");
}

TEST(QuaydRootDir, Expansion)
{
	char out[256];
	ASSERT_TRUE(expand_rootdir("%h", "alice", "/home/alice", out, sizeof out));
	EXPECT_STREQ(out, "/home/alice");
	// %u and %h are replaced, and a lone % at the end stays. The double slash is kept, as the home
	// directory brings its own.
	ASSERT_TRUE(expand_rootdir("/srv/%u/%h%", "bo", "/h", out, sizeof out));
	EXPECT_STREQ(out, "/srv/bo//h%");
	// Two copies of 250 characters cannot fit in 256 bytes. The call must fail rather than give a
	// shortened root.
	std::string home(250, 'h');
	EXPECT_FALSE(expand_rootdir("/%h/%h", "x", home.c_str(), out, sizeof out));
}

} // namespace
