// cp: copy files, or trees with -R; -d keeps links as links, -p keeps
// owners, permissions and times.

#include "common/fs.h"
#include "common/libvk.h"

#include <cstdlib>

enum : unsigned long {
	OPT_p = 1 << 0,
	OPT_d = 1 << 1,
	OPT_R = 1 << 2,
	OPT_f = 1 << 3,
	OPT_i = 1 << 4,
	OPT_a = 1 << 5,
	OPT_r = 1 << 6,
};

int cp_main(int argc, char **argv)
{
	unsigned long opt = vk_getopt_ulflags(argc, argv, "pdRfiar");
	if (opt & OPT_a)
		opt |= OPT_p | OPT_d | OPT_R;
	if (opt & OPT_r)
		opt |= OPT_R;
	// The first five option bits are the operation flags, but for the
	// dereference bit: sources are followed unless -d says otherwise.
	int flags = int(opt & 31) ^ FILEOP_DEREFERENCE;
	// Outside a tree copy a device or FIFO is read like a file (also with
	// -d, which is about links): `cp /dev/mtdblock0 fw.bin` wants the
	// data, not a second node.
	if (!(flags & FILEOP_RECURSE))
		flags |= FILEOP_CONTENTS;
	argc -= optind;
	argv += optind;
	if (argc < 2)
		vk_show_usage();
	char *dest = argv[argc - 1];

	if (argc == 2) {
		struct stat st;
		int source_kind = cp_mv_stat2(argv[0], &st, (flags & FILEOP_DEREFERENCE) ? vk_stat : vk_lstat);
		if (source_kind < 0)
			return 1;
		int dest_kind = cp_mv_stat(dest, &st);
		if (dest_kind < 0)
			return 1;
		if ((source_kind != 3 && dest_kind != 3) ||
		    (source_kind == 3 && (flags & FILEOP_RECURSE) && dest_kind == 0))
			return copy_file(argv[0], dest, flags) < 0;
	}

	int status = 0;
	for (int i = 0; i < argc - 1; i++) {
		char *target = concat_path_file(dest, vk_get_last_path_component(argv[i]));
		if (copy_file(argv[i], target, flags) < 0)
			status = 1;
		free(target);
	}
	return status;
}
