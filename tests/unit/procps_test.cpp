/*
 * Checks the reading of process records, the search for processes by name and the translation
 * between signal names and numbers. Parsing is tested on fixed stat lines, while scanning and
 * searching run against the live /proc, using this process and a forked child as known entries. A
 * scan keeps its position between calls and must be run until it returns null before a new one
 * starts from the beginning. The caller frees each record's cmdline and the pid arrays, but not
 * the record itself.
 */
#include "common/libvk.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The name may hold blanks, newlines and parentheses, so it ends at the last ')': "43 (a) b) R"
// gives "a) b". It is cut to 15 characters. Lines that stop early, lack the blank after the name
// or hold a non-number are refused.
TEST(Procps, ParseStatLines)
{
	const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
	struct {
		const char *line;
		bool ok;
		// Three characters: the state letter, 'W' when no pages are resident, and '<' or 'N' for
		// negative or positive nice. Nice -5 gives "R <". A zombie also has no pages but gets no
		// 'W'.
		const char *comm, *state;
		int ppid;
		unsigned long utime, stime, pages;
	} cases[] = {
		{"42 (sleep) S 7 42 42 0 -1 4194304 90 0 0 0 3 5 0 0 20 0 1 0 100 2000 36 18446744073709551615",
		 true, "sleep", "S  ", 7, 3, 5, 36},
		{"43 (a) b) R 1 0 0 0 -1 0 0 0 0 0 11 12 0 0 20 -5 1 0 100 2000 10", true, "a) b", "R <", 1, 11, 12, 10},
		{"44 (zombie) Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 19 1 0 100 0 0", true, "zombie", "Z N", 1, 0, 0, 0},
		{"2 (kthreadd) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0", true, "kthreadd", "SW ", 0, 0, 0, 0},
		{"45 (new\nline) S 1 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 100 0 4", true, "new\nline", "S  ", 1, 1, 2, 4},
		{"46 (0123456789abcdefghij) S 1 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 100 0 4", true, "0123456789abcde", "S  ", 1, 1, 2, 4},
		{"47 (short) S 1 0 0", false, "", "", 0, 0, 0, 0},
		{"48 (noblank)S 1 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 100 0 4", false, "", "", 0, 0, 0, 0},
		{"49 no parenthesis S 1", false, "", "", 0, 0, 0, 0},
		{"50 (x) S 1 0 0 0 -1 0 0 0 0 0 x 2 0 0 20 0 1 0 100 0 4", false, "", "", 0, 0, 0, 0},
		{"", false, "", "", 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		std::string text = c.line;
		process_record p{};
		ASSERT_EQ(procps_parse_stat(text.data(), text.size(), &p), c.ok) << c.line;
		if (!c.ok)
			continue;
		EXPECT_STREQ(p.comm, c.comm) << c.line;
		EXPECT_STREQ(p.state, c.state) << c.line;
		EXPECT_EQ(p.ppid, c.ppid);
		EXPECT_EQ(p.utime, c.utime);
		EXPECT_EQ(p.stime, c.stime);
		// The line counts pages and the record holds KiB, so 36 pages of 4 KiB become 144.
		EXPECT_EQ(p.rss, c.pages * page_kib);
	}
}

TEST(Procps, ScanFindsThisProcessAndStartsAgain)
{
	// The second round fails unless the first one, on reaching the end, has reset the scan.
	for (int round = 0; round < 2; round++) {
		bool seen = false;
		int count = 0;
		while (process_record *p = procps_scan(1)) {
			count++;
			if (p->pid == getpid()) {
				seen = true;
				EXPECT_EQ(p->ppid, getppid());
				ASSERT_NE(p->cmdline, nullptr);
				EXPECT_NE(strstr(p->cmdline, "unit_tests"), nullptr) << p->cmdline;
				// A process that reads its own entry is running at that moment.
				EXPECT_EQ(p->state[0], 'R');
			}
			free(p->cmdline);
		}
		EXPECT_TRUE(seen);
		EXPECT_GT(count, 0);
	}
}

TEST(Procps, ScanShowsAZombie)
{
	pid_t child = fork();
	ASSERT_GE(child, 0);
	// _exit keeps the child from running the parent's exit handlers or flushing its copied
	// buffers.
	if (child == 0)
		_exit(0);
	// Unreaped, the child stays a zombie until waitpid below.
	siginfo_t info{};
	// WNOWAIT waits for the exit but leaves the child unreaped, so the scan below is sure to meet
	// it as a zombie.
	ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
	bool seen = false;
	while (process_record *p = procps_scan(1)) {
		if (p->pid == child) {
			seen = true;
			EXPECT_EQ(p->state[0], 'Z');
			EXPECT_EQ(p->state[1], ' ');
			// A zombie has no command line left, which the scan reports as null.
			EXPECT_EQ(p->cmdline, nullptr);
		}
		free(p->cmdline);
	}
	waitpid(child, nullptr, 0);
	EXPECT_TRUE(seen);
}

// The expected name comes from the kernel's own entry, which holds at most 15 characters and ends
// in a newline that chomp removes.
TEST(Procps, FindPidByName)
{
	char comm[64] = {};
	FILE *f = fopen("/proc/self/comm", "r");
	ASSERT_NE(f, nullptr);
	ASSERT_NE(fgets(comm, sizeof comm, f), nullptr);
	fclose(f);
	chomp(comm);
	// Twenty more letters. If comm already has 15 characters, cutting this to 15 gives comm again
	// and must match; a shorter name must not.
	std::string longer = std::string(comm) + std::string(20, 'x');

	for (const std::string &name : {std::string(comm), longer}) {
		long *pids = find_pid_by_name(name.c_str());
		bool seen = false;
		// A zero ends the array. No match is reported as -1 followed by that zero, so the loop
		// also works then.
		for (long *p = pids; *p; p++)
			seen |= *p == getpid();
		// The name is cut at 15 characters only when the command name is.
		EXPECT_EQ(seen, strlen(comm) == 15 || name == comm) << name;
		free(pids);
	}
	long *none = find_pid_by_name("no-such-process");
	EXPECT_EQ(none[0], -1);
	EXPECT_EQ(none[1], 0);
	free(none);
}

struct signal_case {
	// The text to translate, either a number or a name in any letter case, with or without "SIG".
	const char *name;
	// With -1 the result is the number as text; 0 and 1 give a name, but 1 refuses the name
	// "exit".
	int list_mode;
	const char *result; // null: no translation
	int signo;          // stored number, when there is a result
};

// A number gives the bare name, "9" to "KILL", while a name comes back with its prefix, "hup" to
// "SIGHUP". Aliases keep the name asked for, so "CLD" returns "SIGCLD" with the number of SIGCHLD.
// "EXIT" has no prefixed form, and numbers from 128 up are refused.
TEST(SignalNames, Translations)
{
	const std::string term = std::to_string(SIGTERM);
	const std::string chld = std::to_string(SIGCHLD);
	const signal_case cases[] = {
		{"9", 0, "KILL", SIGKILL},
		{"0", 0, "EXIT", 0},
		{"0", 1, "EXIT", 0},
		{"sigterm", 0, "SIGTERM", SIGTERM},
		{"SIGHUP", 1, "SIGHUP", SIGHUP},
		{"hup", 0, "SIGHUP", SIGHUP},
		{"Usr1", 0, "SIGUSR1", SIGUSR1},
		{"TERM", -1, term.c_str(), SIGTERM},
		{"chld", -1, chld.c_str(), SIGCHLD},
		{"CLD", 0, "SIGCLD", SIGCHLD},
		{"IOT", 0, "SIGIOT", SIGABRT},
		{"exit", 0, "EXIT", 0},
		{"exit", 1, nullptr, 0},
		{"sigexit", 0, nullptr, 0},
		{"SIG", 0, nullptr, 0},
		{"9x", 0, nullptr, 0},
		{"200", 0, nullptr, 0},
		{"128", 0, nullptr, 0},
		{"99999999999999999999", 0, nullptr, 0},
		{"FOO", 0, nullptr, 0},
	};
	for (const auto &c : cases) {
		// A value outside the table, so a result that does not store its number fails the last
		// check.
		int signo = -7;
		const char *r = u_signal_names(c.name, &signo, c.list_mode);
		if (!c.result) {
			EXPECT_EQ(r, nullptr) << c.name;
			continue;
		}
		ASSERT_NE(r, nullptr) << c.name;
		EXPECT_STREQ(r, c.result) << c.name;
		EXPECT_EQ(signo, c.signo) << c.name;
	}
}

// With a null name the number is read from signo. Here the names carry the prefix, except "EXIT",
// which list mode 1 hides. Numbers without a row, such as 33 and -1, give null.
TEST(SignalNames, NumbersToNames)
{
	const struct {
		int signo, list_mode;
		const char *name;
	} cases[] = {
		{0, 0, "EXIT"},      {0, 1, nullptr},          {SIGHUP, 1, "SIGHUP"},
		{SIGABRT, 0, "SIGABRT"}, {SIGCHLD, 0, "SIGCHLD"}, {SIGIO, 0, "SIGIO"},
		{SIGWINCH, 1, "SIGWINCH"}, {33, 0, nullptr},    {-1, 0, nullptr},
	};
	for (const auto &c : cases) {
		int signo = c.signo;
		const char *r = u_signal_names(nullptr, &signo, c.list_mode);
		if (c.name)
			EXPECT_STREQ(r, c.name) << c.signo;
		else
			EXPECT_EQ(r, nullptr) << c.signo;
	}
}

// Every row carries this build's own number for its name.
TEST(SignalNames, TableHoldsThePlatformNumbers)
{
	const struct {
		const char *name;
		int number;
	} platform[] = {
		{"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL},
		{"ABRT", SIGABRT}, {"FPE", SIGFPE}, {"KILL", SIGKILL}, {"SEGV", SIGSEGV},
		{"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
		{"USR2", SIGUSR2}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},
		{"TSTP", SIGTSTP}, {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU}, {"TRAP", SIGTRAP},
		{"BUS", SIGBUS}, {"SYS", SIGSYS}, {"URG", SIGURG}, {"IO", SIGIO},
		{"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
		{"WINCH", SIGWINCH},
#ifdef SIGEMT
		{"EMT", SIGEMT},
#endif
#ifdef SIGPWR
		{"PWR", SIGPWR},
#endif
	};
	for (const auto &s : platform) {
		int signo = -1;
		ASSERT_NE(u_signal_names(s.name, &signo, 1), nullptr) << s.name;
		EXPECT_EQ(signo, s.number) << s.name;
	}
	EXPECT_STREQ(signal_names[0].name, "EXIT");
	EXPECT_EQ(signal_names[0].number, 0);
	// Starts at 1 because row 0 is EXIT, the only one allowed to hold zero.
	for (size_t i = 1; i < signal_names_count; i++) {
		EXPECT_GT(signal_names[i].number, 0);
		EXPECT_LT(signal_names[i].number, 128);
	}
}

} // namespace
