#include "common/libvk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct SafeReadTest : ::testing::Test {
	void TearDown() override { unsetenv("TMOUT"); }
};

// Types a line at the terminal.  Input written to the master reaches the
// line discipline through a kernel work queue, which on a loaded machine can
// lag by seconds; TIOCSTI hands it over at once.  Falls back to the master.
// When the master is used, waits (10 s at most) until the line is there.
bool type_line(int master, int slave, const char *line)
{
	for (const char *c = line; *c; c++) {
		if (ioctl(slave, TIOCSTI, c) == 0)
			continue;
		if (write(master, c, strlen(c)) != ssize_t(strlen(c)))
			return false;
		struct pollfd p = {slave, POLLIN, 0};
		return poll(&p, 1, 10000) == 1;
	}
	return true;
}

// Under qemu-user on a loaded machine the wait on a terminal misses input
// that is already there; the terminal tests that need input run natively.
#ifdef VK_UNDER_EMULATOR
#define SKIP_UNDER_EMULATOR() GTEST_SKIP() << "terminal input under qemu-user"
#else
#define SKIP_UNDER_EMULATOR() (void)0
#endif

double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A writer that is silent for longer than TMOUT is not a person at a
// terminal: its data must arrive, and the reader must not exit.
TEST_F(SafeReadTest, PipeIsReadWithoutTheIdleLimit)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t writer = fork();
	if (writer == 0) {
		close(p[0]);
		sleep(2);
		(void)!write(p[1], "late", 4);
		_exit(0);
	}
	close(p[1]);
	setenv("TMOUT", "1", 1);
	char buf[16];
	EXPECT_EQ(safe_read(p[0], buf, sizeof buf), 4);
	EXPECT_EQ(safe_read(p[0], buf, sizeof buf), 0);
	close(p[0]);
	waitpid(writer, nullptr, 0);
}

TEST_F(SafeReadTest, IdleTerminalEndsTheProcess)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	EXPECT_EXIT(
		{
			setenv("TMOUT", "1", 1);
			dup2(2, 1);
			char c;
			safe_read(slave, &c, 1);
		},
		::testing::ExitedWithCode(0), "^Shell exited due to idle timeout \\(1 seconds\\)\n$");
	close(master);
	close(slave);
}

// Input that is there in time is read, and each wait starts afresh: two
// waits that together last longer than the limit do not end the process.
TEST_F(SafeReadTest, InputBeforeTheLimitIsRead)
{
	SKIP_UNDER_EMULATOR();
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	setenv("TMOUT", "2", 1);
	const timespec gap = {1, 200000000};
	char buf[8];
	nanosleep(&gap, nullptr);
	ASSERT_TRUE(type_line(master, slave, "a\n"));
	EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2);
	EXPECT_EQ(buf[0], 'a');
	nanosleep(&gap, nullptr);
	ASSERT_TRUE(type_line(master, slave, "b\n"));
	EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2);
	EXPECT_EQ(buf[0], 'b');
	close(master);
	close(slave);
}

TEST_F(SafeReadTest, NoLimitForZeroOrText)
{
	SKIP_UNDER_EMULATOR();
	for (const char *value : {"0", "abc", "-3"}) {
		int master, slave;
		ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
		pid_t typist = fork();
		if (typist == 0) {
			sleep(2);
			type_line(master, slave, "z\n");
			sleep(2);
			_exit(0);
		}
		setenv("TMOUT", value, 1);
		char buf[8];
		timespec start;
		clock_gettime(CLOCK_MONOTONIC, &start);
		EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2) << value;
		EXPECT_GE(seconds_since(start), 1.5) << value;
		kill(typist, SIGKILL);
		waitpid(typist, nullptr, 0);
		close(master);
		close(slave);
	}
}

// A bad descriptor is an error to return, not a reason to wait again.
TEST_F(SafeReadTest, BadDescriptorFailsAtOnce)
{
	setenv("TMOUT", "1", 1);
	char c;
	errno = 0;
	EXPECT_EQ(safe_read(987, &c, 1), -1);
	EXPECT_EQ(errno, EBADF);
}

// poll has no FD_SETSIZE limit: a terminal on a high descriptor works.
TEST_F(SafeReadTest, HighDescriptorTerminal)
{
	SKIP_UNDER_EMULATOR();
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	int high = fcntl(slave, F_DUPFD, 1500);
	if (high < 0)
		GTEST_SKIP() << "descriptor limit below 1500";
	ASSERT_TRUE(type_line(master, slave, "q\n"));
	setenv("TMOUT", "1", 1);
	char buf[4];
	EXPECT_EQ(safe_read(high, buf, sizeof buf), 2);
	close(high);
	close(master);
	close(slave);
}

int alarm_slave = -1;

// The line comes with the signal: the wait it cuts short must go on and
// read it, not fail.
void on_alarm(int)
{
	ioctl(alarm_slave, TIOCSTI, "k");
	ioctl(alarm_slave, TIOCSTI, "\n");
}

TEST_F(SafeReadTest, InterruptedWaitIsResumed)
{
	SKIP_UNDER_EMULATOR();
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	char probe = '\n';
	if (ioctl(slave, TIOCSTI, &probe) < 0)
		GTEST_SKIP() << "this system refuses TIOCSTI";
	char buf[4];
	ASSERT_EQ(read(slave, buf, sizeof buf), 1);
	alarm_slave = slave;
	struct sigaction sa = {};
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, nullptr);
	setenv("TMOUT", "5", 1);
	ualarm(300000, 0);
	EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2);
	EXPECT_EQ(buf[0], 'k');
	signal(SIGALRM, SIG_DFL);
	close(master);
	close(slave);
}

} // namespace
