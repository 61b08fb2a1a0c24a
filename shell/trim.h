// Removal of a matching prefix or suffix from a value: the ${name#word},
// ${name##word}, ${name%word} and ${name%%word} forms.
#pragma once

namespace msh {

enum class trim_kind : char {
	shortest_prefix = '#',
	longest_prefix = 'H',
	shortest_suffix = '%',
	longest_suffix = 'P',
};

// The part of value that is left once the prefix or suffix matched by
// pattern (a pattern of the shell's matcher, quoted characters literal)
// is removed; value itself when nothing matches.  A suffix is cut by a
// NUL written into value.
char *trim_pattern(char *value, const char *pattern, trim_kind kind);

} // namespace msh
