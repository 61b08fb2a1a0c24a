// dmesg: print or clear the kernel's log buffer, or set the console level.

#include "common/libvk.h"

#include <sys/klog.h>
#include <unistd.h>

#include <cstdlib>

// Either sets the console level and returns, or reads the kernel's buffer once, clearing it too
// with -c, and prints it without the level prefixes.
int dmesg_main(int argc, char **argv)
{
	bool clear = false;
	long level = -1, size = 8196;
	int opt;
	while ((opt = getopt(argc, argv, "cn:s:")) > 0) {
		switch (opt) {
		case 'c':
			clear = true;
			break;
		case 'n':
			level = vk_xgetlarg(optarg, 10, 0, 10);
			break;
		case 's':
			size = vk_xgetlarg(optarg, 10, 4096, 524288);
			break;
		default:
			vk_show_usage();
		}
	}
	if (optind < argc)
		vk_show_usage();
	if (level >= 0) {
		if (klogctl(8, nullptr, int(level)) < 0)
			vk_perror_nomsg_and_die();
		return 0;
	}
	char *buf = static_cast<char *>(xmalloc(size_t(size)));
	int n = klogctl(clear ? 4 : 3, buf, int(size));
	if (n < 0)
		vk_perror_nomsg_and_die();
	// Each line without its "<N>" prefix.
	char last = '\n';
	for (int i = 0; i < n;) {
		// last starts as a newline so that the first line is stripped too: "<6>link up" prints as
		// "link up", while a '<' further along a line is kept.
		if (last == '\n' && buf[i] == '<') {
			int j = i + 1;
			while (j < n && buf[j] >= '0' && buf[j] <= '9')
				j++;
			if (j < n && buf[j] == '>')
				j++;
			i = j;
			if (i >= n)
				break;
		}
		putchar(buf[i]);
		last = buf[i++];
	}
	if (last != '\n')
		putchar('\n');
	vk_fflush_stdout_and_exit(0);
}
