// rmmod: unloads kernel modules by name or path.

#include "common/libvk.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static const char modules_list[] = "/proc/modules";

static long delete_module(const char *name)
{
	return syscall(SYS_delete_module, name, O_NONBLOCK | O_EXCL);
}

// "/lib/modules/foo-bar.ko" names the module foo_bar.
static void module_name(const char *arg, char *name, size_t size)
{
	const char *base = strrchr(arg, '/');
	safe_strncpy(name, base ? base + 1 : arg, size);
	name[strcspn(name, ".")] = '\0';
	for (char *p = name; *p; p++)
		if (*p == '-')
			*p = '_';
}

// One pass over the loaded modules: each that nothing uses is removed.
// Counts the removed ones; a failure is reported and makes *status 1.
static int remove_unused_pass(int *status)
{
	FILE *f = vk_xfopen(modules_list, "r");
	int removed = 0;
	char line[512];
	while (fgets(line, sizeof line, f)) {
		// NAME SIZE USERS DEPENDENTS STATE ADDRESS
		char name[64], state[16];
		unsigned long size;
		int users;
		if (sscanf(line, "%63s %lu %d %*s %15s", name, &size, &users, state) != 4 ||
		    users != 0 || strcmp(state, "Live") != 0)
			continue;
		if (delete_module(name) == 0) {
			removed++;
		} else if (errno != EWOULDBLOCK && errno != EBUSY) {
			vk_perror_msg("%s", name);
			*status = 1;
		}
	}
	fclose(f);
	return removed;
}

int rmmod_main(int argc, char **argv)
{
	unsigned long opt = vk_getopt_ulflags(argc, argv, "a");
	if (opt & 1) {
		// Old kernels take a null name for every unused module; today's
		// answer EFAULT, and each module is then removed by name, again
		// while a pass frees the users of others.
		if (delete_module(nullptr) == 0)
			return 0;
		if (errno != EFAULT)
			vk_perror_msg_and_die("rmmod");
		int status = 0;
		while (remove_unused_pass(&status) > 0) {
		}
		return status;
	}
	if (optind == argc)
		vk_show_usage();

	int status = 0;
	for (int i = optind; i < argc; i++) {
		char name[256];
		module_name(argv[i], name, sizeof name);
		if (delete_module(name) != 0) {
			vk_perror_msg("%s", argv[i]);
			status = 1;
		}
	}
	return status;
}
