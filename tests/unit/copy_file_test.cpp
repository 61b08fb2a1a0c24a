/*
 * Runs copy_file on real files in a temporary directory and checks its result, its messages on
 * standard error and the state of the files afterwards. Paths go through p(), so that each test
 * names files relative to its own directory, and copy_quoted() pairs the result with the message.
 * Tests that depend on ownership or devices ask for root first, and those about refused
 * permissions then run their body through as_nobody, since root would not be refused.
 */
#include "capture.h"
#include "common/fs.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

// Each test gets a fresh directory and a umask of 022, set by the initializer of saved_umask and
// put back in TearDown. The expected modes are worked out with that umask, and the expected
// messages begin with the applet name set in SetUp.
struct CopyFile : ::testing::Test {
	temp_dir dir;
	mode_t saved_umask = umask(022);
	void SetUp() override { vk_applet_name = "cp"; }
	void TearDown() override { umask(saved_umask); }

	std::string p(const std::string &name) { return dir / name; }
	int copy(const std::string &from, const std::string &to, int flags)
	{
		return copy_file(p(from).c_str(), p(to).c_str(), flags);
	}
	// The copy's result and what it said on standard error.
	std::pair<int, std::string> copy_quoted(const std::string &from, const std::string &to,
	                                        int flags)
	{
		int r = 0;
		auto c = capture([&] { r = copy(from, to, flags); });
		return {r, c.err};
	}
	// Both paths appear exactly as they were given, so "d/../f" is expected unresolved.
	std::string same_file(const std::string &a, const std::string &b)
	{
		return "cp: `" + p(a) + "' and `" + p(b) + "' are the same file\n";
	}
};

TEST_F(CopyFile, RegularFile)
{
	write_file(p("f"), "new data", 04755);
	// Longer than the new data, so a copy that failed to truncate would leave a tail.
	write_file(p("old"), "a much longer old content");
	EXPECT_EQ(copy("f", "g", 0), 0);
	EXPECT_EQ(read_file(p("g")), "new data");
	// Without preserve: the permission bits less the umask, no set-id bits.
	EXPECT_EQ(lstat_of(p("g")).st_mode & 07777, 0755u);
	EXPECT_EQ(copy("f", "old", 0), 0);
	EXPECT_EQ(read_file(p("old")), "new data");
	// A file that already exists keeps its own mode; the source would have given 0755.
	EXPECT_EQ(lstat_of(p("old")).st_mode & 07777, 0644u);
}

TEST_F(CopyFile, PreserveKeepsOwnerModeAndTimes)
{
	VK_NEEDS_ROOT();
	write_file(p("f"), "x", 06751);
	ASSERT_EQ(chown(p("f").c_str(), 1234, 5678), 0);
	// chown clears the set-id bits of an executable file, so the mode has to be set again after
	// it.
	ASSERT_EQ(chmod(p("f").c_str(), 06751), 0);
	// The first entry is the access time, the second the modification time.
	const struct timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
	for (const char *to : {"new", "existing"}) {
		if (std::string(to) == "existing")
			write_file(p(to), "old");
		// Reading the source moves its access time: set afresh each time.
		ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), times, 0), 0);
		ASSERT_EQ(copy("f", to, FILEOP_PRESERVE), 0);
		struct stat st = lstat_of(p(to));
		// The set-id bits survive only if the copy sets the owner before the mode, for the same
		// reason as above.
		EXPECT_EQ(st.st_mode & 07777, 06751u) << to;
		EXPECT_EQ(st.st_uid, 1234u);
		EXPECT_EQ(st.st_gid, 5678u);
		EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
		EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
		EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
		EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
	}
}

