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

// Waits until fd is readable; 0 when it is, -1 with errno on failure.
static int wait_for_input(int fd, int limit)
{
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		struct timespec ts = {limit, 0};
		int r = ppoll(&p, 1, &ts, nullptr);
		if (r > 0) {
			if (p.revents & POLLNVAL) {
				errno = EBADF;
				return -1;
			}
			return 0;
		}
		if (r == 0) {
			printf("Shell exited due to idle timeout (%d seconds)\n", limit);
			vk_exit(0);
		}
		if (errno != EINTR)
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
