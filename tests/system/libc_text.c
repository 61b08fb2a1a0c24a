/* libc-text: prints a text of the C library that the build links, so that
 * the system tests expect the words of that library (C libraries word their
 * messages differently).
 *   libc-text strerror NAME        the text of an error (EIO, ETIMEDOUT...;
 *                                  the numbers differ between machines)
 *   libc-text getopt LETTER        getopt's diagnostic for an unknown option
 *                                  (written as program "prog") */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define E(name) {#name, name}
static const struct {
	const char *name;
	int number;
} errors[] = {
	E(EPERM), E(ENOENT), E(EINTR), E(EIO), E(ENXIO), E(EBADF), E(EAGAIN), E(ENOMEM),
	E(EACCES), E(EFAULT), E(EBUSY), E(EEXIST), E(EXDEV), E(ENODEV), E(ENOTDIR),
	E(EISDIR), E(EINVAL), E(ENFILE), E(EMFILE), E(ENOTTY), E(EFBIG), E(ENOSPC),
	E(ESPIPE), E(EROFS), E(EMLINK), E(EPIPE), E(ERANGE), E(ENAMETOOLONG), E(ENOSYS),
	E(ENOTEMPTY), E(ELOOP), E(ENOMEDIUM), E(EMEDIUMTYPE), E(ENOTSOCK), E(EADDRINUSE),
	E(ENETUNREACH), E(ECONNABORTED), E(ECONNRESET), E(ETIMEDOUT), E(ECONNREFUSED),
	E(EHOSTUNREACH), E(EOVERFLOW), E(EILSEQ), E(ENOTSUP),
};

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "strerror") == 0) {
		for (size_t i = 0; i < sizeof errors / sizeof errors[0]; i++) {
			if (strcmp(errors[i].name, argv[2]) == 0) {
				fputs(strerror(errors[i].number), stdout);
				return 0;
			}
		}
		fprintf(stderr, "libc-text: %s is not in the table\n", argv[2]);
		return 1;
	}
	if (argc == 3 && strcmp(argv[1], "getopt") == 0) {
		char option[3] = {'-', argv[2][0], 0};
		char *args[] = {"prog", option, NULL};
		/* The diagnostic goes to standard error; the tests read it there. */
		return getopt(2, args, "") == '?' ? 0 : 1;
	}
	fputs("usage: libc-text strerror NAME | getopt LETTER\n", stderr);
	return 2;
}
