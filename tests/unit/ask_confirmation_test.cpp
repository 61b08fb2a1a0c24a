/*
 * Pins down how vk_ask_confirmation reads an answer, by feeding it prepared standard input, and
 * which kind of file cp_mv_stat and cp_mv_stat2 report for a path.
 */
#include "capture.h"
#include "common/fs.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AskConfirmation, FirstNonBlankOfTheLineDecides)
{
	// An empty line is itself an answer, no, so the "y" on the line after it does not count. End
	// of input is also a no.
	struct {
		const char *input;
		int answer;
	} cases[] = {
		{"y\n", 1},   {"Y\n", 1},     {"yes\n", 1}, {"  \t y\n", 1}, {"y", 1},
		{"n\n", 0},   {"\n", 0},      {"", 0},      {"ny\n", 0},     {" x y\n", 0},
		{"\ny\n", 0}, {"yeah no\n", 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(with_stdin(c.input, [] { return vk_ask_confirmation(); }), c.answer)
			<< '"' << c.input << '"';
}

// Only the answer's line is read: the next question finds its own answer.
TEST(AskConfirmation, ConsumesExactlyOneLine)
{
	// Four questions meet three lines: "yes please" gives 1, " n" 0, "Y" 1, and the end of input
	// 0.
	auto answers = with_stdin("yes please\n n\nY\n", [] {
		std::string r;
		for (int i = 0; i < 4; i++)
			r += char('0' + vk_ask_confirmation());
		return r;
	});
	EXPECT_EQ(answers, "1010");
}

TEST(CpMvStat, Kinds)
{
	vk_applet_name = "cp";
	temp_dir dir;
	write_file(dir / "f", "");
	symlink("f", (dir / "l").c_str());
	symlink(".", (dir / "dl").c_str());
	struct stat st;
	// A missing file is 0 and no error; 1 is anything but a directory, 3 a directory, -1 any other
	// failure.
	EXPECT_EQ(cp_mv_stat((dir / "none").c_str(), &st), 0);
	EXPECT_EQ(cp_mv_stat((dir / "f").c_str(), &st), 1);
	EXPECT_EQ(cp_mv_stat(dir.path().c_str(), &st), 3);
	EXPECT_EQ(cp_mv_stat((dir / "dl").c_str(), &st), 3);
	// With lstat the link itself is judged, so 1 instead of 3.
	EXPECT_EQ(cp_mv_stat2((dir / "dl").c_str(), &st, lstat), 1);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	auto c = capture([&] { EXPECT_EQ(cp_mv_stat((dir / "f/x").c_str(), &st), -1); });
	EXPECT_EQ(c.err, "cp: unable to stat `" + (dir / "f/x") + "': Not a directory\n");
}

} // namespace
