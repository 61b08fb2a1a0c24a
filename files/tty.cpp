// tty: the terminal on standard input.  Errors exit with 2, not 1.

#include "common/libvk.h"

#include <unistd.h>

int tty_main(int argc, char **argv)
{
	vk_default_error_retval = 2;
	unsigned long silent = vk_getopt_ulflags(argc, argv, "s");
	vk_warn_ignoring_args(argc - optind);

	const char *name = ttyname(STDIN_FILENO);
	if (!silent)
		puts(name ? name : "not a tty");
	vk_fflush_stdout_and_exit(name ? 0 : 1);
}
