// The date text parser: which fields each form fills, what stays from the
// base time, and the numbers too large for a field.

#include "files/date.h"

#include <gtest/gtest.h>

#include <string>

#include <climits>
#include <ctime>

namespace {

struct fields {
	int year, mon, mday, hour, min, sec;
};

// 2011-06-18 03:35:10 as a struct tm counts it.
constexpr fields base_fields = {111, 5, 18, 3, 35, 10};

struct tm make_tm(const fields &f)
{
	struct tm t = {};
	t.tm_year = f.year;
	t.tm_mon = f.mon;
	t.tm_mday = f.mday;
	t.tm_hour = f.hour;
	t.tm_min = f.min;
	t.tm_sec = f.sec;
	t.tm_wday = 6;
	t.tm_yday = 168;
	return t;
}

struct parse_case {
	const char *text;
	fields base;
	fields expected;
};

const parse_case parse_cases[] = {
	// Hours, minutes and seconds start at 0; the rest stays from the base.
	{"12:30", base_fields, {111, 5, 18, 12, 30, 0}},
	{"12:30:45", base_fields, {111, 5, 18, 12, 30, 45}},
	{"7.4-1:02", base_fields, {111, 6, 4, 1, 2, 0}},
	{"7.4-1:02:03", base_fields, {111, 6, 4, 1, 2, 3}},
	{"2040.1.1-0:0", base_fields, {140, 0, 1, 0, 0, 0}},
	{"2040.1.1-0:0:59", base_fields, {140, 0, 1, 0, 0, 59}},
	// Year-based colon forms always count from 1900.
	{"11.06.18-03:35", base_fields, {-1889, 5, 18, 3, 35, 0}},
	{"07040102", base_fields, {111, 6, 4, 1, 2, 0}},
	{"070401022040", base_fields, {140, 6, 4, 1, 2, 0}},
	{"0704010299", base_fields, {99, 6, 4, 1, 2, 0}},
	{"070401021899", base_fields, {1899, 6, 4, 1, 2, 0}},
	{"07040102.33", base_fields, {111, 6, 4, 1, 2, 33}},
	{"07040102.3x", base_fields, {111, 6, 4, 1, 2, 3}},
	{"07040102.333", base_fields, {111, 6, 4, 1, 2, 33}},
	// Four fields keep the base's year even when it is past 3799.
	{"07040102", {2000, 5, 18, 3, 35, 10}, {2000, 6, 4, 1, 2, 0}},
	// Numbers as scanf reads them: blanks first, a sign within the width.
	{"\t7 4 1 2", base_fields, {111, 6, 4, 1, 2, 0}},
	{"+6+8+3+5", base_fields, {111, 5, 8, 3, 5, 0}},
	{"-1-2-3-4", base_fields, {111, -2, -2, -3, -4, 0}},
	{"12:30junk", base_fields, {111, 5, 18, 12, 30, 0}},
	{" 12: 30", base_fields, {111, 5, 18, 12, 30, 0}},
	// The limits of an int.
	{"-2147483648:2147483647", base_fields, {111, 5, 18, INT_MIN, INT_MAX, 0}},
	{"2147483647.1-0:0", base_fields, {111, INT_MAX - 1, 1, 0, 0, 0}},
	{"-2147481748.1.1-0:0", base_fields, {INT_MIN, 0, 1, 0, 0, 0}},
	{"06180335002147483647", base_fields, {INT_MAX - 1900, 5, 18, 3, 35, 0}},
};

class DateParse : public testing::TestWithParam<parse_case> {};

TEST_P(DateParse, FillsTheFields)
{
	const parse_case &c = GetParam();
	struct tm t = make_tm(c.base);
	ASSERT_TRUE(date_parse(c.text, &t)) << c.text;
	EXPECT_EQ(t.tm_year, c.expected.year);
	EXPECT_EQ(t.tm_mon, c.expected.mon);
	EXPECT_EQ(t.tm_mday, c.expected.mday);
	EXPECT_EQ(t.tm_hour, c.expected.hour);
	EXPECT_EQ(t.tm_min, c.expected.min);
	EXPECT_EQ(t.tm_sec, c.expected.sec);
}

INSTANTIATE_TEST_SUITE_P(Cases, DateParse, testing::ValuesIn(parse_cases),
                         [](const testing::TestParamInfo<parse_case> &info) {
	                         return "case" + std::to_string(info.index);
                         });

const char *const refused_texts[] = {
	"", "0618", "061", "x", "06180335.", "06180335.x", "1:x", ":", "2011.06.18-03",
	"2011-06-18 03:35", "12 :30",
	// Too large for an int, or for a field once the month or year is shifted.
	"2147483648:0", "-2147483649:0", "99999999999:00", "0618033599999999999",
	"-2147483648.1-0:0", "-2147481749.1.1-0:0", "2011.06.18-03:35:4294967296",
};

TEST(DateParseRefused, Refuses)
{
	for (const char *text : refused_texts) {
		struct tm t = make_tm(base_fields);
		EXPECT_FALSE(date_parse(text, &t)) << '"' << text << '"';
	}
}

struct range_case {
	fields f;
	bool valid;
};

// The edges of each field; the day of the month by month and leap year.
const range_case range_cases[] = {
	{{111, 5, 18, 0, 0, 0}, true},    {{111, 5, 18, 23, 59, 59}, true},
	{{111, 5, 18, 24, 0, 0}, false},  {{111, 5, 18, -1, 0, 0}, false},
	{{111, 5, 18, 12, 60, 0}, false}, {{111, 5, 18, 12, -1, 0}, false},
	{{111, 5, 18, 12, 0, 60}, false}, {{111, 5, 18, 12, 0, -1}, false},
	{{111, 0, 31, 0, 0, 0}, true},    {{111, 11, 31, 0, 0, 0}, true},
	{{111, 12, 1, 0, 0, 0}, false},   {{111, -1, 1, 0, 0, 0}, false},
	{{111, 5, 0, 0, 0, 0}, false},    {{111, 5, 31, 0, 0, 0}, false},
	{{111, 1, 28, 0, 0, 0}, true},    {{111, 1, 29, 0, 0, 0}, false},
	{{112, 1, 29, 0, 0, 0}, true},    {{100, 1, 29, 0, 0, 0}, true},
	{{0, 1, 29, 0, 0, 0}, false},     {{200, 1, 29, 0, 0, 0}, false},
	{{INT_MAX, 1, 28, 0, 0, 0}, true}, {{INT_MIN, 1, 28, 0, 0, 0}, true},
};

TEST(DateFieldsValid, EdgesOfEachField)
{
	for (const range_case &c : range_cases) {
		struct tm t = make_tm(c.f);
		EXPECT_EQ(date_fields_valid(t), c.valid)
		    << c.f.year << ' ' << c.f.mon << ' ' << c.f.mday << ' ' << c.f.hour << ':'
		    << c.f.min << ':' << c.f.sec;
	}
}

} // namespace
