/*
 * Checks the order, results and messages of recursive_action on small trees in a temporary
 * directory. Two callbacks write each visited name into a trace, which also tells them what to
 * return, so a test can make one entry fail or have a directory skipped. The walk helper adds the
 * final result to the same list, and one comparison can then cover both. Names are stored relative
 * to the root, which must be set in the trace before the callbacks run.
 */
#include "capture.h"
#include "common/fs.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What the walk called, in order: "f:" or "d:" and the name below the root.
struct trace {
	std::string root;
	std::vector<std::string> calls;
	// Returned for a directory that does not fail: 1 lets the walk enter it, 2 skips its contents.
	int dir_result = 1;
	// Full path of the one entry whose callback reports failure. Left empty, it matches no entry.
	std::string fail_on;
};

int record(const char *kind, const char *name, void *context)
{
	auto *t = static_cast<trace *>(context);
	std::string n = name;
	// The root is cut off the front. The min keeps substr from throwing when a name is shorter
	// than the root.
	t->calls.push_back(kind + n.substr(std::min(n.size(), t->root.size())));
	return n == t->fail_on ? 0 : 1;
}

int on_file(const char *name, struct stat *, void *context)
{
	return record("f:", name, context);
}

int on_dir(const char *name, struct stat *st, void *context)
{
	auto *t = static_cast<trace *>(context);
	int r = record("d:", name, context);
	// The stat data must describe a directory even when the name is a followed link. Otherwise the
	// call counts as failed and the test shows it.
	if (!S_ISDIR(st->st_mode))
		return 0;
	// A failure recorded for this name takes priority over dir_result.
	return r ? t->dir_result : 0;
}

struct RecursiveAction : ::testing::Test {
	temp_dir dir;
	std::string root = dir / "r";
	void SetUp() override
	{
		// The messages begin with this name, and the tests compare them in full.
		vk_applet_name = "chmod";
		mkdir(root.c_str(), 0755);
		mkdir((root + "/sub").c_str(), 0755);
		write_file(root + "/sub/f", "");
		// Seen from sub, ".." is the root itself, so following this link leads back to an
		// ancestor.
		symlink("..", (root + "/sub/up").c_str());
	}
	std::vector<std::string> walk(int recurse, int follow, int post_order, trace &t)
	{
		t.root = root;
		int r = recursive_action(root.c_str(), recurse, follow, post_order, on_file, on_dir, &t);
		// The result becomes the last entry, such as "=1", so a trace has one element more than
		// there were calls.
		t.calls.push_back("=" + std::to_string(r));
		return t.calls;
	}
};

TEST_F(RecursiveAction, PreOrderAndPostOrder)
{
	// Links are files when they are not followed.
	const std::vector<std::string> files = {"f:/sub/f", "f:/sub/up"};
	trace pre;
	walk(1, 0, 0, pre);
	ASSERT_EQ(pre.calls.size(), 5u);
	EXPECT_EQ(pre.calls[0], "d:");
	EXPECT_EQ(pre.calls[1], "d:/sub");
	// The order of entries within a directory is up to the file system, so the two files are
	// sorted before comparing. The directories have fixed places.
	std::vector<std::string> inner(pre.calls.begin() + 2, pre.calls.begin() + 4);
	std::sort(inner.begin(), inner.end());
	EXPECT_EQ(inner, files);
	EXPECT_EQ(pre.calls[4], "=1");

	trace post;
	walk(1, 0, 1, post);
	ASSERT_EQ(post.calls.size(), 5u);
	// In post-order the files come first, then sub, then the root, as a remover would need it.
	inner.assign(post.calls.begin(), post.calls.begin() + 2);
	std::sort(inner.begin(), inner.end());
	EXPECT_EQ(inner, files);
	EXPECT_EQ(post.calls[2], "d:/sub");
	EXPECT_EQ(post.calls[3], "d:");
	EXPECT_EQ(post.calls[4], "=1");
}