// The same file by any name is refused, and keeps its data.
TEST_F(CopyFile, SameFileByAnyName)
{
	write_file(p("f"), "precious");
	mkdir(p("d").c_str(), 0755);
	link(p("f").c_str(), p("hard").c_str());
	symlink("f", p("soft").c_str());
	symlink("soft", p("soft2").c_str());
	// A link's text is resolved from the directory that holds it, hence "../f" to reach f from d.
	symlink("../f", p("d/up").c_str());
	struct {
		const char *to;
		int flags;
	} cases[] = {
		{"f", 0},    {"hard", 0},  {"soft", 0},  {"soft2", FILEOP_FORCE},
		{"d/../f", 0}, {"d/up", FILEOP_INTERACTIVE}, {"soft", FILEOP_DEREFERENCE},
	};
	// No flag lifts the refusal: force, interactive and dereference all end in -1.
	for (auto &c : cases) {
		auto [r, err] = copy_quoted("f", c.to, c.flags);
		EXPECT_EQ(r, -1) << c.to;
		EXPECT_EQ(err, same_file("f", c.to));
		EXPECT_EQ(read_file(p("f")), "precious") << c.to;
	}
}

TEST_F(CopyFile, SymbolicLinks)
{
	VK_NEEDS_ROOT();
	write_file(p("f"), "target");
	symlink("f", p("l").c_str());
	symlink("nowhere", p("dangling").c_str());
	// lchown changes the link and not the file behind it, so the owner found on "kept" must come
	// from the link.
	lchown(p("l").c_str(), 1234, 5678);

	EXPECT_EQ(copy("l", "kept", FILEOP_PRESERVE), 0);
	EXPECT_TRUE(S_ISLNK(lstat_of(p("kept")).st_mode));
	EXPECT_EQ(lstat_of(p("kept")).st_uid, 1234u);
	// readlink does not terminate its result; the zeroed buffer, with one byte held back, makes it
	// a string.
	char buf[64] = {};
	EXPECT_EQ(readlink(p("kept").c_str(), buf, sizeof buf - 1), 1);
	EXPECT_STREQ(buf, "f");

	EXPECT_EQ(copy("l", "followed", FILEOP_DEREFERENCE), 0);
	EXPECT_TRUE(S_ISREG(lstat_of(p("followed")).st_mode));
	EXPECT_EQ(read_file(p("followed")), "target");

	// A link copied as a link never needs its target, so a dangling one succeeds. Only following
	// it fails.
	EXPECT_EQ(copy("dangling", "d2", 0), 0);
	EXPECT_TRUE(S_ISLNK(lstat_of(p("d2")).st_mode));
	auto [r, err] = copy_quoted("dangling", "d3", FILEOP_DEREFERENCE);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "cp: " + p("dangling") + ": No such file or directory\n");
}

TEST_F(CopyFile, FifoAndSocket)
{
	ASSERT_EQ(mkfifo(p("fifo").c_str(), 0640), 0);
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	// Strictly less, to leave room for the NUL that strcpy adds.
	ASSERT_LT(p("sock").size(), sizeof a.sun_path);
	strcpy(a.sun_path, p("sock").c_str());
	ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
	// The name in the file system outlives the socket, so there is still something to copy.
	close(s);
	// bind made the socket with 0777 less the umask, 0755; 0751 can only reach the copy from the
	// source.
	chmod(p("sock").c_str(), 0751);

	EXPECT_EQ(copy("fifo", "fifo2", 0), 0);
	EXPECT_TRUE(S_ISFIFO(lstat_of(p("fifo2")).st_mode));
	EXPECT_EQ(lstat_of(p("fifo2")).st_mode & 07777, 0640u);
	EXPECT_EQ(copy("sock", "sock2", FILEOP_PRESERVE), 0);
	EXPECT_TRUE(S_ISSOCK(lstat_of(p("sock2")).st_mode));
	EXPECT_EQ(lstat_of(p("sock2")).st_mode & 07777, 0751u);
}

TEST_F(CopyFile, SpecialFileOverAnExistingOne)
{
	mkfifo(p("fifo").c_str(), 0644);
	write_file(p("there"), "old");
	// The existing name must go before a fifo can be made there, and without force the copy leaves
	// it in place.
	auto [r, err] = copy_quoted("fifo", "there", 0);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "cp: unable to remove `" + p("there") + "': File exists\n");
	EXPECT_EQ(copy("fifo", "there", FILEOP_FORCE), 0);
	EXPECT_TRUE(S_ISFIFO(lstat_of(p("there")).st_mode));
}

