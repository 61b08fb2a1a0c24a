// Prefix and suffix removal by pattern, over the shell's own matcher: the
// candidate parts are tried from the shortest or the longest, and the first
// that matches is removed.

#include "shell/trim.h"

#include "shell/msh.h"

#include <cstring>

namespace msh {

char *trim_pattern(char *value, const char *pattern, trim_kind kind)
{
	size_t len = strlen(value);
	bool prefix = kind == trim_kind::shortest_prefix || kind == trim_kind::longest_prefix;
	// The shortest prefix and the longest suffix are found from the start.
	bool upward = kind == trim_kind::shortest_prefix || kind == trim_kind::longest_suffix;
	for (size_t k = 0; k <= len; k++) {
		size_t i = upward ? k : len - k;
		// A prefix is tried with the value cut after it.
		char saved = value[i];
		if (prefix)
			value[i] = 0;
		bool m = pattern_match(prefix ? value : value + i, pattern);
		value[i] = saved;
		if (m) {
			if (prefix)
				return value + i;
			value[i] = 0;
			return value;
		}
	}
	return value;
}

} // namespace msh
