// The date text parser on its own, then the whole applet over the same
// text as -d STRING with a format and display options chosen by the first
// byte.  The applet is never given -s or a bare operand, and the clock
// setter below stops the run should it be reached anyway.

#include "fuzz_harness.h"

#include "common/libvk.h"
#include "files/date.h"

#include <getopt.h>

#include <cstdlib>
#include <ctime>

int date_main(int argc, char **argv);

extern "C" int clock_settime(clockid_t, const struct timespec *)
{
	abort();
}

static const char *const display_options[] = {
	nullptr, "-u", "-R", "-I", "-Ih", "-Im", "-Iseconds", "-Ix",
};

static void fuzz_parser(const std::string &text)
{
	// Base years around both ends of what the conversions shift by.
	static constexpr int base_years[] = {111, 2000, -1900, 2147481747};
	for (int year : base_years) {
		struct tm t = {};
		t.tm_year = year;
		t.tm_mday = 1;
		if (date_parse(text.c_str(), &t)) {
			if (date_fields_valid(t))
				t.tm_wday = 0;
			t.tm_isdst = -1;
			mktime(&t);
		}
	}
}

// Built outside the jump: date_main leaves through vk_exit, past the
// destructors of whatever lives below the setjmp.
static std::vector<char *> applet_argv(std::vector<std::string> &f, std::string &format,
                                       uint8_t selector)
{
	static char name[] = "date", dash_d[] = "-d";
	std::vector<char *> argv = {name};
	for (int shift : {0, 3})
		if (const char *o = display_options[(selector >> shift) & 7])
			argv.push_back(const_cast<char *>(o));
	argv.push_back(dash_d);
	argv.push_back(f[0].data());
	if (f.size() > 1) {
		format = "+" + f[1];
		argv.push_back(format.data());
	}
	argv.push_back(nullptr);
	return argv;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
	(void)quiet;
	if (size < 1)
		return 0;
	auto fields = split_fields(data + 1, size - 1);
	fuzz_parser(fields[0]);
	std::string format;
	std::vector<char *> argv = applet_argv(fields, format, data[0]);
	// -u puts its own zone; every run starts from the same one.
	setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
	optind = 0;
	opterr = 0;
	vk_fuzz_armed = true;
	if (setjmp(vk_fuzz_exit) == 0)
		date_main(int(argv.size() - 1), argv.data());
	vk_fuzz_armed = false;
	vk_opt_complementaly = nullptr;
	return 0;
}
