// Options and numbers: the option parser and the bounded number parsers.
// A bad option or number prints the applet's usage and exits.
#pragma once

#include <getopt.h>

extern const char *vk_opt_complementaly;
extern const struct option *vk_applet_long_options;

// Bit 31 of the result: an incompatibility rule was broken.
inline constexpr unsigned long VK_OPT_INCOMPATIBLE = 0x80000000UL;

unsigned long vk_getopt_ulflags(int argc, char **argv, const char *option_letters, ...);

// One unit a number may end in; a row with an empty suffix ends the list.
struct suffix_mult {
	char suffix[4];
	unsigned int mult;
};

unsigned long vk_xgetularg_bnd_sfx(const char *arg, int base, unsigned long lower,
                                   unsigned long upper, const suffix_mult *suffixes);
unsigned long vk_xgetularg_bnd(const char *arg, int base, unsigned long lower,
                               unsigned long upper);
unsigned long vk_xgetularg10_bnd(const char *arg, unsigned long lower, unsigned long upper);
unsigned long vk_xgetularg10(const char *arg);
long vk_xgetlarg(const char *arg, int base, long lower, long upper);

int safe_strtol(const char *arg, long *out);
int safe_strtoul(const char *arg, unsigned long *out);
int safe_strtoi(const char *arg, int *out);
