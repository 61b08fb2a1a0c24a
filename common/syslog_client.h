// A client of the system log: the datagrams the log daemon reads on
// /dev/log, the same bytes whichever C library the program is built on.
#pragma once

#include <syslog.h>

// The tag (nullptr: the program's name), LOG_PID, LOG_PERROR and
// LOG_NDELAY of OPTIONS, and the facility used where a message gives none
// (0 is the kernel's).
void vk_openlog(const char *tag, int options, int facility);

// One message "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT", sent as it is: no
// newline is added.
void vk_syslog(int priority, const char *format, ...)
	__attribute__((format(printf, 2, 3)));

void vk_closelog();
