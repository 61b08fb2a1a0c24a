// The test main.  Library functions may end the process; an exit while a
// test runs would otherwise end the run with whatever status it gave (0 reads
// as a pass).  Unless the test expects it (a death test's child), an exit
// during a test is reported as that test's failure.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string running_test;
pid_t test_process;

class exit_guard : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &t) override
	{
		running_test = std::string(t.test_suite_name()) + "." + t.name();
		test_process = getpid();
	}
	void OnTestEnd(const testing::TestInfo &) override { running_test.clear(); }
};

void exit_during_test()
{
	if (running_test.empty() || getpid() != test_process || testing::internal::InDeathTestChild())
		return;
	fflush(stdout);
	fprintf(stderr, "FAILED: %s: the process exited before the test ended\n", running_test.c_str());
	_exit(1);
}

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	testing::UnitTest::GetInstance()->listeners().Append(new exit_guard);
	atexit(exit_during_test);
	return RUN_ALL_TESTS();
}
