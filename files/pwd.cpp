// pwd: the current directory.

#include "common/fs.h"
#include "common/libvk.h"

int pwd_main(int, char **)
{
	char *cwd = xgetcwd(nullptr);
	if (!cwd)
		return 1;
	puts(cwd);
	vk_fflush_stdout_and_exit(0);
}
