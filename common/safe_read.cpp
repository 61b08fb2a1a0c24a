// The idle-limited read.  A person at a terminal who types nothing for
// TMOUT seconds (300 when unset) ends the process.  Files, pipes and
// sockets are read without the limit: a slow producer is not idle.

#include "common/libvk.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

static int idle_limit()
{
	const char *t = getenv("TMOUT");
	return t ? atoi(t) : 300;
}

static struct timespec monotonic_now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

// Waits until fd is readable; 0 when it is, -1 with errno on failure.  The
// limit is a deadline: a wait that a signal cuts short, or one that comes
// back early (as ppoll under some emulators does), waits out the rest.
static int wait_for_input(int fd, int limit)
{
	struct timespec deadline = monotonic_now();
	deadline.tv_sec += limit;
	for (;;) {
		struct timespec now = monotonic_now();
		struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
		if (left.tv_nsec < 0) {
			left.tv_sec--;
			left.tv_nsec += 1000000000L;
		}
		if (left.tv_sec < 0) {
			printf("Shell exited due to idle timeout (%d seconds)\n", limit);
			vk_exit(0);
		}
		struct pollfd p = {fd, POLLIN, 0};
		int r = ppoll(&p, 1, &left, nullptr);
		if (r > 0) {
			if (p.revents & POLLNVAL) {
				errno = EBADF;
				return -1;
			}
			return 0;
		}
		if (r < 0 && errno != EINTR)
			return -1;
	}
}

ssize_t safe_read(int fd, void *buf, size_t count)
{
	return safe_read_terminal(fd, buf, count, isatty(fd));
}

ssize_t safe_read_terminal(int fd, void *buf, size_t count, bool terminal)
{
	for (;;) {
		int limit = terminal ? idle_limit() : 0;
		if (limit > 0 && wait_for_input(fd, limit) < 0)
			return -1;
		ssize_t n = read(fd, buf, count);
		if (n >= 0 || errno != EINTR)
			return n;
	}
}
