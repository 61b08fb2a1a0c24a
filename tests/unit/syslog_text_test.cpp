// Splitting, rendering and the name tables of received syslog messages,
// and the stored record.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "logging/logstore.h"
#include "logging/syslog_text.h"

namespace {

// Gathers the (priority, text) pairs the splitter reports. The callback captures nothing, so it
// can be passed as a plain function, and the vector reaches it through the context pointer.
std::vector<std::pair<int, std::string>> split(const std::string &d)
{
	std::vector<std::pair<int, std::string>> out;
	vk_syslog_split(d.data(), d.size(), [](int p, const char *t, void *c) {
		static_cast<std::vector<std::pair<int, std::string>> *>(c)->emplace_back(p, t);
	}, &out);
	return out;
}

using msgs = std::vector<std::pair<int, std::string>>;

}  // namespace

TEST(syslog_text, split_and_render)
{
	struct {
		std::string in;
		msgs out;
	} cases[] = {
		{std::string("<14>hello\0<11>world", 19), {{14, "hello"}, {11, "world"}}},
		{"plain", {{13, "plain"}}},
		{"<2000>x", {{13, "x"}}},
		{"<x>y", {{0, ">y"}}},
		{"a<5>b<6>c", {{5, "ab<6>c"}}},
		{"tab\there\nnl", {{13, "tab^Ihere nl"}}},
		{"\x7f\xc3\xa9", {{13, "\x7f\xc3\xa9"}}},
		{"<99999999999999999999>z", {{13, "z"}}},
		{"<13", {{13, ""}}},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.out, split(c.in)) << c.in;
}

TEST(syslog_text, a_full_text_goes_on_in_a_further_message)
{
	// The 1023 letters leave too little room for the two characters of "^I", so the tab opens a
	// second message. The priority is not carried over: the second has the default 13, not 11.
	std::string in = "<11>" + std::string(1023, 'a') + "\tb";
	msgs got = split(in);
	ASSERT_EQ(2u, got.size());
	EXPECT_EQ(11, got[0].first);
	EXPECT_EQ(std::string(1023, 'a'), got[0].second);  // "^I" does not fit whole
	EXPECT_EQ(msgs::value_type(13, "^Ib"), got[1]);
}

TEST(syslog_text, names_and_stamps)
{
	EXPECT_STREQ("emerg", vk_syslog_severity_name(0));
	EXPECT_STREQ("err", vk_syslog_severity_name(3));
	EXPECT_STREQ("warn", vk_syslog_severity_name(4));
	// Facilities are passed as they stand in a priority, that is times 8: auth is 4 * 8 = 32, and
	// LOCAL0, found in upper case too, is 16 * 8 = 128.
	EXPECT_STREQ("auth", vk_syslog_facility_name(32));
	EXPECT_STREQ("mark", vk_syslog_facility_name(192));
	EXPECT_EQ(nullptr, vk_syslog_facility_name(8 * 30));
	EXPECT_EQ(128, vk_syslog_facility_value("LOCAL0"));
	EXPECT_EQ(-1, vk_syslog_severity_value("bogus"));
	EXPECT_TRUE(vk_syslog_has_stamp("2011-06-18 03:35:07 prog: text"));
	// A stamp with no text after it does not count as one.
	EXPECT_FALSE(vk_syslog_has_stamp("2011-06-18 03:35:07"));
	EXPECT_TRUE(vk_syslog_has_bsd_stamp("Jun 18 03:35:07 prog: text"));
	EXPECT_FALSE(vk_syslog_has_bsd_stamp("Jun 18 03:35:07"));
	EXPECT_TRUE(vk_syslog_is_event("kernel: 100203 link up"));
	EXPECT_TRUE(vk_syslog_is_event("abcd: 123456 up"));
	EXPECT_FALSE(vk_syslog_is_event("kernel: 10020x link"));
	EXPECT_FALSE(vk_syslog_is_event("short"));
}

namespace {

// Gathers the restored lines with the number of the text they come from, 0 for the first and 1 for
// the second. The callback gets a length, so the string is built from that and not from a
// terminator.
std::vector<std::pair<int, std::string>> restore(const unsigned char *rec, size_t len)
{
	std::vector<std::pair<int, std::string>> out;
	vk_log_record_restore(rec, len, [](int w, const char *t, size_t n, void *c) {
		static_cast<std::vector<std::pair<int, std::string>> *>(c)->emplace_back(w, std::string(t, n));
	}, &out);
	return out;
}

}  // namespace

