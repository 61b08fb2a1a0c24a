// test's parser, driven by an argument list: the first byte chooses the name
// it runs under (test or [), the rest split at NUL bytes is the list of
// words.  File operands are only looked at (stat, lstat, isatty).

#include "fuzz_harness.h"

#include "common/libvk.h"

#include <cstdlib>

int test_main(int argc, char **argv);

constexpr size_t max_input = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > max_input)
		return 0;
	static char test_name[] = "test", bracket_name[] = "[";
	char *name = data[0] & 1 ? bracket_name : test_name;
	auto fields = split_fields(data + 1, size - 1);
	std::vector<char *> argv;
	argv.push_back(name);
	for (std::string &f : fields)
		argv.push_back(f.data());
	argv.push_back(nullptr);

	vk_applet_name = name;
	vk_fuzz_armed = true;
	if (setjmp(vk_fuzz_exit) == 0) {
		int status = test_main(int(argv.size() - 1), argv.data());
		if (status != 0 && status != 1)
			abort();
	}
	vk_fuzz_armed = false;
	return 0;
}
