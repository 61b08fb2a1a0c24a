/*
 * Drives the descriptor and stdio helpers over pipes, /dev/null, a directory and an always-full
 * device, checking results, errno and the exact messages. Messages begin with vk_applet_name, a
 * global, so a test that compares one sets the name first. Helpers that return are run inside
 * capture; those that end the process run in a death test, which also checks exit status 1.
 */
#include "capture.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(Fdio, CopyCountsBytes)
{
	int in[2], out[2];
	ASSERT_EQ(pipe(in), 0);
	ASSERT_EQ(pipe(out), 0);
	std::string data(10000, 'x');
	// The whole text is written before anything reads it, so it has to fit in the pipe's buffer:
	// 10000 bytes do on Linux, where the default is 65536.
	ASSERT_EQ(vk_full_write(in[1], data.data(), data.size()), ssize_t(data.size()));
	close(in[1]);
	EXPECT_EQ(vk_copyfd_eof(in[0], out[1]), off_t(data.size()));
	// Without this close the read loop below would wait forever instead of seeing end of input.
	close(out[1]);
	std::string got;
	char buf[4096];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof buf)) > 0)
		got.append(buf, size_t(n));
	EXPECT_EQ(got, data);
	close(in[0]);
	close(out[0]);
}

TEST(Fdio, RefusedWriteEndsTheCopy)
{
	VK_NEEDS_ROOT_FOR_DEVICES();
	temp_dir dir;
	vk_applet_name = "cat";
	int src = open("/dev/zero", O_RDONLY);
	int dst = open(make_full_device(dir).c_str(), O_WRONLY);
	ASSERT_GE(src, 0);
	ASSERT_GE(dst, 0);
	off_t r = 0;
	auto c = capture([&] { r = vk_copyfd_eof(src, dst); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(c.err, "cat: Write Error: No space left on device\n");
	close(src);
	close(dst);
}

TEST(Fdio, ReadErrorEndsTheCopy)
{
	vk_applet_name = "cat";
	// A directory opens for reading, but read() on it fails with EISDIR, which gives a read error
	// without any special device.
	int src = open("/", O_RDONLY | O_DIRECTORY);
	int dst = open("/dev/null", O_WRONLY);
	off_t r = 0;
	auto c = capture([&] { r = vk_copyfd_eof(src, dst); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(c.err, "cat: Read error: Is a directory\n");
	close(src);
	close(dst);
}

TEST(Fdio, FullWriteReportsTheFailingWrite)
{
	EXPECT_EQ(safe_write(-1, "a", 1), -1);
	VK_NEEDS_ROOT_FOR_DEVICES();
	temp_dir dir;
	int dst = open(make_full_device(dir).c_str(), O_WRONLY);
	ASSERT_GE(dst, 0);
	// Cleared so that the ENOSPC checked below can only come from this write.
	errno = 0;
	EXPECT_LT(vk_full_write(dst, "abc", 3), 0);
	EXPECT_EQ(errno, ENOSPC);
	close(dst);
}

TEST(Fdio, DescriptorOwnerCloses)
{
	int fd;
	{
		vk_fd owned(open("/dev/null", O_RDONLY));
		// The bare number is kept to ask the kernel about it once both owners are gone; F_GETFD
		// fails on a closed descriptor.
		fd = owned.get();
		ASSERT_TRUE(owned.valid());
		vk_fd moved(std::move(owned));
		EXPECT_FALSE(owned.valid());
		EXPECT_EQ(moved.get(), fd);
	}
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(Streams, WfopenInputNames)
{
	EXPECT_EQ(vk_wfopen_input("-"), stdin);
	EXPECT_EQ(vk_wfopen_input(""), stdin);
	EXPECT_EQ(vk_wfopen_input(vk_msg_standard_input), stdin);
	vk_applet_name = "cat";
	FILE *f = nullptr;
	auto c = capture([&] { f = vk_wfopen_input("/nonexistent/x"); });
	EXPECT_EQ(f, nullptr);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(c.err, "cat: /nonexistent/x: No such file or directory\n");
	EXPECT_EQ(vk_fclose_nonstdin(stdin), 0);
}

// vk_vfprintf takes a va_list, which only a variadic function can build.
int format_to(FILE *f, const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	int r = vk_vfprintf(f, fmt, p);
	va_end(p);
	return r;
}

TEST(Streams, FailedFormatMarksTheStream)
{
	FILE *f = fopen("/dev/null", "w");
	ASSERT_NE(f, nullptr);
	EXPECT_FALSE(ferror(f));
	// A wide text that cannot be converted makes vfprintf fail without
	// marking the stream itself.
	const wchar_t bad[] = {wchar_t(0xd800), 0};
	EXPECT_LT(format_to(f, "%ls", bad), 0);
	EXPECT_TRUE(ferror(f));
	fclose(f);
}

TEST(Streams, XferrorDies)
{
	VK_NEEDS_ROOT_FOR_DEVICES();
	temp_dir dir;
	std::string full = make_full_device(dir);
	vk_applet_name = "cat";
	// The stream is unbuffered, so fputs reaches the full device at once and the error mark is
	// already set when vk_xferror looks at it.
	EXPECT_EXIT(
		{
			FILE *f = fopen(full.c_str(), "w");
			setvbuf(f, nullptr, _IONBF, 0);
			fputs("x", f);
			vk_xferror(f, "out");
		},
		::testing::ExitedWithCode(1), "^cat: out\n$");
}

} // namespace

namespace {

TEST(Streams, PrintFileByName)
{
	char path[] = "/tmp/vkprintXXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "body\n", 5), 5);
	close(fd);
	int r = 0;
	auto c = capture([&] {
		// The heading goes through stdio first, so the comparison fails if the file's bytes
		// overtake text still waiting in the buffer.
		printf("head\n");
		r = vk_xprint_file_by_name(path);
	}, true);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(c.out, "head\nbody\n");
	unlink(path);

	vk_applet_name = "x";
	auto missing = capture([&] { r = vk_xprint_file_by_name("/nonexistent"); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(missing.err, "x: /nonexistent: No such file or directory\n");
}

TEST(Streams, XfflushStdoutDiesOnFailure)
{
	VK_NEEDS_ROOT_FOR_DEVICES();
	temp_dir dir;
	std::string full = make_full_device(dir);
	vk_applet_name = "x";
	// The short text waits in stdout's buffer, so the lack of space shows up at the flush and not
	// at the printf.
	EXPECT_EXIT(
		{
			if (!freopen(full.c_str(), "w", stdout))
				abort();
			printf("data");
			vk_xfflush_stdout();
		},
		::testing::ExitedWithCode(1), "^x: standard output: No space left on device\n$");
}

} // namespace
