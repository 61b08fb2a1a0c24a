// kill and killall: a signal to processes by id or by name; -l lists and
// translates signal names.

#include "common/libvk.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void list_signals()
{
	int column = 0;
	for (int n = 1; n < 128; n++) {
		const char *name = u_signal_names(nullptr, &n, 1);
		if (!name)
			continue;
		// printf returns the number of characters written, so column tracks the width of the row,
		// which ends once it passes 60.
		column += printf("%2d) %-16s", n, name);
		if (column > 60) {
			putchar('\n');
			column = 0;
		}
	}
	putchar('\n');
}

// Process ids are decimal: "010" is 10, not 8; "12abc" is no id at all.
bool parse_pid(const char *text, pid_t *pid)
{
	int v = 0;
	const char *s = text;
	for (; *s >= '0' && *s <= '9'; s++) {
		// The limit is tested before multiplying, because signed overflow is undefined. With v at
		// 214748364, a next digit of 7 gives the limit 214748364 and passes as 2147483647; an 8
		// gives 214748363 and is refused.
		if (v > (INT_MAX - (*s - '0')) / 10)
			return false;
		v = v * 10 + (*s - '0');
	}
	if (s == text || *s)
		return false;
	*pid = pid_t(v);
	return true;
}

} // namespace

int kill_main(int argc, char **argv)
{
	bool by_name = strcmp(vk_applet_name, "killall") == 0;
	if (argc < 2)
		vk_show_usage();
	int signo = SIGTERM;
	bool quiet = false;
	int first = 1;
	const char *arg = argv[1];

	if (strcmp(arg, "-l") == 0) {
		if (argc == 2) {
			list_signals();
		} else {
			for (int i = 2; i < argc; i++) {
				int n;
				if (const char *t = u_signal_names(argv[i], &n, -1))
					puts(t);
			}
		}
		vk_fflush_stdout_and_exit(0);
	}
	if (strcmp(arg, "-q") == 0) {
		quiet = true;
		first = 2;
		// When -q is the last word arg becomes null, which the test for a signal option below
		// allows for.
		arg = first < argc ? argv[first] : nullptr;
	}
	if (arg && arg[0] == '-') {
		if (!u_signal_names(arg + 1, &signo, 0))
			vk_error_msg_and_die("bad signal name '%s'", arg + 1);
		first++;
	}

	int failures = 0;
	if (!by_name) {
		for (int i = first; i < argc; i++) {
			pid_t pid;
			// Each id is parsed just before its own signal, so the ids ahead of a bad one have
			// already been signalled when the program stops here.
			if (!parse_pid(argv[i], &pid))
				vk_error_msg_and_die("Bad PID '%s'", argv[i]);
			if (kill(pid, signo) != 0) {
				vk_perror_msg("Could not kill pid '%d'", int(pid));
				failures++;
			}
		}
		return failures;
	}

	pid_t self = getpid();
	for (int i = first; i < argc; i++) {
		long *pids = find_pid_by_name(argv[i]);
		// A first entry of -1 means no match. Otherwise the ids run up to the first value that is
		// not positive.
		if (pids[0] == -1) {
			failures++;
			if (!quiet)
				vk_error_msg("%s: no process killed", argv[i]);
		}
		for (long *p = pids; *p > 0; p++) {
			// killall may match the name it was asked for, and must live to finish the list.
			if (*p == self)
				continue;
			if (kill(pid_t(*p), signo) != 0) {
				failures++;
				if (!quiet)
					vk_perror_msg("Could not kill pid '%ld'", *p);
			}
		}
		free(pids);
	}
	return failures;
}
