// Bounded number parsers.  The x forms end the applet with its usage text
// on anything malformed; the safe_ forms report failure instead.

#include "common/libvk.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Turns a whole argument into a number, refusing it when characters are left over, the value
// overflows or it falls outside the bounds. The unsigned x forms all end in the suffix version, so
// its checks serve each of them; the signed and safe_ forms call the C library themselves. errno
// is cleared before a conversion, because overflow shows only there, and the earlier value is put
// back on success.
unsigned long vk_xgetularg_bnd_sfx(const char *arg, int base, unsigned long lower,
                                   unsigned long upper, const suffix_mult *suffixes)
{
	// strtoul would accept "-5" as a huge number and skip blanks.
	if (*arg == '-' || isspace((unsigned char)*arg))
		vk_show_usage();
	int saved = errno;
	errno = 0;
	char *end;
	unsigned long value = strtoul(arg, &end, base);
	if (errno || end == arg)
		vk_show_usage();
	errno = saved;
	if (suffixes) {
		for (const suffix_mult *s = suffixes; s->suffix[0]; s++) {
			if (strcmp(s->suffix, end) != 0)
				continue;
			// Dividing the limit keeps the product from wrapping: with a multiplier of 1024 and a
			// 32-bit unsigned long, 4194303 passes and 4194304 is refused.
			if (value > ULONG_MAX / s->mult)
				vk_show_usage();
			value *= s->mult;
			end++;
			break;
		}
	}
	// The bounds apply to the multiplied value, not to the digits typed.
	if (*end || value < lower || value > upper)
		vk_show_usage();
	return value;
}

unsigned long vk_xgetularg_bnd(const char *arg, int base, unsigned long lower,
                               unsigned long upper)
{
	return vk_xgetularg_bnd_sfx(arg, base, lower, upper, nullptr);
}

unsigned long vk_xgetularg10_bnd(const char *arg, unsigned long lower, unsigned long upper)
{
	return vk_xgetularg_bnd(arg, 10, lower, upper);
}

unsigned long vk_xgetularg10(const char *arg)
{
	return vk_xgetularg10_bnd(arg, 0, ULONG_MAX);
}

long vk_xgetlarg(const char *arg, int base, long lower, long upper)
{
	if (isspace((unsigned char)*arg))
		vk_show_usage();
	int saved = errno;
	errno = 0;
	char *end;
	long value = strtol(arg, &end, base);
	if (errno || end == arg || *end || value < lower || value > upper)
		vk_show_usage();
	errno = saved;
	return value;
}

// The whole of arg as a number of base 0 by conv (strtol or strtoul);
// 1 with errno set when it is empty, has more after the number or is out
// of range, errno unchanged otherwise.
template <typename T>
static int safe_convert(const char *arg, T *out, T (*conv)(const char *, char **, int))
{
	int saved = errno;
	errno = 0;
	char *end;
	*out = conv(arg, &end, 0);
	if (errno || end == arg || *end)
		return 1;
	errno = saved;
	return 0;
}

int safe_strtol(const char *arg, long *out)
{
	return safe_convert(arg, out, strtol);
}

int safe_strtoul(const char *arg, unsigned long *out)
{
	return safe_convert(arg, out, strtoul);
}

int safe_strtoi(const char *arg, int *out)
{
	long value;
	int r = safe_strtol(arg, &value);
	*out = int(value);
	// Where long is wider than int, 2147483648 parses but is refused here; *out already holds the
	// narrowed value, so it means something only when 0 is returned.
	if (!r && (value < INT_MIN || value > INT_MAX)) {
		errno = ERANGE;
		return 1;
	}
	return r;
}