TEST_F(RecursiveAction, WithoutRecursionADirectoryIsOneCall)
{
	trace t;
	EXPECT_EQ(walk(0, 0, 0, t), (std::vector<std::string>{"d:", "=1"}));
	// Null callbacks are allowed and count as success, even on a full walk.
	EXPECT_EQ(recursive_action(root.c_str(), 1, 0, 0, nullptr, nullptr, nullptr), 1);
}

TEST_F(RecursiveAction, DirectoryResultTwoSkipsTheContents)
{
	trace t;
	t.dir_result = 2;
	EXPECT_EQ(walk(1, 0, 0, t), (std::vector<std::string>{"d:", "=1"}));
}

TEST_F(RecursiveAction, FailuresAreReportedAndTheWalkGoesOn)
{
	trace t;
	t.fail_on = root + "/sub";
	auto c = capture([&] { walk(1, 0, 0, t); });
	// A failing directory is not entered, and the failure is the result.
	EXPECT_EQ(t.calls, (std::vector<std::string>{"d:", "d:/sub", "=0"}));
	// rfind with position 0 is a test for a prefix. The error text after it is left open, because
	// the callback fails without setting errno.
	EXPECT_EQ(c.err.rfind("chmod: " + root + "/sub: ", 0), 0u) << c.err;

	trace f;
	f.fail_on = root + "/sub/f";
	walk(1, 0, 0, f);
	EXPECT_EQ(f.calls.back(), "=0");
	// The failing file does not stop its neighbour: two directories, two files and the result
	// still make five.
	EXPECT_EQ(f.calls.size(), 5u);
}

TEST_F(RecursiveAction, MissingName)
{
	auto c = capture([&] {
		// The null context is fine only because no callback may run for a missing name; record
		// would dereference it.
		EXPECT_EQ(recursive_action((dir / "none").c_str(), 1, 0, 0, on_file, on_dir, nullptr), 0);
	});
	EXPECT_EQ(c.err, "chmod: " + (dir / "none") + ": No such file or directory\n");
}

// Followed, the link back to the root would make the walk endless.
TEST_F(RecursiveAction, FollowedLinkToAnAncestorIsALoop)
{
	trace t;
	auto c = capture([&] { walk(1, 1, 0, t); });
	EXPECT_EQ(t.calls.back(), "=0");
	EXPECT_EQ(c.err, "chmod: " + root + "/sub/up: directory loop\n");
	// The root was visited once, so the loop was noticed before the link was entered as a
	// directory.
	EXPECT_EQ(std::count(t.calls.begin(), t.calls.end(), "d:"), 1);
}

// A link followed into a deep tree elsewhere: coming back, the walk goes on
// with the rest of the root, although the ".." of where the link led is not
// the root.
TEST_F(RecursiveAction, FollowedLinkIntoADeepTreeComesBack)
{
	std::string far = dir / "far", at = far;
	mkdir(far.c_str(), 0755);
	for (int i = 0; i < 20; i++)
		mkdir((at += "/n").c_str(), 0755);
	write_file(at + "/leaf", "");
	// With following on, this link would be reported as a loop and spoil the check for an empty
	// error output.
	unlink((root + "/sub/up").c_str());
	// The link sits in the root beside sub and z, so the walk has to return from the far tree to
	// the right place for whatever is read after it.
	symlink(far.c_str(), (root + "/a").c_str());
	mkdir((root + "/z").c_str(), 0755);
	write_file(root + "/z/g", "");
	trace t;
	auto c = capture([&] { walk(1, 1, 0, t); });
	EXPECT_EQ(c.err, "");
	EXPECT_EQ(t.calls.back(), "=1");
	std::string deepest = "f:/a";
	for (int i = 0; i < 20; i++)
		deepest += "/n";
	// All three lie outside the linked tree. At least those read after "a" are lost if the walk
	// does not find its way back.
	for (const char *want : {"d:/z", "f:/z/g", "f:/sub/f"})
		EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), want), t.calls.end()) << want;
	// The leaf is reported under the path through the link, /a and twenty times /n, not under its
	// real place.
	EXPECT_NE(std::find(t.calls.begin(), t.calls.end(), deepest + "/leaf"), t.calls.end());
}

} // namespace
