// The yes/no answer to a question on standard error.

#include "common/fs.h"
#include "common/libvk.h"

#include <unistd.h>

#include <cctype>

// A byte at a time, so that the next question's answer stays unread, and
// through safe_read, so that a person who never answers meets the idle limit.
int vk_ask_confirmation()
{
	int answer = -1;
	char c;
	while (safe_read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
		if (answer < 0 && !isspace((unsigned char)c))
			answer = c == 'y' || c == 'Y';
	}
	return answer == 1;
}
