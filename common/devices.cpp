// Device nodes and terminals, the kernel release, mount points and the
// root device.

#include "common/devices.h"

#include "common/fs.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Answers questions about the system from device nodes, uname() and the mount table. The two
// lookups rest on device numbers: device_of() turns a stat result into the number to look for,
// find_mount_point() seeks it in a mount table, and find_real_root_device_name() among the nodes
// directly under /dev. No function here needs another to have run first.
const char vk_path_mtab_file[] = "/proc/mounts";

int device_open(const char *device, int mode)
{
	int fd = -1;
	for (int attempt = 0; attempt < 5 && fd < 0; attempt++)
		fd = open(device, mode | O_NONBLOCK, 0600);
	// The added O_NONBLOCK keeps open() from waiting on the device; setting `mode` as the flags
	// clears it again unless the caller asked for it.
	if (fd >= 0 && !(mode & O_NONBLOCK))
		fcntl(fd, F_SETFL, mode);
	return fd;
}

void get_terminal_width_height(int, int *width, int *height)
{
	if (width)
		*width = 80;
	if (height)
		*height = 24;
}

int get_kernel_revision()
{
	struct utsname name;
	if (uname(&name) < 0) {
		vk_perror_msg("cannot get system information");
		return 0;
	}
	int part[3] = {0, 0, 0};
	const char *s = name.release;
	// atoi() stops at the first non-digit, so "5.10.3-rc1" gives 5, 10 and 3, and the result is 5
	// * 65536 + 10 * 256 + 3 = 330243. Parts that are absent stay 0.
	for (int i = 0; i < 3 && s; i++) {
		part[i] = atoi(s);
		s = strchr(s, '.');
		if (s)
			s++;
	}
	return part[0] * 65536 + part[1] * 256 + part[2];
}

// The device number a name stands for: its own for a block device, else
// the one of the file system that holds it.
static dev_t device_of(const struct stat &st)
{
	return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
}

struct mntent *find_mount_point(const char *name, const char *table)
{
	struct stat st;
	if (stat(name, &st) < 0)
		return nullptr;
	// Kept apart because the loop below reuses `st` for each entry.
	dev_t wanted = device_of(st);
	FILE *f = setmntent(table, "r");
	if (!f)
		return nullptr;
	struct mntent *e;
	while ((e = getmntent(f))) {
		if (strcmp(name, e->mnt_dir) == 0 || strcmp(name, e->mnt_fsname) == 0)
			break;
		if (stat(e->mnt_fsname, &st) == 0 && st.st_rdev == wanted && S_ISBLK(st.st_mode))
			break;
		if (stat(e->mnt_dir, &st) == 0 && st.st_dev == wanted)
			break;
	}
	endmntent(f);
	return e;
}

char *find_real_root_device_name()
{
	struct stat st;
	if (stat("/", &st) < 0) {
		vk_perror_msg("could not stat '/'");
		return vk_xstrdup("/dev/root");
	}
	dev_t wanted = device_of(st);
	DIR *dir = opendir("/dev");
	if (!dir) {
		vk_perror_msg("could not open '/dev'");
		return vk_xstrdup("/dev/root");
	}
	while (struct dirent *e = readdir(dir)) {
		if (strcmp(e->d_name, "..") == 0)
			continue;
		char *path = concat_path_file("/dev", e->d_name);
		if (stat(path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == wanted) {
			closedir(dir);
			return path;
		}
		free(path);
	}
	closedir(dir);
	return vk_xstrdup("/dev/root");
}
