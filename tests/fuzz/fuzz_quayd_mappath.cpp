// The path mapping of quayd: whatever the client sends, the result is an
// absolute path without a ".." piece.

#include "fuzz_harness.h"

#include "ftpd/quayd.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto fields = split_fields(data, size);
	std::string base = "/" + fields[0];
	// The session's directory text is itself a mapping result.
	base = quayd_mappath("/", base.c_str());
	const char *text = fields.size() > 1 ? fields[1].c_str() : "";
	std::string r = quayd_mappath(base, text);
	if (r.empty() || r[0] != '/')
		abort();
	size_t start = 0;
	while (start < r.size()) {
		size_t slash = r.find('/', start);
		size_t end = slash == std::string::npos ? r.size() : slash;
		if (r.compare(start, end - start, "..") == 0 && end - start == 2)
			abort();
		start = end + 1;
	}
	return 0;
}