// A link copied over the very file it leads to would replace that file by a
// link to itself.
TEST_F(CopyFile, LinkOverItsOwnTarget)
{
	write_file(p("f"), "precious");
	symlink("f", p("l").c_str());
	auto [r, err] = copy_quoted("l", "f", FILEOP_FORCE);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, same_file("l", "f"));
	EXPECT_EQ(read_file(p("f")), "precious");
}

TEST_F(CopyFile, Directories)
{
	mkdir(p("src").c_str(), 0750);
	mkdir(p("src/sub").c_str(), 0700);
	write_file(p("src/sub/f"), "deep");
	symlink("sub/f", p("src/l").c_str());
	write_file(p("file"), "");

	auto [r, err] = copy_quoted("src", "x", 0);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "cp: " + p("src") + ": omitting directory\n");
	// std::tie assigns to the r and err declared above, which cannot be declared twice in one
	// scope.
	std::tie(r, err) = copy_quoted("src", "file", FILEOP_RECURSE);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "cp: `" + p("file") + "' is not a directory\n");

	EXPECT_EQ(copy("src", "dst", FILEOP_RECURSE), 0);
	EXPECT_EQ(read_file(p("dst/sub/f")), "deep");
	EXPECT_EQ(lstat_of(p("dst")).st_mode & 07777, 0750u);
	EXPECT_EQ(lstat_of(p("dst/sub")).st_mode & 07777, 0700u);
	EXPECT_TRUE(S_ISLNK(lstat_of(p("dst/l")).st_mode));

	// Into an existing directory: merged, its mode kept.
	mkdir(p("merge").c_str(), 0711);
	write_file(p("merge/other"), "o");
	EXPECT_EQ(copy("src", "merge", FILEOP_RECURSE | FILEOP_DEREFERENCE), 0);
	EXPECT_EQ(read_file(p("merge/l")), "deep");
	EXPECT_EQ(read_file(p("merge/other")), "o");
	EXPECT_EQ(lstat_of(p("merge")).st_mode & 07777, 0711u);
}

TEST_F(CopyFile, DirectoryIntoItself)
{
	mkdir(p("a").c_str(), 0755);
	mkdir(p("a/in").c_str(), 0755);
	write_file(p("a/f"), "x");
	// alias/b is really a/in/b: the path text does not begin with "a/", so the check must go by
	// the directories themselves.
	symlink("a/in", p("alias").c_str());
	struct {
		const char *to;
	} cases[] = {{"a/b"}, {"a/in"}, {"a/in/deeper"}, {"alias/b"}};
	for (auto &c : cases) {
		auto [r, err] = copy_quoted("a", c.to, FILEOP_RECURSE);
		EXPECT_EQ(r, -1) << c.to;
		EXPECT_EQ(err, "cp: cannot copy a directory, `" + p("a") + "', into itself, `" +
		                   p(c.to) + "'\n");
	}
	// A refused copy leaves nothing behind, neither the new directory nor files in an existing
	// one.
	EXPECT_FALSE(exists(p("a/b")));
	EXPECT_FALSE(exists(p("a/in/f")));
	// Beside itself is fine.
	EXPECT_EQ(copy("a", "a2", FILEOP_RECURSE), 0);
	// "a/in2" begins with the text "a/in" but is its neighbour, so comparing path prefixes would
	// wrongly refuse it.
	EXPECT_EQ(copy("a/in", "a/in2", FILEOP_RECURSE), 0);
}

