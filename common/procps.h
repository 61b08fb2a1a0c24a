// The process table under /proc, and signal names and numbers.
#pragma once

#include <cstddef>

// One process, as procps_scan reads it.
struct process_record {
	int pid;
	char user[9];  // owner name (at most 8 characters) or the numeric uid
	char state[4]; // state letter, 'W' or blank, '<' / 'N' or blank
	unsigned long rss; // resident size in KiB
	int ppid;
	unsigned cpu_share; // left 0 by the scan, for the caller
	unsigned long stime;
	unsigned long utime;
	char *cmdline; // only when asked for; owned by the caller (free)
	char comm[16];
};

// The next process of the scan, or null at its end (the call after that
// starts a new scan).  The record is static and overwritten by each call.
process_record *procps_scan(int with_cmdline);

// Reads the stat line of one process into `p` (comm, state, ppid, ticks,
// rss).  `text` is changed.  False when the line is not one of a process.
bool procps_parse_stat(char *text, size_t len, process_record *p);

// A new array (owned by the caller) of the ids of the processes whose
// command name equals the first 15 characters of `name`, ended by 0; when
// none matches it holds -1 (and then 0).
long *find_pid_by_name(const char *name);

struct signal_name {
	char name[7]; // without "SIG"
	int number;
};

// The signal names, with this processor's numbers; the first row is EXIT 0.
extern const signal_name signal_names[];
extern const size_t signal_names_count;

// Name to number and back (see procps.cpp); the result is static and valid
// until the next call.
const char *u_signal_names(const char *name, int *signo, int list_mode);