TEST(logstore, build_and_restore)
{
	// The fill of 0xAA makes bytes the build fails to set visible.
	std::vector<unsigned char> rec(VK_LOG_WORK_SIZE, 0xAA);
	std::string f = "2011-06-18 03:35:07 host kern.err kernel: 100203 link up\n";
	std::string a = "2011-06-18 03:35:07 host user.err one\r\n2011-06-18 03:35:08 host user.err two\n";
	ASSERT_EQ(0, vk_log_record_build(rec.data(), f.data(), f.size(), a.data(), a.size()));
	// The record starts with the compressed length of the first text, high byte first; its stream
	// begins at byte 8.
	uint32_t flen = uint32_t(rec[0]) << 24 | uint32_t(rec[1]) << 16 | uint32_t(rec[2]) << 8 | rec[3];
	// The slot holds what zlib makes of the text and its zero.
	std::string back(200, '\0');
	// Goes in as the room in back and comes out as the number of bytes unpacked.
	uLongf n = back.size();
	ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef *>(back.data()), &n, rec.data() + 8, flen));
	EXPECT_EQ(f + std::string(1, '\0'), back.substr(0, n));
	// The lines come back without their endings, for "\r\n" as well as for "\n".
	auto lines = restore(rec.data(), VK_LOG_RECORD_SIZE);
	ASSERT_EQ(3u, lines.size());
	EXPECT_EQ(0, lines[0].first);
	EXPECT_EQ(f.substr(0, f.size() - 1), lines[0].second);
	EXPECT_EQ(std::make_pair(1, std::string("2011-06-18 03:35:07 host user.err one")), lines[1]);
	EXPECT_EQ(std::make_pair(1, std::string("2011-06-18 03:35:08 host user.err two")), lines[2]);

	// Empty texts: both lengths 0, all zero.
	ASSERT_EQ(0, vk_log_record_build(rec.data(), "", 0, "", 0));
	EXPECT_EQ(std::vector<unsigned char>(VK_LOG_WORK_SIZE, 0), rec);
	EXPECT_TRUE(restore(rec.data(), VK_LOG_RECORD_SIZE).empty());
}

TEST(logstore, a_text_too_long_for_its_slot_is_refused)
{
	// Text that compresses badly: more than the acslog slot holds.
	std::string a;
	// A fixed pseudo-random sequence, so each run builds the same text: characters from the space
	// up to 'y', with little for zlib to shorten.
	unsigned s = 1;
	while (a.size() < 40000) {
		s = s * 1103515245 + 12345;
		a += char(' ' + (s >> 16) % 90);
	}
	std::vector<unsigned char> rec(VK_LOG_WORK_SIZE);
	EXPECT_EQ(-1, vk_log_record_build(rec.data(), "", 0, a.data(), a.size()));
	EXPECT_EQ(-1, vk_log_record_build(rec.data(), a.data(), a.size(), "", 0));
}

TEST(logstore, lengths_from_flash_are_checked)
{
	std::vector<unsigned char> rec(VK_LOG_WORK_SIZE, 0);
	std::string a = "2011-06-18 03:35:07 h user.err x\n";
	ASSERT_EQ(0, vk_log_record_build(rec.data(), "", 0, a.data(), a.size()));
	// An intact copy, so that each kind of damage below is tried on its own.
	auto good = rec;
	rec[4] = 0x7F;  // acs_len far beyond the record
	EXPECT_TRUE(restore(rec.data(), VK_LOG_RECORD_SIZE).empty());
	rec = good;
	rec[0] = 0x00, rec[1] = 0x00, rec[2] = 0x40, rec[3] = 0x00;  // flash_len 16384 > slot
	// A bad first length costs only the first text; the line of the second is still found.
	EXPECT_EQ(1u, restore(rec.data(), VK_LOG_RECORD_SIZE).size());
	EXPECT_TRUE(restore(good.data(), 100).empty());  // short record
	// A damaged stream gives no more than what decodes.
	good[VK_LOG_ACS_OFFSET + 10] ^= 0xFF;
	// Whether the line survives depends on where decoding stops, so both none and one are
	// accepted.
	EXPECT_LE(restore(good.data(), VK_LOG_RECORD_SIZE).size(), 1u);
}

TEST(logstore, long_lines_are_cut_at_254_and_the_rest_follows)
{
	std::string a = std::string(300, 'q') + "\n\nafter-empty\n";
	std::vector<unsigned char> rec(VK_LOG_WORK_SIZE);
	ASSERT_EQ(0, vk_log_record_build(rec.data(), "", 0, a.data(), a.size()));
	// The 300 characters come back as 254 and 46.
	auto lines = restore(rec.data(), VK_LOG_RECORD_SIZE);
	ASSERT_EQ(2u, lines.size());  // the empty line ends the text
	EXPECT_EQ(std::string(254, 'q'), lines[0].second);
	EXPECT_EQ(std::string(46, 'q'), lines[1].second);
}

TEST(logstore, saved_form)
{
	// An array and not a literal, because the line is changed in place: the trailing number and
	// the spaces before it go, the newline stays, and n is set to the new length.
	char line[] = "2011-06-18 03:35:07 host user.err text  55\n";
	size_t n = strlen(line);
	ASSERT_TRUE(vk_log_saved_form(line, &n));
	EXPECT_STREQ("2011-06-18 03:35:07 host user.err text\n", line);
	EXPECT_EQ(strlen(line), n);
	char junk[] = "no stamp at all here, long enough\n";
	n = strlen(junk);
	EXPECT_FALSE(vk_log_saved_form(junk, &n));
}
