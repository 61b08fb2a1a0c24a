// mount: lists the mounted file systems, or mounts one, one from
// /etc/fstab, or all of them.  There is no mount table file of our own:
// the kernel's /proc/mounts is the table.

#include "common/fs.h"
#include "common/libvk.h"

#include <mntent.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The upper half of the flag word the kernel once required.
constexpr unsigned long mount_marker = 0xC0ED0000UL;

// Lists the mount table, mounts one file system, or walks /etc/fstab, depending on -a and the
// number of operands. Option words are folded into the shared flags and data, which attempt()
// reads when it calls mount(). mount_one() uses a given type as it stands; for "auto" it has
// try_types() pass attempt() one candidate after another until one succeeds. As flags and data are
// global, the walk under -a has to clear them before each entry.
struct mount_option {
	char name[11];
	unsigned long keep; // flags = (flags & keep) | add
	unsigned long add;
};

// Words that change no flag, such as "defaults" and "noauto", are listed so that they count as
// known and do not reach the file system through data.
constexpr mount_option mount_options[] = {
	{"async", ~16UL, 0},     {"atime", ~1024UL, 0},  {"defaults", ~0UL, 0},
	{"noauto", ~0UL, 0},     {"dev", ~4UL, 0},       {"diratime", ~2048UL, 0},
	{"exec", ~8UL, 0},       {"noatime", ~0UL, 1024}, {"nodev", ~0UL, 4},
	{"nodiratime", ~0UL, 2048}, {"noexec", ~0UL, 8}, {"nosuid", ~0UL, 2},
	{"remount", ~0UL, 32},   {"ro", ~0UL, 1},        {"rw", ~1UL, 0},
	{"suid", ~2UL, 0},       {"sync", ~0UL, 16},     {"bind", ~0UL, 4096},
	{"move", ~0UL, 8192},
};

unsigned long flags;
char *data;       // options the kernel's table does not know, for the file system
// Also makes attempt() count EBUSY as success.
bool mount_all;
bool fake;

void append_data(const char *word, size_t len)
{
	size_t have = data ? strlen(data) : 0;
	// The 2 leaves room for a comma and the terminator. data must be null or heap memory, since
	// xrealloc() may move it.
	data = static_cast<char *>(xrealloc(data, have + len + 2));
	if (have)
		data[have++] = ',';
	memcpy(data + have, word, len);
	data[have + len] = '\0';
}

void parse_options(const char *list)
{
	while (*list) {
		const char *end = strchr(list, ',');
		size_t len = end ? size_t(end - list) : strlen(list);
		bool known = false;
		for (const mount_option &o : mount_options) {
			// The word in list ends at a comma, not a null, so the lengths are compared too; by
			// its first len characters alone, "no" would match "noauto".
			if (strlen(o.name) == len && strncasecmp(o.name, list, len) == 0) {
				// Words apply from left to right, so the later of two opposites wins: "ro,rw" goes
				// from 0 to 1, then (1 & ~1) | 0 = 0.
				flags = (flags & o.keep) | o.add;
				known = true;
				break;
			}
		}
		if (!known && len)
			append_data(list, len);
		list += len;
		if (*list == ',')
			list++;
	}
}

void reset_options()
{
	flags = 0;
	free(data);
	data = nullptr;
}

bool attempt(const char *device, const char *dir, const char *type)
{
	if (fake)
		return true;
	// A local copy, so that falling back to read-only for this attempt does not carry over to the
	// next type or entry.
	unsigned long f = flags;
	for (;;) {
		if (mount(device, dir, type, f | mount_marker, data) == 0)
			return true;
		// A write-protected medium reads EROFS from some drivers and EACCES
		// from others.
		if ((errno == EROFS || errno == EACCES) && !(f & MS_RDONLY)) {
			vk_error_msg("%s is write-protected, mounting read-only", device);
			// With this bit set the test above cannot hold again, so there is at most one retry.
			f |= MS_RDONLY;
			continue;
		}
		// Under -a a busy target is taken as already mounted, so the walk can be repeated without
		// reporting errors.
		if (errno == EBUSY && mount_all)
			return true;
		if (errno == EPERM)
			vk_error_msg_and_die("%s", vk_msg_perm_denied_are_you_root);
		return false;
	}
}

// Each type of a list file: lines of /proc/filesystems without "nodev"
// begin with a tab; /etc/filesystems holds one name a line and "*" for
// "then the kernel's list".
bool try_types(const char *device, const char *dir, FILE *f, bool kernel_list, bool *then_kernel)
{
	char line[256];
	while (fgets(line, sizeof line, f)) {
		char *type;
		if (kernel_list) {
			if (line[0] != '\t')
				continue;
			type = line + 1;
			type[strcspn(type, "\n")] = '\0';
		} else {
			if (line[0] == '*') {
				*then_kernel = true;
				continue;
			}
			if (line[0] == '#')
				continue;
			type = line;
			type[strcspn(type, " \t\r\n")] = '\0';
		}
		// A blank line leaves an empty type, which is passed over.
		if (*type && attempt(device, dir, type))
			return true;
	}
	return false;
}

