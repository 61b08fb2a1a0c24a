// Option letters, rules and arguments; the number parsers; the escape
// decoder.  The first byte chooses which.

#include "fuzz_harness.h"

#include "common/libvk.h"

#include <getopt.h>

#include <climits>
#include <cstring>

// Field 0 holds the option letters, field 1 the rules and the others the arguments, so fewer than
// two fields are skipped.
static void fuzz_getopt(std::vector<std::string> &f)
{
	if (f.size() < 2)
		return;
	std::vector<char *> argv;
	static char name[] = "x";
	argv.push_back(name);
	for (size_t i = 2; i < f.size(); i++)
		argv.push_back(f[i].data());
	argv.push_back(nullptr);
	// An option's argument is stored through a passed pointer, as with reboot's "d:", so 32 slots
	// are offered.
	void *targets[32] = {};
	vk_opt_complementaly = f[1].empty() ? nullptr : f[1].c_str();
	// Zero makes getopt start afresh instead of going on from the previous input's position.
	optind = 0;
	opterr = 0;
	vk_getopt_ulflags(int(argv.size() - 1), argv.data(), f[0].c_str(), &targets[0],
	                  &targets[1], &targets[2], &targets[3], &targets[4], &targets[5],
	                  &targets[6], &targets[7], &targets[8], &targets[9], &targets[10],
	                  &targets[11], &targets[12], &targets[13], &targets[14], &targets[15],
	                  &targets[16], &targets[17], &targets[18], &targets[19], &targets[20],
	                  &targets[21], &targets[22], &targets[23], &targets[24], &targets[25],
	                  &targets[26], &targets[27], &targets[28], &targets[29], &targets[30],
	                  &targets[31]);
	vk_opt_complementaly = nullptr;
}

static void fuzz_numbers(const std::vector<std::string> &f, uint8_t selector)
{
	static constexpr suffix_mult units[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400},
	                                        {"k", 1024}, {"", 0}};
	const char *text = f[0].c_str();
	// Limits the base to what strtol takes, 0 and 2 to 36: a selector of 38 leaves 1, which
	// becomes 0.
	int base = selector % 37;
	if (base == 1)
		base = 0;
	long l;
	unsigned long u;
	int i;
	safe_strtol(text, &l);
	safe_strtoul(text, &u);
	safe_strtoi(text, &i);
	switch (selector % 3) {
	case 0: vk_xgetularg_bnd_sfx(text, base, 0, ULONG_MAX, units); break;
	case 1: vk_xgetularg10_bnd(text, 0, 255); break;
	default: vk_xgetlarg(text, base, LONG_MIN, LONG_MAX); break;
	}
}

static void fuzz_escapes(const std::string &s)
{
	const char *p = s.c_str();
	while (*p) {
		if (*p++ != '\\')
			continue;
		// p is already past the backslash here; the decoder may move it on by at most three
		// characters, and never back.
		const char *before = p;
		vk_process_escape_sequence(&p);
		if (p < before || p > before + 3)
			abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	auto fields = split_fields(data + 1, size - 1);
	vk_fuzz_armed = true;
	// A library exit jumps back here with a nonzero value and skips the switch. The fields are
	// built before this point, so they outlive the jump.
	if (setjmp(vk_fuzz_exit) == 0) {
		switch (mode % 3) {
		case 0: fuzz_getopt(fields); break;
		case 1: fuzz_numbers(fields, mode / 3); break;
		default: fuzz_escapes(fields[0]); break;
		}
	}
	vk_fuzz_armed = false;
	// Repeated here because a jump out of fuzz_getopt skips its own reset, and the pointer would
	// outlive the fields it points into.
	vk_opt_complementaly = nullptr;
	return 0;
}
