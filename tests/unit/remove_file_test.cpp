/*
 * Runs remove_file on files, links and trees in a temporary directory and checks three things: the
 * status, the exact messages and what is left on disk. Error output is caught with capture, and
 * answers to the questions are fed through with_stdin. A refusal by the user counts as success
 * with status 0, while a real failure gives -1.
 */
#include "capture.h"
#include "common/fs.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RemoveFile : ::testing::Test {
	temp_dir dir;
	// The expected messages begin with this name.
	void SetUp() override { vk_applet_name = "rm"; }

	void make_tree()
	{
		mkdir((dir / "t").c_str(), 0755);
		mkdir((dir / "t/sub").c_str(), 0755);
		write_file(dir / "t/a", "a");
		write_file(dir / "t/sub/b", "b", 0444);
		// From t/sub the link points to the temporary directory, above the tree. If it were
		// followed, the removal would reach files outside t.
		symlink("../..", (dir / "t/sub/up").c_str());
	}
};

TEST_F(RemoveFile, MissingFile)
{
	// With FILEOP_FORCE a missing name is already the wanted outcome, so it succeeds silently.
	// Without it the same name is an error.
	auto c = capture([&] { EXPECT_EQ(remove_file((dir / "none").c_str(), FILEOP_FORCE), 0); });
	EXPECT_EQ(c.err, "");
	c = capture([&] { EXPECT_EQ(remove_file((dir / "none").c_str(), 0), -1); });
	EXPECT_EQ(c.err, "rm: cannot remove `" + (dir / "none") + "': No such file or directory\n");
	write_file(dir / "f", "");
	// f is a plain file, so looking below it fails with "Not a directory". Force excuses only a
	// missing name, not this.
	c = capture([&] { EXPECT_EQ(remove_file((dir / "f/x").c_str(), FILEOP_FORCE), -1); });
	EXPECT_EQ(c.err, "rm: unable to stat `" + (dir / "f/x") + "': Not a directory\n");
}

TEST_F(RemoveFile, DirectoryNeedsRecursion)
{
	make_tree();
	// Force does not stand in for FILEOP_RECURSE: the directory is refused before anything in it
	// is touched.
	auto c = capture([&] { EXPECT_EQ(remove_file((dir / "t").c_str(), FILEOP_FORCE), -1); });
	EXPECT_EQ(c.err, "rm: " + (dir / "t") + ": is a directory\n");
	EXPECT_TRUE(exists(dir / "t/a"));
}

TEST_F(RemoveFile, TreeWithALinkUpwards)
{
	make_tree();
	auto c = capture([&] { EXPECT_EQ(remove_file((dir / "t").c_str(), FILEOP_RECURSE), 0); });
	EXPECT_EQ(c.err, "");
	EXPECT_FALSE(exists(dir / "t"));
	// The link was removed, not followed.
	EXPECT_TRUE(exists(dir.path()));
}

TEST_F(RemoveFile, LinkToADirectoryRemovesOnlyTheLink)
{
	mkdir((dir / "d").c_str(), 0755);
	write_file(dir / "d/keep", "k");
	symlink("d", (dir / "l").c_str());
	// No FILEOP_RECURSE is needed, since the link itself is judged and not the directory it names.
	EXPECT_EQ(remove_file((dir / "l").c_str(), 0), 0);
	EXPECT_FALSE(exists(dir / "l"));
	EXPECT_EQ(read_file(dir / "d/keep"), "k");
}

TEST_F(RemoveFile, InteractiveFile)
{
	write_file(dir / "f", "x");
	std::string f = dir / "f";
	auto c = capture([&] {
		// Answering no is a choice, not a failure, so the status is 0 although the file stays.
		EXPECT_EQ(with_stdin("n\n", [&] { return remove_file(f.c_str(), FILEOP_INTERACTIVE); }), 0);
	});
	EXPECT_EQ(c.err, "rm: remove `" + f + "'? ");
	EXPECT_TRUE(exists(f));
	c = capture([&] {
		// The blank before the y is skipped, so this still counts as yes.
		EXPECT_EQ(with_stdin(" y\n", [&] { return remove_file(f.c_str(), FILEOP_INTERACTIVE); }), 0);
	});
	EXPECT_FALSE(exists(f));
}

