// df: size, use and free space of the mounted file systems, in KiB.

#include "common/libvk.h"

#include <mntent.h>
#include <sys/statfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char *root_device;

// Block counts times the block size pass 4 GiB on large media: the sums
// are 64-bit on every processor.
uint64_t kib(uint64_t blocks, uint64_t block_size)
{
	return (blocks * block_size + 512) / 1024;
}

// Returns false when the file system could not be examined.
bool show(const struct mntent *e, bool skip_empty)
{
	struct statfs s;
	if (statfs(e->mnt_dir, &s) != 0) {
		vk_perror_msg("%s", e->mnt_dir);
		return false;
	}
	if (skip_empty && s.f_blocks == 0)
		return true;
	if (strcmp(e->mnt_fsname, "rootfs") == 0)
		return true;
	const char *device = e->mnt_fsname;
	if (strcmp(device, "/dev/root") == 0) {
		if (!root_device)
			root_device = find_real_root_device_name();
		device = root_device;
	}
	// The counts are in fragments where the file system has them.
	uint64_t size = s.f_frsize ? uint64_t(s.f_frsize) : uint64_t(s.f_bsize);
	uint64_t blocks = s.f_blocks, free_blocks = s.f_bfree, avail = s.f_bavail;
	uint64_t used = blocks >= free_blocks ? blocks - free_blocks : 0;
	uint64_t base = used + avail;
	uint64_t percent = base ? (used * 100 + base / 2) / base : 0;
	printf("%-21s%9llu %9llu %9llu %3llu%% %s\n", device, (unsigned long long)kib(blocks, size),
	       (unsigned long long)kib(used, size), (unsigned long long)kib(avail, size),
	       (unsigned long long)percent, e->mnt_dir);
	return true;
}

} // namespace

int df_main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "k")) != -1)
		if (c != 'k')
			vk_show_usage();
	int status = 0;
	printf("Filesystem%11s%-15sUsed Available Use%% Mounted on\n", "", "1k-blocks");
	if (optind >= argc) {
		FILE *f = setmntent(vk_path_mtab_file, "r");
		if (!f)
			vk_perror_msg_and_die("%s", vk_path_mtab_file);
		while (struct mntent *e = getmntent(f))
			if (!show(e, true))
				status = 1;
		endmntent(f);
	} else {
		for (int i = optind; i < argc; i++) {
			struct mntent *e = find_mount_point(argv[i], vk_path_mtab_file);
			if (!e) {
				vk_error_msg("%s: can't find mount point.", argv[i]);
				status = 1;
				continue;
			}
			if (!show(e, false))
				status = 1;
		}
	}
	vk_fflush_stdout_and_exit(status);
}
