// cat: copy each operand to standard output, unbuffered.

#include "common/libvk.h"

#include <sys/stat.h>
#include <unistd.h>

int cat_main(int argc, char **argv)
{
	vk_getopt_ulflags(argc, argv, "u");
	argv += optind;
	static char dash[] = "-";
	static char *stdin_only[] = {dash, nullptr};
	if (!*argv)
		argv = stdin_only;

	// Appending a file to itself would never end (cat f >>f).
	struct stat out;
	bool out_regular = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);

	int status = 0;
	for (; *argv; argv++) {
		FILE *f = vk_wfopen_input(*argv);
		if (!f) {
			status = 1;
			continue;
		}
		struct stat in;
		if (out_regular && fstat(fileno(f), &in) == 0 && in.st_dev == out.st_dev &&
		    in.st_ino == out.st_ino) {
			vk_error_msg("%s: input file is output file", *argv);
			vk_fclose_nonstdin(f);
			status = 1;
			continue;
		}
		if (vk_copyfd_eof(fileno(f), STDOUT_FILENO) == -1)
			status = 1;
		vk_fclose_nonstdin(f);
	}
	return status;
}
