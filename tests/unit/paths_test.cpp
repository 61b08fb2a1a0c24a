/*
 * Checks joining, splitting and simplifying of paths, reading of links, the directory test and the
 * text form of modes. Most cases are tables of input and expected text. Functions that return
 * allocated strings are wrapped in take, which copies and frees the result. Two tests touch
 * process or disk state, the current directory and a temporary folder, and put it back at the end.
 */
#include "common/fs.h"
#include "common/libvk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Takes ownership of s. A null becomes "(null)", so a failed call shows up as a text mismatch
// instead of a crash.
std::string take(char *s)
{
	std::string r = s ? s : "(null)";
	free(s);
	return r;
}

// Exactly one slash ends up between the parts, whatever they bring: "a/" and "//b" give "a/b". A
// null or empty path counts as the root, and an empty name leaves the trailing slash.
TEST(Paths, ConcatPathFile)
{
	struct {
		const char *path, *name, *expected;
	} cases[] = {
		{"a", "b", "a/b"},     {"a/", "b", "a/b"},   {"a", "/b", "a/b"},
		{"a/", "//b", "a/b"},  {"", "b", "/b"},      {nullptr, "b", "/b"},
		{"/", "b", "/b"},      {"a", "", "a/"},
	};
	for (auto &c : cases)
		EXPECT_EQ(take(concat_path_file(c.path, c.name)), c.expected)
			<< (c.path ? c.path : "(null)") << " + " << c.name;
}

// Only the exact names "." and ".." give null; longer names that begin with dots are ordinary.
TEST(Paths, ConcatSubpathFileSkipsDots)
{
	EXPECT_EQ(concat_subpath_file("d", "."), nullptr);
	EXPECT_EQ(concat_subpath_file("d", ".."), nullptr);
	EXPECT_EQ(take(concat_subpath_file("d", "...")), "d/...");
	EXPECT_EQ(take(concat_subpath_file("d", ".x")), "d/.x");
}

// The function cuts trailing slashes from the caller's buffer in place, so both the result and
// what is left are checked. "a/b//" returns "b" and leaves "a/b"; a path of slashes only shrinks
// to "/".
TEST(Paths, LastPathComponent)
{
	struct {
		const char *in, *last, *left;
	} cases[] = {
		{"a/b//", "b", "a/b"}, {"///", "/", "/"}, {"", "", ""},
		{"abc", "abc", "abc"}, {"/abc", "abc", "/abc"}, {"/", "/", "/"},
		{"a/", "a", "a"},
	};
	for (auto &c : cases) {
		// A writable copy is needed because the table holds string literals.
		std::string buf = c.in;
		char *last = vk_get_last_path_component(buf.data());
		EXPECT_STREQ(last, c.last) << c.in;
		EXPECT_STREQ(buf.c_str(), c.left) << c.in;
	}
}

// A ".." at the root stays there, so "/a/../../b" is "/b". Only whole components count: "..." and
// "..b" are names.
TEST(Paths, SimplifyAbsolute)
{
	struct {
		const char *in, *expected;
	} cases[] = {
		{"/a/./b/../c//", "/a/c"}, {"/..", "/"}, {"/", "/"}, {"//", "/"},
		{"/a/../../b", "/b"},      {"/a/b/..", "/a"}, {"/.../.", "/..."},
		{"/a//b///c/", "/a/b/c"},  {"/a/..b/..", "/a"},
	};
	for (auto &c : cases)
		EXPECT_EQ(take(vk_simplify_path(c.in)), c.expected) << c.in;
}

TEST(Paths, SimplifyRelativeJoinsTheCurrentDirectory)
{
	// Saved so that later tests do not run in /usr.
	char *cwd = xgetcwd(nullptr);
	ASSERT_NE(cwd, nullptr);
	ASSERT_EQ(chdir("/usr"), 0);
	EXPECT_EQ(take(vk_simplify_path("bin/../lib")), "/usr/lib");
	EXPECT_EQ(take(vk_simplify_path("..")), "/");
	EXPECT_EQ(take(vk_simplify_path(".")), "/usr");
	ASSERT_EQ(chdir(cwd), 0);
	free(cwd);
}

TEST(Paths, Readlink)
{
	char dir[] = "/tmp/vkpathsXXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string link = std::string(dir) + "/l";
	std::string target(200, 't');
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	EXPECT_EQ(take(xreadlink(link.c_str())), target);
	unlink(link.c_str());
	std::string exact(80, 'e');
	ASSERT_EQ(symlink(exact.c_str(), link.c_str()), 0);
	EXPECT_EQ(take(xreadlink(link.c_str())), exact);
	// The link has to go before rmdir, which removes only empty folders.
	unlink(link.c_str());
	rmdir(dir);
	vk_applet_name = "ls";
	testing::internal::CaptureStderr();
	EXPECT_EQ(xreadlink("/nonexistent"), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "ls: /nonexistent: No such file or directory\n");
}

TEST(Paths, IsDirectory)
{
	struct stat st;
	EXPECT_TRUE(is_directory("/", 0, &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// The stat buffer may be null when the caller needs only the answer.
	EXPECT_FALSE(is_directory("/dev/null", 1, nullptr));
	EXPECT_FALSE(is_directory("/nonexistent", 1, nullptr));
}

// A set-id or sticky bit takes the place of the execute letter: lower case when execute is set
// too, upper case when not. So 0102654 shows "r-s" for the group and 0102644 shows "r-S". An
// unknown type prints as '?'.
TEST(Paths, ModeString)
{
	struct {
		mode_t mode;
		const char *text;
	} cases[] = {
		{0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"}, {041644, "drw-r--r-T"},
		{040755, "drwxr-xr-x"},  {0120777, "lrwxrwxrwx"}, {020620, "crw--w----"},
		{060660, "brw-rw----"},  {010644, "prw-r--r--"}, {0140755, "srwxr-xr-x"},
		{0102644, "-rw-r-Sr--"}, {0102654, "-rw-r-sr--"}, {0100000, "----------"},
		{0170644, "?rw-r--r--"}, {0104644, "-rwSr--r--"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(vk_mode_string(c.mode), c.text) << std::oct << c.mode;
}

} // namespace
