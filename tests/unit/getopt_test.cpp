/*
 * Runs vk_getopt_ulflags on small command lines and checks the flag word, the stored arguments and
 * the operand index. An option's bit is its position in the option string, counted from 0, and
 * arguments go to the trailing pointers in the order of the letters that take one. Rules between
 * options and the long-option table come in through globals, which the fixture resets around each
 * test. The scanner's position, optind, is global too: build an args, scan it and read optind
 * before building the next.
 */
#include "capture.h"
#include "core/applets.h"
#include "common/libvk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds a writable argv for one call and resets the option scanner.
struct args {
	// ptrs points into the strings held here, so words must not change once the constructor has
	// filled ptrs.
	std::vector<std::string> words;
	std::vector<char *> ptrs;
	explicit args(std::initializer_list<const char *> w) : words(w.begin(), w.end())
	{
		for (auto &s : words)
			ptrs.push_back(s.data());
		ptrs.push_back(nullptr);
		// Zero, rather than 1, makes glibc's getopt start afresh and forget a half-read group of
		// letters from an earlier scan.
		optind = 0;
	}
	int argc() const { return int(ptrs.size()) - 1; }
	char **argv() { return ptrs.data(); }
};

struct GetoptTest : ::testing::Test {
	void SetUp() override
	{
		vk_opt_complementaly = nullptr;
		select_applet(find_applet_by_name("cat"));
		vk_applet_name = "cat";
	}
	void TearDown() override
	{
		vk_opt_complementaly = nullptr;
		// Static because the global keeps pointing at this empty table after TearDown returns.
		static const struct option none[] = {{nullptr, 0, nullptr, 0}};
		vk_applet_long_options = none;
	}
};

TEST_F(GetoptTest, BitsFollowLetterOrder)
{
	// In "pdRfiar" p is bit 0, a is bit 5 and r is bit 6, so -a -r gives 0x20 + 0x40 = 0x60. After
	// "--" the word -p is an operand and sets nothing.
	struct {
		std::initializer_list<const char *> argv;
		unsigned long flags;
	} cases[] = {
		{{"cp", "-a", "-r", "x", "y"}, 0x60},
		{{"cp", "-pd"}, 0x3},
		{{"cp"}, 0x0},
		{{"cp", "--", "-p"}, 0x0},
	};
	for (auto &c : cases) {
		args a(c.argv);
		EXPECT_EQ(vk_getopt_ulflags(a.argc(), a.argv(), "pdRfiar"), c.flags);
	}
}

TEST_F(GetoptTest, LaterOfTwoCancellingOptionsWins)
{
	// Each letter clears the one after its minus sign: with f as bit 0 and i as bit 1, -f -i ends
	// as 0x2 and -i -f as 0x1.
	vk_opt_complementaly = "f-i:i-f";
	args fi{"rm", "-f", "-i"};
	EXPECT_EQ(vk_getopt_ulflags(fi.argc(), fi.argv(), "fiRr"), 0x2UL);
	args if_{"rm", "-i", "-f"};
	EXPECT_EQ(vk_getopt_ulflags(if_.argc(), if_.argv(), "fiRr"), 0x1UL);
}

TEST_F(GetoptTest, IncompatibleAndRepeatedOptionsSetBit31)
{
	// Listing a letter in its own rule is what makes a repeated -d count as a conflict.
	vk_opt_complementaly = "d~ds:s~ds";
	struct {
		std::initializer_list<const char *> argv;
		bool broken;
	} cases[] = {
		{{"date", "-d", "X", "-s", "Y"}, true},
		{{"date", "-d", "X", "-d", "Y"}, true},
		{{"date", "-s", "X", "-d", "Y"}, true},
		{{"date", "-d", "X"}, false},
		{{"date", "-u", "-d", "X"}, false},
	};
	for (auto &c : cases) {
		args a(c.argv);
		char *str = nullptr, *ref = nullptr, *iso = nullptr;
		// Both s and d store into str, so after a conflict it holds the argument given last.
		unsigned long f = vk_getopt_ulflags(a.argc(), a.argv(), "Rs:ud:r:I::", &str, &str, &ref, &iso);
		EXPECT_EQ((f & VK_OPT_INCOMPATIBLE) != 0, c.broken) << std::hex << f;
		EXPECT_STREQ(str, c.broken ? "Y" : "X");
	}
}

TEST_F(GetoptTest, AlsoSetRule)
{
	// Giving a also sets d, p and R: 0x20 + 0x2 + 0x1 + 0x4 = 0x27.
	vk_opt_complementaly = "adpR";
	args a{"cp", "-a"};
	EXPECT_EQ(vk_getopt_ulflags(a.argc(), a.argv(), "pdRfiar"), 0x27UL);
}

TEST_F(GetoptTest, RuleForUnknownLetterChangesNothing)
{
	// z is not in the option string, so neither the rule for z nor the one that would set it may
	// affect the result.
	vk_opt_complementaly = "zp:pz";
	args a{"cp", "-p"};
	EXPECT_EQ(vk_getopt_ulflags(a.argc(), a.argv(), "pd"), 0x1UL);
}

