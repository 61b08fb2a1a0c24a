// mkdir: make directories, with their parents under -p.

#include "common/fs.h"
#include "common/libvk.h"

#include <getopt.h>

// Hands each operand to vk_make_directory in command-line order, with one mode and one set of
// flags for them all. A failed operand sets the exit status to 1 but does not stop the ones after
// it.
enum : unsigned long {
	OPT_m = 1 << 0,
	OPT_p = 1 << 1,
};

static const struct option mkdir_long_options[] = {
	{"mode", required_argument, nullptr, 'm'},
	{"parents", no_argument, nullptr, 'p'},
	{nullptr, 0, nullptr, 0},
};

int mkdir_main(int argc, char **argv)
{
	vk_applet_long_options = mkdir_long_options;
	char *mode_text = nullptr;
	unsigned long opt = vk_getopt_ulflags(argc, argv, "m:p", &mode_text);
	// -1 stands for no -m, which keeps that case apart from an explicit mode of 0.
	long mode = -1;
	if (opt & OPT_m) {
		mode_t m = 0777;
		if (!vk_parse_mode(mode_text, &m))
			vk_error_msg_and_die("invalid mode `%s'", mode_text);
		mode = long(m);
	}
	argv += optind;
	if (!*argv)
		vk_show_usage();

	int status = 0;
	for (; *argv; argv++)
		if (vk_make_directory(*argv, mode, (opt & OPT_p) ? FILEOP_RECURSE : 0) < 0)
			status = 1;
	return status;
}
