#include "common/libvk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

struct SafeReadTest : ::testing::Test {
	void TearDown() override { unsetenv("TMOUT"); }
};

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

// Input that arrives in time is read, and the next wait starts afresh.
TEST_F(SafeReadTest, InputBeforeTheLimitIsRead)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	pid_t typist = fork();
	if (typist == 0) {
		usleep(600000);
		(void)!write(master, "a\n", 2);
		usleep(600000);
		(void)!write(master, "b\n", 2);
		sleep(3);
		_exit(0);
	}
	setenv("TMOUT", "1", 1);
	char buf[8];
	EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2);
	EXPECT_EQ(buf[0], 'a');
	EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2);
	EXPECT_EQ(buf[0], 'b');
	kill(typist, SIGKILL);
	waitpid(typist, nullptr, 0);
	close(master);
	close(slave);
}

TEST_F(SafeReadTest, NoLimitForZeroOrText)
{
	for (const char *value : {"0", "abc", "-3"}) {
		int master, slave;
		ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
		pid_t typist = fork();
		if (typist == 0) {
			sleep(2);
			(void)!write(master, "z\n", 2);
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
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	int high = fcntl(slave, F_DUPFD, 1500);
	if (high < 0)
		GTEST_SKIP() << "descriptor limit below 1500";
	ASSERT_EQ(write(master, "q\n", 2), 2);
	setenv("TMOUT", "1", 1);
	char buf[4];
	EXPECT_EQ(safe_read(high, buf, sizeof buf), 2);
	close(high);
	close(master);
	close(slave);
}

void on_alarm(int) {}

// A signal during the wait restarts it; the data that follows is read.
TEST_F(SafeReadTest, InterruptedWaitIsResumed)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	struct sigaction sa = {};
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, nullptr);
	pid_t typist = fork();
	if (typist == 0) {
		sleep(1);
		(void)!write(master, "k\n", 2);
		sleep(2);
		_exit(0);
	}
	setenv("TMOUT", "5", 1);
	ualarm(300000, 0);
	char buf[4];
	EXPECT_EQ(safe_read(slave, buf, sizeof buf), 2);
	signal(SIGALRM, SIG_DFL);
	kill(typist, SIGKILL);
	waitpid(typist, nullptr, 0);
	close(master);
	close(slave);
}

} // namespace
