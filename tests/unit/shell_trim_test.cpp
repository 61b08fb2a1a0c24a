// Prefix and suffix removal of ${v#p} ${v##p} ${v%p} ${v%%p}: each row
// gives what dash prints for the four forms of the same value and pattern.

#include "shell/msh.h"
#include "shell/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace msh;

// A backslash in the table quotes the next character, as the expanded
// pattern of a quoted word carries it.
std::string pattern_of(const char *text)
{
	std::string p;
	for (; *text; text++) {
		if (*text == '\\' && text[1]) {
			p += QUOTE_MARK;
			p += *++text;
		} else
			p += *text;
	}
	return p;
}

std::string trimmed(const char *value, const char *pattern, trim_kind kind)
{
	std::string v = value;
	std::string p = pattern_of(pattern);
	return trim_pattern(v.data(), p.c_str(), kind);
}

struct trim_case {
	const char *value;
	const char *pattern;
	const char *shortest_prefix;
	const char *longest_prefix;
	const char *shortest_suffix;
	const char *longest_suffix;
};

const trim_case cases[] = {
	{"abcabc", "a*c", "abc", "", "abc", ""},
	{"abcabc", "*c", "abc", "", "abcab", ""},
	{"abcabc", "b*", "abcabc", "abcabc", "abca", "a"},
	{"abcabc", "*", "abcabc", "", "abcabc", ""},
	{"abcabc", "", "abcabc", "abcabc", "abcabc", "abcabc"},
	{"abcabc", "?", "bcabc", "bcabc", "abcab", "abcab"},
	{"abcabc", "[ab]*", "bcabc", "", "abca", ""},
	{"abcabc", "x", "abcabc", "abcabc", "abcabc", "abcabc"},
	{"/usr/lib/libc.so.6", "*/", "usr/lib/libc.so.6", "libc.so.6", "/usr/lib/libc.so.6",
	 "/usr/lib/libc.so.6"},
	{"/usr/lib/libc.so.6", "*.", "so.6", "6", "/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
	{"file.tar.gz", ".*", "file.tar.gz", "file.tar.gz", "file.tar", "file"},
	{"file.tar.gz", "*.", "tar.gz", "gz", "file.tar.gz", "file.tar.gz"},
	{"", "*", "", "", "", ""},
	{"aaa", "a", "aa", "aa", "aa", "aa"},
	{"aaa", "a*", "aa", "", "aa", ""},
	{"a.b", "[!.]*", ".b", "", "a.", ""},
	{"xyz", "xyz", "", "", "", ""},
	{"a*b", "*\\*", "b", "b", "a*b", "a*b"},
	{"a*b", "\\**", "a*b", "a*b", "a", "a"},
};

TEST(ShellTrim, SameAsDash)
{
	for (const trim_case &c : cases) {
		EXPECT_EQ(trimmed(c.value, c.pattern, trim_kind::shortest_prefix), c.shortest_prefix)
			<< c.value << " # " << c.pattern;
		EXPECT_EQ(trimmed(c.value, c.pattern, trim_kind::longest_prefix), c.longest_prefix)
			<< c.value << " ## " << c.pattern;
		EXPECT_EQ(trimmed(c.value, c.pattern, trim_kind::shortest_suffix), c.shortest_suffix)
			<< c.value << " % " << c.pattern;
		EXPECT_EQ(trimmed(c.value, c.pattern, trim_kind::longest_suffix), c.longest_suffix)
			<< c.value << " %% " << c.pattern;
	}
}

// The value is cut only where a suffix is removed, and the prefix forms
// hand back a pointer into it.
TEST(ShellTrim, WorksInPlace)
{
	char v[] = "one.two.three";
	EXPECT_EQ(trim_pattern(v, "*.", trim_kind::shortest_prefix), v + 4);
	EXPECT_STREQ(v, "one.two.three");
	EXPECT_EQ(trim_pattern(v, ".*", trim_kind::longest_suffix), v);
	EXPECT_STREQ(v, "one");
}

} // namespace