TEST_F(RemoveFile, InteractiveDirectory)
{
	make_tree();
	std::string t = dir / "t";
	// No to the first question: nothing else is asked.
	auto c = capture([&] {
		// There are more answers than needed. If a second question were asked, it would find one
		// and show up in the exact comparison below.
		int r = with_stdin(std::string(16, 'n'), [&] {
			return remove_file(t.c_str(), FILEOP_RECURSE | FILEOP_INTERACTIVE);
		});
		EXPECT_EQ(r, 0);
	});
	EXPECT_EQ(c.err, "rm: descend into directory `" + t + "'? ");
	EXPECT_TRUE(exists(dir / "t/a"));

	c = capture([&] {
		// A "y" followed by 15 newlines: the first newline ends the yes, and each one after it is
		// an empty answer.
		int r = with_stdin(std::string(16, '\n').replace(0, 1, "y"), [&] {
			return remove_file(t.c_str(), FILEOP_RECURSE | FILEOP_INTERACTIVE);
		});
		EXPECT_EQ(r, 0);
	});
	// Descended, then every other answer was an empty line (no).
	EXPECT_NE(c.err.find("rm: remove `" + t + "/a'? "), std::string::npos);
	EXPECT_NE(c.err.find("rm: descend into directory `" + t + "/sub'? "), std::string::npos);
	// The descent into sub was declined, so its contents must not be asked about.
	EXPECT_EQ(c.err.find("rm: remove `" + t + "/sub/b'? "), std::string::npos);
	// The question about t itself still comes after its entries were kept, and here it too is
	// answered with no.
	EXPECT_NE(c.err.find("rm: remove directory `" + t + "'? "), std::string::npos);
	EXPECT_TRUE(exists(dir / "t/sub/b"));

	std::string yes;
	// The whole tree needs seven answers, so ten are enough.
	for (int i = 0; i < 10; i++)
		yes += "y\n";
	c = capture([&] {
		int r = with_stdin(yes, [&] {
			return remove_file(t.c_str(), FILEOP_RECURSE | FILEOP_INTERACTIVE);
		});
		EXPECT_EQ(r, 0);
	});
	EXPECT_FALSE(exists(t));
	// Each question is looked for on its own and not in sequence, because the order of entries
	// within a directory is not fixed.
	for (const char *q : {"descend into directory `%s'? ", "remove `%s/a'? ",
	                      "descend into directory `%s/sub'? ", "remove `%s/sub/b'? ",
	                      "remove `%s/sub/up'? ", "remove directory `%s/sub'? ",
	                      "remove directory `%s'? "}) {
		char buf[512];
		snprintf(buf, sizeof buf, q, t.c_str());
		EXPECT_NE(c.err.find(std::string("rm: ") + buf), std::string::npos) << buf;
	}
}

TEST_F(RemoveFile, FailuresInATreeDoNotStopIt)
{
	// Only root can create the tree as one user and then act as another.
	VK_NEEDS_ROOT();
	make_tree();
	// As nobody: the tree belongs to root, so nothing in it can go, but each
	// entry is tried and reported.
	chmod(dir.path().c_str(), 0777);
	std::string t = dir / "t";
	int r = as_nobody([&] {
		int status = 0;
		auto c = capture([&] { status = remove_file(t.c_str(), FILEOP_RECURSE | FILEOP_FORCE); });
		// Both entries must be named, one at the top and one in sub. That shows the walk went on
		// after a failure, whichever came first.
		bool reported = c.err.find("rm: unable to remove `" + t + "/a': Permission denied\n") !=
		                    std::string::npos &&
		                c.err.find("rm: unable to remove `" + t + "/sub/b': Permission denied\n") !=
		                    std::string::npos;
		// The status and the messages are folded into one number, with 0 for success, which is
		// what as_nobody hands back for the check below.
		return status == -1 && reported ? 0 : 1;
	});
	EXPECT_EQ(r, 0);
	EXPECT_TRUE(exists(dir / "t/a"));
}

} // namespace
