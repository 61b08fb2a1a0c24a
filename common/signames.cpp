// Signal names and numbers.  The numbers come from this build's own
// <signal.h>, so each processor gets its own (SIGUSR1 is 16 on MIPS and 10
// on x86).

#include "common/procps.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>

const signal_name signal_names[] = {
	{"EXIT", 0},
	{"HUP", SIGHUP},
	{"INT", SIGINT},
	{"QUIT", SIGQUIT},
	{"ILL", SIGILL},
	{"ABRT", SIGABRT},
	{"FPE", SIGFPE},
	{"KILL", SIGKILL},
	{"SEGV", SIGSEGV},
	{"PIPE", SIGPIPE},
	{"ALRM", SIGALRM},
	{"TERM", SIGTERM},
	{"USR1", SIGUSR1},
	{"USR2", SIGUSR2},
	{"CHLD", SIGCHLD},
	{"CONT", SIGCONT},
	{"STOP", SIGSTOP},
	{"TSTP", SIGTSTP},
	{"TTIN", SIGTTIN},
	{"TTOU", SIGTTOU},
	{"TRAP", SIGTRAP},
#ifdef SIGIOT
	{"IOT", SIGIOT},
#endif
#ifdef SIGEMT
	{"EMT", SIGEMT},
#endif
	{"BUS", SIGBUS},
	{"SYS", SIGSYS},
	{"URG", SIGURG},
	{"IO", SIGIO},
#ifdef SIGPOLL
	{"POLL", SIGPOLL},
#endif
	// The System V name of SIGCHLD; not every C library defines it.
	{"CLD", SIGCHLD},
	{"XCPU", SIGXCPU},
	{"XFSZ", SIGXFSZ},
	{"VTALRM", SIGVTALRM},
	{"PROF", SIGPROF},
#ifdef SIGPWR
	{"PWR", SIGPWR},
#endif
	{"WINCH", SIGWINCH},
};
const size_t signal_names_count = sizeof signal_names / sizeof signal_names[0];

namespace {

char signal_text[16];

const char *with_prefix(size_t i)
{
	if (i == 0)
		return signal_names[0].name;
	snprintf(signal_text, sizeof signal_text, "SIG%s", signal_names[i].name);
	return signal_text;
}

// The first row from `start` with the number, or the table's size.
size_t row_of_number(int signo, size_t start)
{
	size_t i = start;
	while (i < signal_names_count && signal_names[i].number != signo)
		i++;
	return i;
}

} // namespace

// name null: *signo to its name with "SIG" ("EXIT" for 0).
// name a decimal number below 128: stored in *signo, its name without "SIG".
// Otherwise a name, with or without "SIG", in any case: its number stored,
// and the name with "SIG" returned (list_mode < 0: the number as text).
// The walk skips EXIT unless list_mode is 0.  Null when nothing matches.
const char *u_signal_names(const char *name, int *signo, int list_mode)
{
	size_t start = list_mode == 0 ? 0 : 1;
	if (!name) {
		size_t i = row_of_number(*signo, start);
		return i < signal_names_count ? with_prefix(i) : nullptr;
	}
	if (*name >= '0' && *name <= '9') {
		int n = 0;
		for (const char *s = name; *s; s++) {
			if (*s < '0' || *s > '9')
				return nullptr;
			n = n * 10 + (*s - '0');
			if (n >= 128)
				return nullptr;
		}
		*signo = n;
		size_t i = row_of_number(n, 0);
		return i < signal_names_count ? signal_names[i].name : nullptr;
	}
	bool has_sig = strncasecmp(name, "SIG", 3) == 0;
	for (size_t i = start; i < signal_names_count; i++) {
		if (strcasecmp(name, signal_names[i].name) != 0 &&
		    (i == 0 || !has_sig || strcasecmp(name + 3, signal_names[i].name) != 0))
			continue;
		*signo = signal_names[i].number;
		if (list_mode < 0) {
			snprintf(signal_text, sizeof signal_text, "%d", signal_names[i].number);
			return signal_text;
		}
		return with_prefix(i);
	}
	return nullptr;
}
