// Prefix and suffix removal by pattern, over the shell's own matcher: the
// candidate parts are tried from the shortest or the longest, and the first
// that matches is removed.

#include "shell/trim.h"

#include "shell/msh.h"

#include <cstring>

namespace msh {

// Whether the first n bytes of s match p (s is cut there for the look).
static bool prefix_matches(char *s, size_t n, const char *p)
{
	char saved = s[n];
	s[n] = 0;
	bool m = pattern_match(s, p);
	s[n] = saved;
	return m;
}

char *trim_pattern(char *value, const char *pattern, trim_kind kind)
{
	size_t len = strlen(value);
	switch (kind) {
	case trim_kind::shortest_prefix:
		for (size_t i = 0; i <= len; i++)
			if (prefix_matches(value, i, pattern))
				return value + i;
		break;
	case trim_kind::longest_prefix:
		for (size_t i = len + 1; i-- > 0;)
			if (prefix_matches(value, i, pattern))
				return value + i;
		break;
	case trim_kind::shortest_suffix:
		for (size_t i = len + 1; i-- > 0;)
			if (pattern_match(value + i, pattern)) {
				value[i] = 0;
				return value;
			}
		break;
	case trim_kind::longest_suffix:
		for (size_t i = 0; i <= len; i++)
			if (pattern_match(value + i, pattern)) {
				value[i] = 0;
				return value;
			}
		break;
	}
	return value;
}

} // namespace msh
