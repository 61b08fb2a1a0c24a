/*
 * Preloaded by the date tests in place of the system library's
 * clock_settime: the requested time is appended to the file named by
 * VK_CLOCK_RECORD as "CLOCK SECONDS NANOSECONDS" and the clock is left
 * alone.  Without VK_CLOCK_RECORD the call fails with EPERM, so a test that
 * forgot it can never reach the real clock through here.
 *
 * Built with the project's flags: where time_t is made 64 bits wide on a
 * 32-bit target, <time.h> renames the definition below to the 64-bit entry
 * point that the applet calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int clock_settime(clockid_t clock, const struct timespec *ts)
{
	const char *path = getenv("VK_CLOCK_RECORD");
	char line[80];
	int n, fd, ok;

	if (!path) {
		errno = EPERM;
		return -1;
	}
	n = snprintf(line, sizeof line, "%d %lld %ld\n", (int)clock, (long long)ts->tv_sec,
	             (long)ts->tv_nsec);
	fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return -1;
	ok = write(fd, line, (size_t)n) == n;
	if (close(fd) < 0 || !ok)
		return -1;
	return 0;
}
