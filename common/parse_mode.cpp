// Permission modes as chmod, mkdir -m and mknod -m take them: an octal
// number, or clauses of who letters and actions ("u+x,go=r", "a-w").

#include "common/fs.h"

#include <sys/stat.h>

#include <cstring>

namespace {

struct mode_letter {
	char letter;
	mode_t bits;
};

constexpr mode_letter who_letters[] = {
	{'a', 07777}, {'u', 04700}, {'g', 02070}, {'o', 00007},
};

constexpr mode_letter perm_letters[] = {
	{'r', 00444}, {'w', 00222}, {'x', 00111}, {'X', 00111}, {'s', 06000}, {'t', 01000},
};

constexpr mode_letter copy_letters[] = {
	{'u', 00700}, {'g', 00070}, {'o', 00007},
};

template <size_t N> const mode_letter *find_letter(const mode_letter (&table)[N], char c)
{
	for (const auto &l : table)
		if (l.letter == c)
			return &l;
	return nullptr;
}

bool is_operator(char c)
{
	return c == '+' || c == '-' || c == '=';
}

// Any read bit of the class gives read to all, and so on.
mode_t spread(mode_t bits)
{
	mode_t out = 0;
	if (bits & 00444)
		out |= 00444;
	if (bits & 00222)
		out |= 00222;
	if (bits & 00111)
		out |= 00111;
	return out;
}

bool parse_octal(const char *text, mode_t *mode)
{
	mode_t value = 0;
	for (const char *p = text; *p; p++) {
		if (*p < '0' || *p > '7')
			return false;
		value = value * 8 + mode_t(*p - '0');
		if (value > 07777)
			return false;
	}
	*mode = value;
	return true;
}

} // namespace

int vk_parse_mode(const char *text, mode_t *mode)
{
	if (*text >= '0' && *text <= '7')
		return parse_octal(text, mode);

	mode_t mask = umask(0);
	umask(mask);
	mode_t result = *mode;
	const char *p = text;
	while (*p) {
		if (*p == ',') {
			p++;
			continue;
		}
		mode_t who = 0;
		for (const mode_letter *w; (w = find_letter(who_letters, *p)); p++)
			who |= w->bits;
		if (!is_operator(*p))
			return 0;
		while (is_operator(*p)) {
			char op = *p++;
			// Both X and a copy look at the mode before this action, so that
			// "a=X" keeps search permission and "u=u" changes nothing.
			mode_t bits = 0;
			if (const mode_letter *c = find_letter(copy_letters, *p)) {
				bits = spread(result & c->bits);
				p++;
			} else {
				bool any_x = S_ISDIR(result) || (result & 00111);
				for (const mode_letter *l; (l = find_letter(perm_letters, *p)); p++)
					if (l->letter != 'X' || any_x)
						bits |= l->bits;
			}
			bits &= who ? who : ~mask & 07777;
			if (op == '=')
				result &= ~(who ? who : 07777);
			if (op == '-')
				result &= ~bits;
			else
				result |= bits;
			if (*p && *p != ',' && !is_operator(*p))
				return 0;
		}
	}
	*mode = result;
	return 1;
}
