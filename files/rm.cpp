// rm: remove files, or trees with -r.

#include "common/fs.h"
#include "common/libvk.h"


#include <sys/stat.h>

enum : unsigned long {
	OPT_f = 1 << 0,
	OPT_i = 1 << 1,
	OPT_R = 1 << 2,
	OPT_r = 1 << 3,
};

// Any name of / itself ("/", "//", "/usr/..", "link-to-root/"): nothing in
// it is removed.  A link to / named without a slash is only the link.
static bool is_root_directory(const char *path)
{
	struct stat root, st;
	return stat("/", &root) == 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
	       st.st_dev == root.st_dev && st.st_ino == root.st_ino;
}

int rm_main(int argc, char **argv)
{
	// The later of -f and -i wins.
	vk_opt_complementaly = "f-i:i-f";
	unsigned long opt = vk_getopt_ulflags(argc, argv, "fiRr");
	int flags = 0;
	if (opt & OPT_f)
		flags |= FILEOP_FORCE;
	if (opt & OPT_i)
		flags |= FILEOP_INTERACTIVE;
	if (opt & (OPT_R | OPT_r))
		flags |= FILEOP_RECURSE;
	argv += optind;
	if (!*argv) {
		if (opt & OPT_f)
			return 0;
		vk_show_usage();
	}

	int status = 0;
	for (; *argv; argv++) {
		if (is_root_directory(*argv)) {
			vk_error_msg("cannot remove the root directory `%s'", *argv);
			status = 1;
			continue;
		}
		const char *base = vk_get_last_path_component(*argv);
		if (vk_is_dot_or_dotdot(base)) {
			vk_error_msg("cannot remove `.' or `..'");
			status = 1;
			continue;
		}
		if (remove_file(*argv, flags) < 0)
			status = 1;
	}
	return status;
}