bool mount_one(const char *device, const char *dir, const char *type)
{
	bool ok;
	if (strcmp(type, "auto") != 0) {
		ok = attempt(device, dir, type);
	} else {
		// Starts true so that a missing /etc/filesystems leads to the kernel's list. Once that
		// file opens, only a "*" line in it brings the kernel's list back.
		bool then_kernel = true;
		ok = false;
		if (FILE *f = fopen("/etc/filesystems", "r")) {
			then_kernel = false;
			ok = try_types(device, dir, f, false, &then_kernel);
			fclose(f);
		}
		if (!ok && then_kernel) {
			FILE *f = vk_xfopen("/proc/filesystems", "r");
			ok = try_types(device, dir, f, true, &then_kernel);
			fclose(f);
		}
	}
	if (!ok)
		vk_perror_msg("Mounting %s on %s failed", device, dir);
	return ok;
}

void list_mounts(const char *type)
{
	FILE *f = setmntent(vk_path_mtab_file, "r");
	if (!f)
		vk_perror_msg_and_die("%s", vk_path_mtab_file);
	char *root = nullptr;
	while (struct mntent *e = getmntent(f)) {
		if (strcmp(e->mnt_fsname, "rootfs") == 0)
			continue;
		if (type && strcmp(e->mnt_type, type) != 0)
			continue;
		const char *device = e->mnt_fsname;
		if (strcmp(device, "/dev/root") == 0) {
			// Looked up at the first /dev/root entry and kept for later ones; it stays null, which
			// free() accepts, if there is none.
			if (!root)
				root = find_real_root_device_name();
			device = root;
		}
		printf("%s on %s type %s (%s)\n", device, e->mnt_dir, e->mnt_type, e->mnt_opts);
	}
	endmntent(f);
	free(root);
}

} // namespace

int mount_main(int argc, char **argv)
{
	const char *type = "auto";
	bool type_given = false;
	int c;
	while ((c = getopt(argc, argv, "o:rt:wafnv")) != -1) {
		switch (c) {
		case 'o': parse_options(optarg); break;
		case 'r': flags |= MS_RDONLY; break;
		case 'w': flags &= ~MS_RDONLY; break;
		case 't': type = optarg; type_given = true; break;
		case 'a': mount_all = true; break;
		case 'f': fake = true; break;
		default: break;
		}
	}
	argv += optind;
	argc -= optind;
	if (argc == 0 && !mount_all) {
		// type still holds "auto" when -t is absent, and as a filter that would hide real entries,
		// so null asks for the whole table.
		list_mounts(type_given ? type : nullptr);
		vk_fflush_stdout_and_exit(0);
	}

	char device[4096] = "";
	char *dir = nullptr;
	if (argc > 0) {
		struct stat st;
		// An operand that exists as a path is simplified before it is compared with the fstab
		// fields; a source that is no local path is kept as typed.
		if (stat(argv[0], &st) == 0) {
			char *simple = vk_simplify_path(argv[0]);
			safe_strncpy(device, simple, sizeof device);
			free(simple);
		} else {
			safe_strncpy(device, argv[0], sizeof device);
		}
	}
	if (argc > 1)
		dir = vk_simplify_path(argv[1]);

	if (mount_all || argc == 1) {
		FILE *fstab = setmntent("/etc/fstab", "r");
		if (!fstab)
			vk_perror_msg_and_die("\nCannot read /etc/fstab");
		// -a fails when nothing was mounted or any entry failed, not only
		// when the last one did.
		int status = 1;
		bool found = false, attempted = false, failed = false;
		while (struct mntent *e = getmntent(fstab)) {
			if (mount_all) {
				if (strstr(e->mnt_opts, "noauto") || strstr(e->mnt_type, "swap"))
					continue;
				// Without this, an "ro" entry would leave the entries after it read-only, and
				// their data would pile up.
				reset_options();
				parse_options(e->mnt_opts);
				attempted = true;
				if (!mount_one(e->mnt_fsname, e->mnt_dir, e->mnt_type))
					failed = true;
				continue;
			}
			// The single operand may name either the device or the directory; the first entry that
			// matches is used.
			if (strcmp(device, e->mnt_fsname) != 0 && strcmp(device, e->mnt_dir) != 0)
				continue;
			found = true;
			if (!flags)
				parse_options(e->mnt_opts);
			status = mount_one(e->mnt_fsname, e->mnt_dir, e->mnt_type) ? 0 : 1;
			break;
		}
		endmntent(fstab);
		if (mount_all)
			status = attempted && !failed ? 0 : 1;
		if (!mount_all && !found) {
			fflush(stdout);
			fprintf(stderr, "Can't find %s in /etc/fstab\n", device);
		}
		vk_fflush_stdout_and_exit(status);
	}
	// Reached only with two or more operands and no -a, so dir has been set.
	vk_fflush_stdout_and_exit(mount_one(device, dir, type) ? 0 : 1);
}
