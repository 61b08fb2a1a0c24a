// umount: unmounts the named file systems, or all of them.

#include "common/libvk.h"

#include <mntent.h>
#include <sys/mount.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Loads the mount table into a linked list, then unmounts either its entries in turn or the names
// on the command line. umount_main collects the option letters into the shared flags and calls
// read_mounts first, because the lookups and umount_all see nothing but that list. For a named
// target, umount_one asks device_of and mount_dir_of for the matching entry and works on its
// directory.
struct mount_node {
	char *device;
	char *dir;
	mount_node *next;
};

mount_node *mounts; // newest (last line of the table) first
bool opt_all, opt_force, opt_remount;

void read_mounts()
{
	FILE *f = setmntent(vk_path_mtab_file, "r");
	if (!f) {
		// An unreadable table is only reported: the list stays empty, and a named target is then
		// passed to umount as it stands.
		vk_error_msg("Cannot open %s", vk_path_mtab_file);
		return;
	}
	while (struct mntent *e = getmntent(f)) {
		auto *n = static_cast<mount_node *>(xmalloc(sizeof(mount_node)));
		*n = {vk_xstrdup(e->mnt_fsname), vk_xstrdup(e->mnt_dir), mounts};
		mounts = n;
	}
	endmntent(f);
}

// With several mounts on one name, the newest wins because the list starts with the last table
// line. The result belongs to the list.
const char *mount_dir_of(const char *name)
{
	for (const mount_node *n = mounts; n; n = n->next)
		if (strcmp(name, n->dir) == 0 || strcmp(name, n->device) == 0)
			return n->dir;
	return nullptr;
}

// "rootfs" names no device: passing over it keeps `umount /` from looping
// on a system where it is the only entry for /.
const char *device_of(const char *name)
{
	for (mount_node *n = mounts; n; n = n->next) {
		if (strcmp(name, n->dir) != 0 && strcmp(name, n->device) != 0)
			continue;
		if (strcmp(n->device, "rootfs") == 0)
			continue;
		if (strcmp(n->device, "/dev/root") == 0) {
			// The node keeps the replacement, so later lookups compare against the real device
			// name and no longer match "/dev/root".
			free(n->device);
			n->device = find_real_root_device_name();
		}
		return n->device;
	}
	return nullptr;
}

bool umount_one(const char *name)
{
	const char *device = device_of(name);
	// A device argument is swapped for its directory: with /dev/sda1 mounted on /mnt, name becomes
	// "/mnt".
	if (device && strcmp(name, device) == 0) {
		if (const char *dir = mount_dir_of(device))
			name = dir;
	}
	if (!device)
		device = name;
	if (umount(name) == 0)
		return true;
	if (opt_force) {
		// The forced unmount is asked of the mount directory: Linux refuses
		// it on a device name.
		if (umount2(name, MNT_FORCE) == 0)
			return true;
		vk_error_msg("forced umount of %s failed!", device);
		return false;
	}
	// errno still comes from the plain umount above, as the forced branch always returns. A
	// successful remount counts as success.
	if (opt_remount && errno == EBUSY) {
		if (mount(device, name, nullptr, 0xC0ED0021UL, nullptr) == 0) {
			vk_error_msg("%s busy - remounted read-only", device);
			return true;
		}
		vk_error_msg("Cannot remount %s read-only", device);
	}
	return false;
}

int umount_all()
{
	int status = 0;
	for (const mount_node *n = mounts; n; n = n->next) {
		if (strstr(n->dir, "proc"))
			continue;
		if (umount(n->dir) == 0)
			continue;
		status = 1;
		if (errno == EBUSY) {
			vk_perror_msg("%s", n->dir);
		} else if (umount(n->dir) != 0) {
			printf("Couldn't umount %s on %s: %s\n", n->dir, n->device, strerror(errno));
		}
	}
	return status;
}

} // namespace

int umount_main(int argc, char **argv)
{
	if (argc < 2)
		vk_show_usage();
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		for (const char *c = argv[i] + 1; *c; c++) {
			switch (*c) {
			case 'a': opt_all = true; break;
			case 'f': opt_force = true; break;
			case 'r': opt_remount = true; break;
			case 'v': break;
			default: vk_show_usage();
			}
		}
	}
	read_mounts();
	if (opt_all)
		vk_fflush_stdout_and_exit(umount_all());

	int failures = 0;
	for (; i < argc; i++) {
		char path[PATH_MAX];
		// The table is searched by exact text, so a relative name or a symbolic link is resolved
		// first.
		if (!realpath(argv[i], path) || !umount_one(path)) {
			vk_perror_msg("%s", argv[i]);
			failures++;
		}
	}
	vk_fflush_stdout_and_exit(failures);
}
