#include "capture.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace {

struct MessagesTest : ::testing::Test {
	void SetUp() override
	{
		vk_applet_name = "ls";
		vk_default_error_retval = 1;
	}
};

// With true passed, the message arrives in c.out beside the printf text, so their order is
// visible. Without a flush of stdout first, the buffered "pending " would come after the message.
TEST_F(MessagesTest, ErrorMsgFlushesStdoutFirstAndAddsNewline)
{
	auto c = capture([] {
		printf("pending ");
		vk_error_msg("x %d", 5);
	}, true);
	EXPECT_EQ(c.out, "pending ls: x 5\n");
}

// Turns variadic arguments into the va_list that vk_verror_msg takes.
void verror(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	vk_verror_msg(fmt, p);
	va_end(p);
}

TEST_F(MessagesTest, VerrorMsgAddsNoNewline)
{
	auto c = capture([] { verror("a%cb", '-'); });
	EXPECT_EQ(c.err, "ls: a-b");
}

// A null or empty format drops both the caller's text and its colon, leaving the prefix and the
// error string.
TEST_F(MessagesTest, PerrorForms)
{
	struct {
		const char *fmt;
		const char *expected;
	} cases[] = {
		{"%s", "ls: f: No such file or directory\n"},
		{nullptr, "ls: No such file or directory\n"},
		{"", "ls: No such file or directory\n"},
	};
	for (auto &k : cases) {
		auto c = capture([&] {
			errno = ENOENT;
			if (k.fmt)
				vk_perror_msg(k.fmt, "f");
			else
				vk_perror_msg(nullptr);
		});
		EXPECT_EQ(c.err, k.expected) << (k.fmt ? k.fmt : "(null)");
	}
}

// The error number is the one at entry, not whatever flushing stdout left.
TEST_F(MessagesTest, PerrorUsesErrnoAtEntry)
{
	auto c = capture([] {
		printf("x");
		errno = EACCES;
		vk_perror_msg("a");
	});
	EXPECT_EQ(c.err, "ls: a: Permission denied\n");
}

TEST_F(MessagesTest, HerrorUsesResolverText)
{
	EXPECT_EXIT(
		{
			h_errno = HOST_NOT_FOUND;
			vk_herror_msg_and_die("%s", "nohost");
		},
		::testing::ExitedWithCode(1),
		std::string("^ls: nohost: ") + hstrerror(HOST_NOT_FOUND) + "\n$");
	EXPECT_EXIT(
		{
			h_errno = TRY_AGAIN;
			vk_herror_msg_and_die("%s", "");
		},
		::testing::ExitedWithCode(1), std::string("^ls: : ") + hstrerror(TRY_AGAIN) + "\n$");
}

TEST_F(MessagesTest, WarnIgnoringArgs)
{
	auto none = capture([] { vk_warn_ignoring_args(0); });
	EXPECT_EQ(none.err, "");
	auto some = capture([] {
		errno = ENOTTY;
		vk_warn_ignoring_args(2);
	});
	EXPECT_EQ(some.err, std::string("ls: ignoring all arguments: ") + strerror(ENOTTY) + "\n");
}

TEST_F(MessagesTest, DieFunctionsExitWithDefaultStatus)
{
	EXPECT_EXIT(vk_error_msg_and_die("bad %s", "thing"), ::testing::ExitedWithCode(1),
	            "^ls: bad thing\n$");
	// The status becomes 2 only in the child, so the next check still expects 1.
	EXPECT_EXIT(
		{
			vk_default_error_retval = 2;
			errno = EPERM;
			vk_perror_msg_and_die("p");
		},
		::testing::ExitedWithCode(2), "^ls: p: Operation not permitted\n$");
	EXPECT_EXIT(
		{
			errno = EINTR;
			vk_perror_nomsg_and_die();
		},
		::testing::ExitedWithCode(1), "^ls: Interrupted system call\n$");
}

TEST_F(MessagesTest, FlushFailureChangesExitStatus)
{
	EXPECT_EXIT(vk_fflush_stdout_and_exit(3), ::testing::ExitedWithCode(3), "");
	VK_NEEDS_ROOT_FOR_DEVICES();
	temp_dir dir;
	std::string full = make_full_device(dir);
	EXPECT_EXIT(
		{
			if (!freopen(full.c_str(), "w", stdout))
				abort();
			printf("data");
			vk_fflush_stdout_and_exit(0);
		},
		::testing::ExitedWithCode(1), "");
}

} // namespace
