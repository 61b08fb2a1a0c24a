// Terminal and device nodes, the kernel release, mount points.
#pragma once

#include <mntent.h>

extern const char vk_path_mtab_file[]; // "/proc/mounts"

// Up to five attempts; the descriptor or the last (negative) result.
int device_open(const char *device, int mode);

// 80 columns, 24 lines: the terminal is not asked.
void get_terminal_width_height(int fd, int *width, int *height);

// The release as major * 65536 + minor * 256 + patch; 0 on failure.
int get_kernel_revision();

// The entry of the mount table file `table` that holds `name`, or null.
// The entry is the system library's static one.
struct mntent *find_mount_point(const char *name, const char *table);

// A new text naming the root file system's block device ("/dev/root" when
// no node under /dev matches).
char *find_real_root_device_name();
