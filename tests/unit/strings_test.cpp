/*
 * Checks the small string helpers of the common library: bounded copies, trimming, a linked list,
 * formatted allocation, escape sequences and the display of control characters. The tests share no
 * data and mostly pin down edges such as null, empty input and a size that just fits. Strings the
 * helpers allocate are freed by the test.
 */
#include "common/libvk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Strings, XstrndupKeepsAtMostN)
{
	char *s = vk_xstrndup("abcdef", 3);
	EXPECT_STREQ(s, "abc");
	free(s);
	s = vk_xstrndup("ab", 5);
	EXPECT_STREQ(s, "ab");
	free(s);
}

TEST(Strings, XstrndupOfNullIsAProgrammingError)
{
	vk_applet_name = "t";
	// The call ends the process, so it runs in a death test's child; the name set above is the
	// prefix of the expected message.
	EXPECT_EXIT(vk_xstrndup(nullptr, 1), ::testing::ExitedWithCode(1), "^t: vk_xstrndup bug\n$");
}

TEST(Strings, SafeStrncpy)
{
	char buf[8];
	memset(buf, 'z', sizeof buf);
	// The size includes the terminator: 1 leaves room for an empty string, 8 for seven characters.
	EXPECT_EQ(safe_strncpy(buf, "abc", 1), buf);
	EXPECT_STREQ(buf, "");
	safe_strncpy(buf, "abcdefghij", sizeof buf);
	EXPECT_STREQ(buf, "abcdefg");
	safe_strncpy(buf, "ab", sizeof buf);
	EXPECT_STREQ(buf, "ab");
}

// Size 0 has no room even for the terminator: nothing may be written.
TEST(Strings, SafeStrncpySizeZeroWritesNothing)
{
	char guard[3] = {'g', 'h', 'i'};
	safe_strncpy(guard + 1, "abc", 0);
	EXPECT_EQ(std::string(guard, 3), "ghi");
}

TEST(Strings, LastCharIs)
{
	const char *s = "abc/";
	EXPECT_EQ(last_char_is(s, '/'), s + 3);
	EXPECT_EQ(last_char_is("a/bc", '/'), nullptr);
	EXPECT_EQ(last_char_is("", '/'), nullptr);
	EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);
}

TEST(Strings, ChompRemovesOneNewline)
{
	char a[] = "line\n\n";
	chomp(a);
	EXPECT_STREQ(a, "line\n");
	char b[] = "none";
	chomp(b);
	EXPECT_STREQ(b, "none");
}

TEST(Strings, SkipWhitespace)
{
	EXPECT_STREQ(vk_skip_whitespace(" \t\n x y"), "x y");
	EXPECT_STREQ(vk_skip_whitespace(""), "");
}

TEST(Strings, ListHoldsItemsInReverseOrder)
{
	char a[] = "a", b[] = "b";
	llist_t *l = llist_add_to(nullptr, a);
	l = llist_add_to(l, b);
	ASSERT_NE(l, nullptr);
	EXPECT_STREQ(l->data, "b");
	EXPECT_STREQ(l->link->data, "a");
	EXPECT_EQ(l->link->link, nullptr);
	// Only the nodes are freed, since the data are local arrays. The second node goes first, while
	// l can still be read to find it.
	free(l->link);
	free(l);
}

TEST(Strings, Xasprintf)
{
	char *s = vk_xasprintf("%s-%d", "x", 7);
	EXPECT_STREQ(s, "x-7");
	free(s);
}

struct escape_case {
	const char *in;
	int value;
	int used;
};

TEST(Strings, EscapeSequences)
{
	// The input is what follows the backslash, and used is how far the pointer moves. At most
	// three octal digits are taken, and only while the value fits a byte: 400 would be 256, so 40
	// is read, giving 32. An unknown sequence gives the backslash itself and uses nothing.
	const escape_case cases[] = {
		{"101", 'A', 3},   {"1011", 'A', 3}, {"x41", 'A', 3}, {"x4", 4, 2},
		{"xZ", '\\', 0},   {"400", 32, 2},   {"q", '\\', 0},  {"", '\\', 0},
		{"7", 7, 1},       {"377", 255, 3},  {"xff", 255, 3}, {"xFg", 15, 2},
		{"a", '\a', 1},    {"b", '\b', 1},   {"f", '\f', 1},  {"n", '\n', 1},
		{"r", '\r', 1},    {"t", '\t', 1},   {"v", '\v', 1},  {"\\", '\\', 1},
		{"8", '\\', 0},    {"x", '\\', 0},
	};
	for (const auto &c : cases) {
		const char *p = c.in;
		char v = vk_process_escape_sequence(&p);
		// Where char is signed, 377 would compare as -1 without the cast.
		EXPECT_EQ((unsigned char)v, c.value) << c.in;
		EXPECT_EQ(p - c.in, c.used) << c.in;
	}
}

TEST(Strings, VisibleShowsControlCharacters)
{
	struct {
		const char *in;
		size_t size;
		const char *out;
	} cases[] = {
		{"plain text", 64, "plain text"},
		{"a\x1b[2Jb", 64, "a^[[2Jb"},
		{"\x01\t\r\n\x7f", 64, "^A^I^M^J^?"},
		{"caf\xc3\xa9", 64, "caf\xc3\xa9"},
		// Cut before a rendering that does not fit whole.
		{"ab\x01", 4, "ab"},
		{"ab\x01", 5, "ab^A"},
		{"abc", 1, ""},
	};
	for (const auto &c : cases) {
		char buf[64];
		EXPECT_STREQ(vk_visible(buf, c.size, c.in), c.out) << c.in;
	}
}

} // namespace
