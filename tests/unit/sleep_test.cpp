// vk_sleep_us: the whole pause, also when signals interrupt it.

#include "common/sleep.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <ctime>

namespace {

// Written by the signal handler and read by the test, hence the type that is allowed for this.
volatile sig_atomic_t interruptions;

void count_interruption(int)
{
	interruptions = interruptions + 1;
}

double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond part may be negative and still adds up: from 5.9 to 6.1 it is 1 - 0.8 = 0.2.
	return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST(SleepUs, SignalsDoNotCutThePauseShort)
{
	// Without SA_RESTART each tick interrupts nanosleep with EINTR.
	struct sigaction act = {}, old;
	act.sa_handler = count_interruption;
	sigemptyset(&act.sa_mask);
	ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
	struct itimerval tick = {{0, 20000}, {0, 20000}}, off = {};
	interruptions = 0;
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
	vk_sleep_us(300000);
	// The timer stops before the old action comes back, since a late SIGALRM with the default
	// action would end the process.
	setitimer(ITIMER_REAL, &off, nullptr);
	double took = seconds_since(start);
	sigaction(SIGALRM, &old, nullptr);
	EXPECT_GE(took, 0.3);
	// A tick every 20 ms gives about 15 in the pause; asking for 3 leaves slack for a busy
	// machine.
	EXPECT_GE(interruptions, 3);
}

TEST(SleepUs, ShortAndZeroPauses)
{
	struct {
		unsigned long long us;
		// Only a lower bound, as a pause may run long. The 1.2 s row needs whole seconds split
		// off, because nanosleep refuses a nanosecond part of a second or more.
		double at_least;
	} cases[] = {{0, 0.0}, {1500, 0.0015}, {1200000, 1.2}};
	for (auto &c : cases) {
		timespec start;
		clock_gettime(CLOCK_MONOTONIC, &start);
		vk_sleep_us(c.us);
		EXPECT_GE(seconds_since(start), c.at_least) << c.us;
	}
}

} // namespace
