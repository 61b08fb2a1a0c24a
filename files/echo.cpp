// echo: the words, blank-separated; -n, -e and -E as leading words only.

#include "common/libvk.h"

#include <cstring>

// A word of only n, e and E letters after its dash is an option word.
static bool is_option_word(const char *w)
{
	return w[0] == '-' && w[1] && strspn(w + 1, "neE") == strlen(w + 1);
}

int echo_main(int, char **argv)
{
	bool newline = true;
	bool escapes = false;
	for (argv++; *argv && is_option_word(*argv); argv++)
		for (const char *p = *argv + 1; *p; p++) {
			if (*p == 'n')
				newline = false;
			else
				escapes = *p == 'e';
		}

	for (bool first = true; *argv; argv++, first = false) {
		if (!first)
			putchar(' ');
		const char *s = *argv;
		if (!escapes) {
			fputs(s, stdout);
			continue;
		}
		while (*s) {
			char c = *s++;
			if (c == '\\') {
				if (*s == 'c')
					vk_fflush_stdout_and_exit(0);
				// \0NNN: the 0 only introduces the octal digits.
				if (*s == '0' && s[1] >= '0' && s[1] <= '7')
					s++;
				c = vk_process_escape_sequence(&s);
			}
			putchar(c);
		}
	}
	if (newline)
		putchar('\n');
	vk_fflush_stdout_and_exit(0);
}