// Following links, a link up the tree, or into the copy being made, would
// copy without end.
TEST_F(CopyFile, DirectoryLoops)
{
	mkdir(p("t").c_str(), 0755);
	mkdir(p("t/sub").c_str(), 0755);
	write_file(p("t/sub/f"), "x");
	// Followed, this link is t itself, an ancestor of the directory being copied. Only the link is
	// skipped: f beside it still arrives, though the result is -1.
	symlink("..", p("t/sub/up").c_str());
	auto [r, err] = copy_quoted("t", "copy", FILEOP_RECURSE | FILEOP_DEREFERENCE);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "cp: " + p("t/sub/up") + ": directory loop\n");
	EXPECT_EQ(read_file(p("copy/sub/f")), "x");
	EXPECT_FALSE(exists(p("copy/sub/up")));

	mkdir(p("s").c_str(), 0755);
	write_file(p("s/f"), "y");
	// The link dangles until the copy creates "out", so the loop can be noticed only by knowing
	// the destination as well as the source's ancestors.
	symlink("../out", p("s/to-copy").c_str());
	std::tie(r, err) = copy_quoted("s", "out", FILEOP_RECURSE | FILEOP_DEREFERENCE);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "cp: " + p("s/to-copy") + ": directory loop\n");
	EXPECT_EQ(read_file(p("out/f")), "y");

	// Not followed, the same links are copied as links.
	EXPECT_EQ(copy("t", "plain", FILEOP_RECURSE), 0);
	EXPECT_TRUE(S_ISLNK(lstat_of(p("plain/sub/up")).st_mode));
}

// The directory is made writable for its owner while it is filled, and gets
// the source's permissions less the umask at the end.
TEST_F(CopyFile, ReadOnlyTreeUnderUmask077)
{
	VK_NEEDS_ROOT();
	// Lets the unprivileged body create its files in a directory that root made.
	chmod(dir.path().c_str(), 0777);
	int r = as_nobody([&] {
		umask(077);
		mkdir(p("src").c_str(), 0755);
		write_file(p("src/f"), "x", 0644);
		chmod(p("src").c_str(), 0555);
		int status = copy("src", "dst", FILEOP_RECURSE);
		// 0555 less umask 077 is 0500, and the file's 0644 becomes 0600. Getting f into a
		// directory that ends up without write permission shows that the final mode came last.
		bool ok = status == 0 && read_file(p("dst/f")) == "x" &&
		          (lstat_of(p("dst")).st_mode & 07777) == 0500 &&
		          (lstat_of(p("dst/f")).st_mode & 07777) == 0600;
		// An ordinary user cannot remove entries from a directory without write permission.
		chmod(p("src").c_str(), 0755);
		chmod(p("dst").c_str(), 0755);
		return ok ? 0 : 1;
	});
	EXPECT_EQ(r, 0);
}

TEST_F(CopyFile, ReadOnlyDestinationNeedsForce)
{
	VK_NEEDS_ROOT();
	chmod(dir.path().c_str(), 0777);
	int r = as_nobody([&] {
		write_file(p("f"), "new");
		write_file(p("ro"), "old", 0444);
		int first = 0;
		auto c = capture([&] { first = copy("f", "ro", 0); });
		bool refused = first == -1 && read_file(p("ro")) == "old" &&
		               c.err == "cp: unable to open `" + p("ro") + "': Permission denied\n";
		bool forced = copy("f", "ro", FILEOP_FORCE) == 0 && read_file(p("ro")) == "new";
		return refused && forced ? 0 : 1;
	});
	EXPECT_EQ(r, 0);
}

TEST_F(CopyFile, FailedOwnershipDropsSetIdBits)
{
	VK_NEEDS_ROOT();
	chmod(dir.path().c_str(), 0777);
	// The source belongs to root. Were the bits kept when the owner could not be, the copy would
	// run with the rights of the user who made it. The loss of ownership is reported, yet the
	// result stays 0.
	write_file(p("f"), "x", 06755);
	int r = as_nobody([&] {
		int status = 0;
		auto c = capture([&] { status = copy("f", "g", FILEOP_PRESERVE); });
		bool ok = status == 0 && (lstat_of(p("g")).st_mode & 07777) == 0755 &&
		          c.err == "cp: unable to preserve ownership of `" + p("g") +
		                       "': Operation not permitted\n";
		return ok ? 0 : 1;
	});
	EXPECT_EQ(r, 0);
}

