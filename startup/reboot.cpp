// reboot: asks init to reboot, after an optional delay.

#include "common/libvk.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

// A delay is whole seconds, at most a day: anything else (a sign, a huge
// number) would otherwise turn into years of waiting.
static constexpr unsigned long max_delay = 86400;

static unsigned long parse_delay(const char *text)
{
	if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 5)
		vk_show_usage();
	unsigned long delay = strtoul(text, nullptr, 10);
	if (delay > max_delay)
		vk_show_usage();
	return delay;
}

int reboot_main(int argc, char **argv)
{
	char *delay_text = nullptr;
	unsigned long opt = vk_getopt_ulflags(argc, argv, "d:", &delay_text);
	if (opt & 1) {
		unsigned left = unsigned(parse_delay(delay_text));
		while (left)
			left = sleep(left);
	}
	return kill_init(SIGTERM);
}
