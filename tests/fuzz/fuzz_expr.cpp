// expr's parser, arithmetic and regular-expression matching, driven by an
// argument list: the input split at NUL bytes is the list of words.

#include "fuzz_harness.h"

#include "common/libvk.h"

int expr_main(int argc, char **argv);

// Long inputs only make the regular-expression engine slow, not the parser
// more thoroughly tried.
constexpr size_t max_input = 512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
	(void)quiet;
	if (size > max_input)
		return 0;
	auto fields = split_fields(data, size);
	std::vector<char *> argv;
	static char name[] = "expr";
	argv.push_back(name);
	for (std::string &f : fields)
		argv.push_back(f.data());
	argv.push_back(nullptr);

	vk_applet_name = "expr";
	vk_fuzz_armed = true;
	if (setjmp(vk_fuzz_exit) == 0)
		expr_main(int(argv.size() - 1), argv.data());
	vk_fuzz_armed = false;
	return 0;
}
