// klogd: pass the kernel's log messages to the system log.

#include "common/libvk.h"

#include <signal.h>
#include <sys/klog.h>
#include "common/syslog_client.h"
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static volatile sig_atomic_t exit_due;

static void on_exit_signal(int) { exit_due = 1; }

[[noreturn]] static void klogd_exit()
{
	klogctl(7, nullptr, 0);
	klogctl(0, nullptr, 0);
	vk_syslog(LOG_NOTICE, "Kernel log daemon exiting.");
	exit(0);
}

// Logs each whole line of what one read returned; a "<N>" at the start of
// a line gives its level.
static void log_lines(char *buf, size_t n)
{
	size_t i = 0;
	while (i < n) {
		int level = LOG_INFO;
		if (buf[i] == '<') {
			size_t j = i + 1;
			int v = 0;
			while (j < n && buf[j] >= '0' && buf[j] <= '9' && j - i < 8)
				v = v * 10 + (buf[j++] - '0');
			if (j > i + 1 && j < n && buf[j] == '>') {
				level = v;
				i = j + 1;
			}
		}
		char *nl = static_cast<char *>(memchr(buf + i, '\n', n - i));
		if (!nl)
			return;
		*nl = 0;
		vk_syslog(level, "%s", buf + i);
		i = size_t(nl - buf) + 1;
	}
}

int klogd_main(int argc, char **argv)
{
	int console_level = 0;
	bool foreground = false;
	int opt;
	while ((opt = getopt(argc, argv, "c:n")) > 0) {
		if (opt == 'c') {
			if (optarg[0] < '1' || optarg[0] > '8' || optarg[1])
				vk_show_usage();
			console_level = optarg[0] - '0';
		} else if (opt == 'n') {
			foreground = true;
		} else {
			vk_show_usage();
		}
	}
	if (!foreground && daemon(0, 1) != 0)
		vk_perror_msg_and_die("daemon");
	vk_openlog("kernel", 0, 0);

	// The handler only sets a flag: the read returns with EINTR and the
	// loop ends the daemon outside the handler.
	struct sigaction act = {};
	act.sa_handler = on_exit_signal;
	sigaction(SIGINT, &act, nullptr);
	sigaction(SIGTERM, &act, nullptr);
	signal(SIGHUP, SIG_IGN);

	klogctl(1, nullptr, 0);
	if (console_level)
		klogctl(8, nullptr, console_level);
	vk_syslog(LOG_NOTICE, "klogd started: Varkit v1.00 (2011.06.18-03:35+0000)");

	char buf[4096];
	for (;;) {
		if (exit_due)
			klogd_exit();
		memset(buf, 0, sizeof buf);
		int n = klogctl(2, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			int e = errno;
			vk_syslog(LOG_ERR, "klogd: Error return from sys_sycall: %d - %s.\n", e, strerror(e));
			exit(1);
		}
		log_lines(buf, size_t(n));
	}
}
