/*
 * Checks vk_make_directory: which directories it creates, the modes they get and the message it
 * prints on failure. Each test gets its own scratch folder and starts with umask 022, which is put
 * back afterwards. Calls go through make(), which also checks that the path buffer comes back
 * unchanged.
 */
#include "capture.h"
#include "common/fs.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MakeDirectory : ::testing::Test {
	temp_dir dir;
	// Runs while the fixture is being constructed, so the known mask is in force before the test
	// body.
	mode_t saved_umask = umask(022);
	void SetUp() override { vk_applet_name = "mkdir"; }
	void TearDown() override { umask(saved_umask); }

	int make(const std::string &path, long mode, int flags)
	{
		std::string buf = path;
		int r = vk_make_directory(buf.data(), mode, flags);
		// The path is cut in place while it is worked on, and restored.
		EXPECT_EQ(buf, path);
		return r;
	}
	// A missing name gives 0, because lstat_of returns a zeroed struct when lstat fails.
	mode_t mode_of(const std::string &name) { return lstat_of(dir / name).st_mode & 07777; }
};

TEST_F(MakeDirectory, PrefixesEndAfterRunsOfSlashes)
{
	EXPECT_EQ(make(dir / "a//b/", -1, FILEOP_RECURSE), 0);
	EXPECT_TRUE(is_directory((dir / "a").c_str(), 0, nullptr));
	EXPECT_TRUE(is_directory((dir / "a/b").c_str(), 0, nullptr));
	EXPECT_EQ(make(dir / "x/y/z", -1, FILEOP_RECURSE), 0);
	EXPECT_EQ(mode_of("x/y/z"), 0755u);
}

TEST_F(MakeDirectory, ExistingDirectoryKeepsItsMode)
{
	ASSERT_EQ(mkdir((dir / "e").c_str(), 0700), 0);
	EXPECT_EQ(make(dir / "e", 0777, FILEOP_RECURSE), 0);
	EXPECT_EQ(mode_of("e"), 0700u);
	// Without recursion an existing directory is an error.
	auto c = capture([&] { EXPECT_EQ(make(dir / "e", -1, 0), -1); });
	EXPECT_EQ(c.err, "mkdir: Cannot create directory `" + (dir / "e") + "': File exists\n");
}

// Mode -1 means 0777 less the umask, so mask 027 gives 0750. An explicit mode is applied to the
// leaf in full, while parents follow the umask: mask 077 with mode 0755 gives 0755 and 0700. Mode
// 0 is a real mode, not a default.
TEST_F(MakeDirectory, ModeAndUmask)
{
	struct {
		mode_t mask;
		long mode;
		mode_t leaf, parent;
	} cases[] = {
		{022, -1, 0755, 0755},
		{027, -1, 0750, 0750},
		{077, 0755, 0755, 0700},
		// Parents made on the way stay usable for their owner.
		{0777, 0700, 0700, 0300},
		{0, 01777, 01777, 0777},
		{022, 0, 0, 0755},
	};
	int n = 0;
	for (auto &c : cases) {
		umask(c.mask);
		// A new parent for each case, since existing directories keep their modes.
		std::string p = "m" + std::to_string(n++);
		EXPECT_EQ(make(dir / (p + "/leaf"), c.mode, FILEOP_RECURSE), 0);
		EXPECT_EQ(mode_of(p + "/leaf"), c.leaf) << std::oct << c.mask << " " << c.mode;
		EXPECT_EQ(mode_of(p), c.parent) << std::oct << c.mask << " " << c.mode;
		EXPECT_EQ(umask(022), c.mask) << "the umask is restored";
	}
}

TEST_F(MakeDirectory, FailureNamesThePrefix)
{
	write_file(dir / "file", "");
	auto c = capture([&] { EXPECT_EQ(make(dir / "file/sub/leaf", -1, FILEOP_RECURSE), -1); });
	// Work stops at the first prefix that fails, and the message shows it with its trailing slash.
	EXPECT_EQ(c.err, "mkdir: Cannot create directory `" + (dir / "file/") +
	                     "': File exists\n");
	c = capture([&] { EXPECT_EQ(make(dir / "none/leaf", -1, 0), -1); });
	EXPECT_EQ(c.err, "mkdir: Cannot create directory `" + (dir / "none/leaf") +
	                     "': No such file or directory\n");
	EXPECT_EQ(umask(022), 022u);
}

// mkdir reports that the name exists, but the link leads to no directory, so even FILEOP_RECURSE
// does not accept it.
TEST_F(MakeDirectory, DanglingLinkIsNotADirectory)
{
	ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
	auto c = capture([&] { EXPECT_EQ(make(dir / "dangling", -1, FILEOP_RECURSE), -1); });
	EXPECT_EQ(c.err, "mkdir: Cannot create directory `" + (dir / "dangling") +
	                     "': File exists\n");
}

} // namespace
