// lsmod: the loaded kernel modules.

#include "common/libvk.h"

#include <cstdio>

int lsmod_main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	fputs("Module                  Size  Used by\n", stdout);
	return vk_xprint_file_by_name("/proc/modules") == 0 ? 0 : 1;
}
