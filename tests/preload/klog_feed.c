/* Stands in for the kernel log in tests of klogd and dmesg, so that no test
 * reads destructively, clears or changes the level of the machine's kernel
 * log.  klogctl() here:
 *   reads (2, 3, 4) serve the file $VK_KLOG_FEED: 3 and 4 all of it, 2 the
 *   next part (parts separated by a form feed), then, after a short pause,
 *   fail with EINTR for ever;
 *   every call appends "TYPE LEN" to $VK_KLOG_RECORD. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <time.h>
#include <unistd.h>

static long feed_pos;

static void record(int type, int len)
{
	const char *path = getenv("VK_KLOG_RECORD");
	if (!path)
		return;
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
	if (fd < 0)
		return;
	char line[64];
	int n = snprintf(line, sizeof line, "%d %d\n", type, len);
	if (write(fd, line, (size_t)n) < 0) {
	}
	close(fd);
}

static long slurp(char *buf, long cap, char *all, long *all_len)
{
	const char *path = getenv("VK_KLOG_FEED");
	*all_len = 0;
	if (!path)
		return 0;
	FILE *f = fopen(path, "rb");
	if (!f)
		return 0;
	*all_len = (long)fread(all, 1, 1 << 20, f);
	fclose(f);
	(void)buf;
	(void)cap;
	return *all_len;
}

int klogctl(int type, char *buf, int len)
{
	record(type, len);
	if (type != 2 && type != 3 && type != 4)
		return 0;
	static char all[1 << 20];
	long all_len;
	slurp(buf, len, all, &all_len);
	if (type == 3 || type == 4) {
		long n = all_len < len ? all_len : len;
		memcpy(buf, all, (size_t)n);
		return (int)n;
	}
	if (feed_pos >= all_len) {
		struct timespec ts = {0, 20 * 1000 * 1000};
		nanosleep(&ts, NULL);
		errno = EINTR;
		return -1;
	}
	char *ff = memchr(all + feed_pos, '\f', (size_t)(all_len - feed_pos));
	long end = ff ? ff - all : all_len;
	long n = end - feed_pos;
	if (n > len)
		n = len;
	memcpy(buf, all + feed_pos, (size_t)n);
	feed_pos += n + (ff && feed_pos + n == end ? 1 : 0);
	return (int)n;
}
