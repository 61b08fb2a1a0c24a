// rmmod: unloads kernel modules by name or path.

#include "common/libvk.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

int rmmod_main(int argc, char **argv)
{
	unsigned long opt = vk_getopt_ulflags(argc, argv, "a");
	if (opt & 1) {
		// A null name removes every unused module.
		if (delete_module(nullptr) == 0 || errno == EFAULT)
			return 0;
		vk_perror_msg_and_die("rmmod");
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