TEST_F(GetoptTest, ListCollectsArgumentsInReverse)
{
	vk_opt_complementaly = "e*";
	args a{"x", "-e", "one", "-v", "-e", "two"};
	llist_t *list = nullptr;
	unsigned long f = vk_getopt_ulflags(a.argc(), a.argv(), "e:v", &list);
	EXPECT_EQ(f, 0x3UL);
	ASSERT_NE(list, nullptr);
	EXPECT_STREQ(list->data, "two");
	ASSERT_NE(list->link, nullptr);
	EXPECT_STREQ(list->link->data, "one");
	EXPECT_EQ(list->link->link, nullptr);
	// Just the two nodes are freed, the second one first because it is reached through the head.
	free(list->link);
	free(list);
}

TEST_F(GetoptTest, OptionalArgumentAndOperandIndex)
{
	// Starts as a non-null marker, so the null found below proves that the call stored it.
	char *iso = reinterpret_cast<char *>(1);
	// An optional argument counts only when attached to its letter, so x stays an operand at index
	// 2.
	args bare{"date", "-I", "x"};
	EXPECT_EQ(vk_getopt_ulflags(bare.argc(), bare.argv(), "uI::", &iso), 0x2UL);
	EXPECT_EQ(iso, nullptr);
	EXPECT_EQ(optind, 2);
	args attached{"date", "-Ih"};
	vk_getopt_ulflags(attached.argc(), attached.argv(), "uI::", &iso);
	EXPECT_STREQ(iso, "h");
}

TEST_F(GetoptTest, PlusStopsAtFirstOperandButIsNoLetter)
{
	// The leading plus takes no bit, leaving a as bit 0; scanning stops at op, so -b is never
	// seen.
	args a{"x", "-a", "op", "-b"};
	EXPECT_EQ(vk_getopt_ulflags(a.argc(), a.argv(), "+ab"), 0x1UL);
	EXPECT_EQ(optind, 2);
}

TEST_F(GetoptTest, LongOptions)
{
	// The last member ties a long name to its short letter, and so to the same bit and argument
	// pointer.
	static const struct option mkdir_long[] = {
		{"mode", required_argument, nullptr, 'm'},
		{"parents", no_argument, nullptr, 'p'},
		{nullptr, 0, nullptr, 0},
	};
	vk_applet_long_options = mkdir_long;
	char *mode_long = nullptr, *mode_short = nullptr;
	args l{"mkdir", "--parents", "--mode=700", "d"};
	unsigned long fl = vk_getopt_ulflags(l.argc(), l.argv(), "m:p", &mode_long);
	// Saved now because building the next args sets optind back to 0.
	int ind_long = optind;
	args s{"mkdir", "-p", "-m", "700", "d"};
	unsigned long fs = vk_getopt_ulflags(s.argc(), s.argv(), "m:p", &mode_short);
	EXPECT_EQ(fl, fs);
	EXPECT_EQ(fl, 0x3UL);
	EXPECT_STREQ(mode_long, "700");
	EXPECT_STREQ(mode_short, "700");
	EXPECT_STREQ(l.argv()[ind_long], "d");
	EXPECT_STREQ(s.argv()[optind], "d");
}

// The diagnostic is the C library's own, worded by each library its way.
std::string libc_unknown_option_text(args &a, const char *options)
{
	// Scans the same words with plain getopt to learn the wording to expect, then rewinds optind
	// so the caller can scan them again.
	auto c = capture([&] {
		optind = 0;
		opterr = 1;
		getopt(a.argc(), a.argv(), options);
	});
	optind = 0;
	return c.err;
}

TEST_F(GetoptTest, UnknownOptionPrintsDiagnosticThenUsage)
{
	args a{"cat", "-z"};
	std::string text = libc_unknown_option_text(a, "u");
	ASSERT_NE(text.find("z"), std::string::npos) << text;
	EXPECT_EXIT(vk_getopt_ulflags(a.argc(), a.argv(), "u"), ::testing::ExitedWithCode(1),
	            "^" + text + ".*\n\nUsage: cat \\[-u\\] \\[FILE\\]...");
}

TEST_F(GetoptTest, MissingArgumentEndsInUsage)
{
	char *m;
	args a{"mkdir", "-m"};
	EXPECT_EXIT(vk_getopt_ulflags(a.argc(), a.argv(), "m:p", &m), ::testing::ExitedWithCode(1),
	            "requires an argument");
}

TEST_F(GetoptTest, AtMostThirtyTwoLetters)
{
	args a{"x", "-Z"};
	// 33 letters: the last one has no record, so it is an unknown option.
	EXPECT_EXIT(vk_getopt_ulflags(a.argc(), a.argv(), "abcdefghijklmnopqrstuvwxyzABCDEFZ"),
	            ::testing::ExitedWithCode(1), "Usage: cat");
	// F is the 32nd letter, the last that fits, and lands on bit 31.
	args b{"x", "-F"};
	EXPECT_EQ(vk_getopt_ulflags(b.argc(), b.argv(), "abcdefghijklmnopqrstuvwxyzABCDEFZ"),
	          0x80000000UL);
}

} // namespace
