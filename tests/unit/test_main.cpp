// The test main.  Library functions may end the process; an exit while a
// test runs would otherwise end the run with whatever status it gave (0 reads
// as a pass).  Unless the test expects it (a death test's child), an exit
// during a test is reported as that test's failure.
//
// In CI (CI=true) a skip is a test that did not run: it fails the run unless
// its reason is on the reviewed list, tests/allowed-skips.txt.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string running_test;
pid_t test_process;
std::string skip_reason;

// The reasons of the list: each entry is "REASON | WHY".
std::set<std::string> allowed_skips()
{
	std::set<std::string> reasons;
	FILE *f = fopen(VK_ALLOWED_SKIPS, "r");
	if (!f) {
		perror(VK_ALLOWED_SKIPS);
		exit(1);
	}
	char line[1024];
	while (fgets(line, sizeof line, f)) {
		std::string entry(line, strcspn(line, "\n"));
		if (entry.empty() || entry[0] == '#')
			continue;
		size_t bar = entry.find(" | ");
		if (bar == 0 || bar == std::string::npos || bar + 3 == entry.size()) {
			fprintf(stderr, "%s: an entry is 'REASON | WHY': %s\n", VK_ALLOWED_SKIPS, entry.c_str());
			exit(1);
		}
		reasons.insert(entry.substr(0, bar));
	}
	fclose(f);
	return reasons;
}

class exit_guard : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &t) override
	{
		running_test = std::string(t.test_suite_name()) + "." + t.name();
		test_process = getpid();
	}
	void OnTestEnd(const testing::TestInfo &) override { running_test.clear(); }
};

// A listener that sees each part result may raise no failure itself: the
// skip's reason is noted by one listener, and the failure raised by another.
class skip_reason_note : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override { skip_reason.clear(); }
	void OnTestPartResult(const testing::TestPartResult &r) override
	{
		if (r.skipped())
			skip_reason = r.message();
	}
};

class skip_check : public testing::EmptyTestEventListener {
	void OnTestEnd(const testing::TestInfo &t) override
	{
		if (t.result()->Skipped() && !allowed_skips().count(skip_reason))
			ADD_FAILURE() << "skipped in CI, and the reason is not in tests/allowed-skips.txt: "
				      << skip_reason;
	}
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
	const char *ci = getenv("CI");
	if (ci && strcmp(ci, "true") == 0) {
		testing::UnitTest::GetInstance()->listeners().Append(new skip_reason_note);
		testing::UnitTest::GetInstance()->listeners().Append(new skip_check);
	}
	return RUN_ALL_TESTS();
}
