// sleep: the sum of the operands, each with an optional unit.

#include "common/libvk.h"

#include <unistd.h>

#include <climits>

static constexpr suffix_mult sleep_suffixes[] = {
	{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0},
};

int sleep_main(int argc, char **argv)
{
	if (argc < 2)
		vk_show_usage();
	unsigned long total = 0;
	for (int i = 1; i < argc; i++)
		total += vk_xgetularg_bnd_sfx(argv[i], 10, 0, ULONG_MAX - total, sleep_suffixes);

	// sleep() takes an unsigned int; a longer total sleeps in pieces.
	while (total) {
		unsigned piece = total > UINT_MAX ? UINT_MAX : unsigned(total);
		if (sleep(piece))
			vk_perror_nomsg_and_die();
		total -= piece;
	}
	return 0;
}
