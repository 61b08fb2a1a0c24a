/*
 * Checks conversion of command-line numbers in two families. The vk_xget functions return the
 * value or end the process with status 1 and a usage text, so rejected input runs under
 * EXPECT_EXIT. The safe_ functions return 0 or 1 and store the number through a pointer. The
 * fixture selects the sleep applet first, because the usage text names the current applet.
 */
#include "core/applets.h"
#include "common/libvk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace {

struct NumbersTest : ::testing::Test {
	void SetUp() override { select_applet(find_applet_by_name("sleep")); }
};

// Each suffix multiplies the number before it, and the row with the empty suffix closes the table.
constexpr suffix_mult sleep_units[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0}};

TEST_F(NumbersTest, BoundedAcceptsInRange)
{
	EXPECT_EQ(vk_xgetularg10_bnd("0", 0, 255), 0UL);
	EXPECT_EQ(vk_xgetularg10_bnd("255", 0, 255), 255UL);
	EXPECT_EQ(vk_xgetularg_bnd("ff", 16, 0, 255), 255UL);
	EXPECT_EQ(vk_xgetularg10("4294967295"), 4294967295UL);
}

TEST_F(NumbersTest, BoundedRejectsWithUsage)
{
	// Apart from 256, which is out of range, these fail on form: a leading blank, a sign, trailing
	// text, or no digits.
	for (const char *bad : {"256", " 1", "-5", "5x", "", "+"}) {
		EXPECT_EXIT(vk_xgetularg10_bnd(bad, 0, 255), ::testing::ExitedWithCode(1),
		            "Usage: sleep ")
			<< '"' << bad << '"';
	}
}

// "2d" gives 2 * 86400 = 172800, and a number without a suffix is taken as it is. The suffix must
// match a row exactly, including case, and needs digits before it.
TEST_F(NumbersTest, Suffixes)
{
	EXPECT_EQ(vk_xgetularg_bnd_sfx("1m", 10, 0, ULONG_MAX, sleep_units), 60UL);
	EXPECT_EQ(vk_xgetularg_bnd_sfx("2d", 10, 0, ULONG_MAX, sleep_units), 172800UL);
	EXPECT_EQ(vk_xgetularg_bnd_sfx("30", 10, 0, ULONG_MAX, sleep_units), 30UL);
	for (const char *bad : {"1ms", "5S", "m", "1 s"})
		EXPECT_EXIT(vk_xgetularg_bnd_sfx(bad, 10, 0, ULONG_MAX, sleep_units),
		            ::testing::ExitedWithCode(1), "Usage: sleep ")
			<< bad;
}

TEST_F(NumbersTest, SuffixOverflowIsRefused)
{
	char big[32];
	// One more than ULONG_MAX / 86400 is the smallest count of days whose product no longer fits.
	// The number itself still parses, so only the multiplication can fail.
	snprintf(big, sizeof big, "%lud", ULONG_MAX / 86400 + 1);
	EXPECT_EXIT(vk_xgetularg_bnd_sfx(big, 10, 0, ULONG_MAX, sleep_units),
	            ::testing::ExitedWithCode(1), "Usage: sleep ");
}

TEST_F(NumbersTest, SignedBounded)
{
	EXPECT_EQ(vk_xgetlarg("-5", 10, -10, 10), -5L);
	EXPECT_EQ(vk_xgetlarg("0x10", 16, 0, 100), 16L);
	for (const char *bad : {" 1", "11", "-11", "1y", ""})
		EXPECT_EXIT(vk_xgetlarg(bad, 10, -10, 10), ::testing::ExitedWithCode(1), "Usage: sleep ")
			<< bad;
}

TEST_F(NumbersTest, SafeStrtol)
{
	struct {
		const char *in;
		int result;
		long value;
	} cases[] = {
		{"0x10", 0, 16}, {"010", 0, 8}, {"-7", 0, -7}, {"12a", 1, 12},
		{"", 1, 0},      {"a", 1, 0},   {"12 ", 1, 12},
	};
	for (auto &c : cases) {
		// The starting -99 shows that a value is stored even on failure: "12a" returns 1 yet
		// leaves 12, and "" leaves 0.
		long v = -99;
		EXPECT_EQ(safe_strtol(c.in, &v), c.result) << c.in;
		EXPECT_EQ(v, c.value) << c.in;
	}
	long v;
	// errno is cleared first so that ERANGE can only come from this call.
	errno = 0;
	EXPECT_EQ(safe_strtol("99999999999999999999999", &v), 1);
	EXPECT_EQ(errno, ERANGE);
}

TEST_F(NumbersTest, SafeStrtoulAndStrtoi)
{
	unsigned long u;
	EXPECT_EQ(safe_strtoul("0xff", &u), 0);
	EXPECT_EQ(u, 255UL);
	EXPECT_EQ(safe_strtoul("1k", &u), 1);
	int i;
	EXPECT_EQ(safe_strtoi("-12", &i), 0);
	EXPECT_EQ(i, -12);
	EXPECT_EQ(safe_strtoi("x", &i), 1);
}

// On a 64-bit host a long holds values an int cannot: refuse them rather
// than keep the low bits.
TEST_F(NumbersTest, SafeStrtoiRefusesValuesOutsideInt)
{
	int i;
	EXPECT_EQ(safe_strtoi("2147483647", &i), 0);
	EXPECT_EQ(i, INT_MAX);
	EXPECT_EQ(safe_strtoi("2147483648", &i), 1);
	EXPECT_EQ(safe_strtoi("-2147483649", &i), 1);
}

} // namespace
