// mknod: make a FIFO or a device node.

#include "common/fs.h"
#include "common/libvk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

// Creates one FIFO or device node, with the operand count and the device numbers checked ahead of
// the single mknod() call.
int mknod_main(int argc, char **argv)
{
	mode_t mode = 0666;
	bool exact = false;
	int c;
	while ((c = getopt(argc, argv, "m:")) != -1) {
		if (c != 'm')
			vk_show_usage();
		mode = 0666;
		if (!vk_parse_mode(optarg, &mode))
			vk_show_usage();
		exact = true;
	}
	// An explicit -m has to be applied in full. Without it the umask still trims the default: 0666
	// under umask 022 becomes 0644.
	if (exact)
		umask(0);
	argc -= optind;
	argv += optind;
	if (argc < 2)
		vk_show_usage();

	mode_t type;
	switch (argv[1][0]) {
	case 'p': type = S_IFIFO; break;
	case 'c':
	case 'u': type = S_IFCHR; break;
	case 'b': type = S_IFBLK; break;
	default: vk_show_usage();
	}
	dev_t device = 0;
	if (type == S_IFIFO) {
		if (argc != 2)
			vk_show_usage();
	} else {
		if (argc != 4)
			vk_show_usage();
		unsigned long major = vk_xgetularg10_bnd(argv[2], 0, 255);
		unsigned long minor = vk_xgetularg10_bnd(argv[3], 0, 255);
		// Both numbers fit in eight bits, so major 8 and minor 1 pack to 8 * 256 + 1 = 2049.
		device = dev_t(major * 256 + minor);
	}
	if (mknod(argv[0], (mode & 07777) | type, device) < 0)
		vk_perror_msg_and_die("%s", argv[0]);
	return 0;
}
