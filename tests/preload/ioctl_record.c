/*
 * Preloaded by the network tool tests in place of the two requests this
 * machine's kernel does not have: the VLAN request and the device's
 * private overlay request.  With VK_IOCTL_RECORD set, each such request is
 * appended to that file as "REQUEST HEXBYTES" and succeeds, and the VLAN
 * support file reads as present (empty); every other request goes to the
 * kernel.  Without VK_IOCTL_RECORD nothing is changed.
 *
 * Built with the project's flags, so that where the headers rename ioctl
 * (64-bit time_t) and fopen (64-bit offsets, to fopen64) the definitions
 * below take the names the applet calls.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define REQ_VLAN 0x8983UL
#define REQ_OVERLAY 0x89C2UL

static void record(unsigned long req, const unsigned char *p, size_t n)
{
	const char *path = getenv("VK_IOCTL_RECORD");
	char line[256];
	size_t len = (size_t)snprintf(line, sizeof line, "%lx ", req);
	for (size_t i = 0; i < n && len + 3 < sizeof line; i++)
		len += (size_t)snprintf(line + len, sizeof line - len, "%02x", p[i]);
	line[len++] = '\n';
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		if (write(fd, line, len) < 0) {
		}
		close(fd);
	}
}

int ioctl(int fd, unsigned long req, ...)
{
	va_list ap;
	va_start(ap, req);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (getenv("VK_IOCTL_RECORD") && (req == REQ_VLAN || req == REQ_OVERLAY)) {
		record(req, arg, req == REQ_VLAN ? 56 : 40);
		return 0;
	}
	return (int)syscall(SYS_ioctl, fd, req, arg);
}

static FILE *(*next_fopen)(const char *, const char *);

static FILE *vlan_file(const char *path)
{
	if (getenv("VK_IOCTL_RECORD") && strcmp(path, "/proc/net/vlan/config") == 0)
		return next_fopen("/dev/null", "r");
	return NULL;
}

#include <dlfcn.h>

FILE *fopen(const char *path, const char *mode)
{
	if (!next_fopen)
		next_fopen = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen64");
	FILE *f = vlan_file(path);
	return f ? f : next_fopen(path, mode);
}