TEST_F(CopyFile, InteractiveOverwrite)
{
	write_file(p("f"), "new");
	write_file(p("g"), "old");
	auto c = capture([&] {
		// Declining is not a failure: the result is 0 and the old file stays.
		EXPECT_EQ(with_stdin("n\n", [&] { return copy("f", "g", FILEOP_INTERACTIVE); }), 0);
	});
	// No terminal echoes the answer here, so the newline after the question is written by the
	// program.
	EXPECT_EQ(c.err, "cp: overwrite `" + p("g") + "'? \n");
	EXPECT_EQ(read_file(p("g")), "old");
	c = capture([&] {
		EXPECT_EQ(with_stdin("y\n", [&] { return copy("f", "g", FILEOP_INTERACTIVE); }), 0);
	});
	EXPECT_EQ(read_file(p("g")), "new");
	// A new file needs no question.
	c = capture([&] { EXPECT_EQ(copy("f", "h", FILEOP_INTERACTIVE), 0); });
	EXPECT_EQ(c.err, "");
}

TEST_F(CopyFile, WriteErrorForWantOfSpace)
{
	VK_NEEDS_ROOT_FOR_DEVICES();
	std::string full = make_full_device(dir);
	write_file(p("f"), std::string(100000, 'x'));
	int r = 0;
	// The device is written into like an existing file, not replaced, so the error comes from the
	// write.
	auto c = capture([&] { r = copy_file(p("f").c_str(), full.c_str(), 0); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(c.err, "cp: Write Error: No space left on device\n");
}

TEST_F(CopyFile, ReadAndOpenErrors)
{
	write_file(p("f"), std::string(100000, 'x'));
	int r = 0;
	// This file opens, but reading at address 0, which is not mapped, fails with EIO. strerror
	// supplies the text because C libraries word that error differently.
	auto c = capture([&] { r = copy_file("/proc/self/mem", p("mem").c_str(), 0); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(c.err, std::string("cp: unable to read `/proc/self/mem': ") + strerror(EIO) + "\n");
	c = capture([&] { r = copy_file(p("f").c_str(), p("none/g").c_str(), 0); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(c.err, "cp: unable to open `" + p("none/g") + "': No such file or directory\n");
}

// Pseudo-files say they are empty; their data is there all the same.
TEST_F(CopyFile, PseudoFile)
{
	// Guards the premise: with a size of 0, a copy that trusted st_size would stop before reading
	// anything.
	ASSERT_EQ(lstat_of("/proc/version").st_size, 0);
	EXPECT_EQ(copy_file("/proc/version", p("v").c_str(), 0), 0);
	EXPECT_EQ(read_file(p("v")), read_file("/proc/version"));
	EXPECT_NE(read_file(p("v")), "");
}

TEST_F(CopyFile, HolesStayHoles)
{
	int fd = open(p("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
	ASSERT_EQ(pwrite(fd, "middle", 6, 8 << 20), 6);
	// Extends the file to 16 MiB with a hole at its end. No data follows it, so a copy that only
	// seeks over holes would come out short.
	ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
	close(fd);
	// Old bytes lie where the source has a hole; skipping the hole without clearing them would let
	// the 'o's show through.
	write_file(p("dst"), std::string(1 << 20, 'o'));
	for (const char *to : {"new", "dst"}) {
		ASSERT_EQ(copy("sparse", to, 0), 0);
		struct stat st = lstat_of(p(to));
		EXPECT_EQ(st.st_size, 16 << 20) << to;
		// st_blocks counts units of 512 bytes: 2048 of them are 1 MiB, while 16 MiB written out in
		// full would need 32768.
		EXPECT_LT(st.st_blocks, 2048) << to;
		std::string data = read_file(p(to));
		// The explicit length 5 keeps the NUL, the first byte of the hole, in the comparison.
		EXPECT_EQ(data.substr(0, 5), std::string("head\0", 5)) << to;
		EXPECT_EQ(data.substr(8 << 20, 7), std::string("middle\0", 7)) << to;
		EXPECT_EQ(data, read_file(p("sparse"))) << to;
	}
}

} // namespace
