// cat: copy each operand to standard output, unbuffered.

#include "common/libvk.h"

#include <unistd.h>

int cat_main(int argc, char **argv)
{
	vk_getopt_ulflags(argc, argv, "u");
	argv += optind;
	static char dash[] = "-";
	static char *stdin_only[] = {dash, nullptr};
	if (!*argv)
		argv = stdin_only;

	int status = 0;
	for (; *argv; argv++) {
		FILE *f = vk_wfopen_input(*argv);
		if (!f) {
			status = 1;
			continue;
		}
		if (vk_copyfd_eof(fileno(f), STDOUT_FILENO) == -1)
			status = 1;
		vk_fclose_nonstdin(f);
	}
	return status;
}
