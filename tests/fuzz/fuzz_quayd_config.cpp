// The configuration reader of quayd over any file text, then lookups.

#include "fuzz_harness.h"

#include "ftpd/config.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::string text(reinterpret_cast<const char *>(data), size);
	// The stream reads straight from the text's own buffer, so the text must outlive it.
	FILE *f = fmemopen(text.data(), text.size(), "r");
	if (!f)
		return 0;
	config_parse(f);
	fclose(f);
	for (const char *key : {"ROOTDIR", "QUIT_MSG", "UMASK", "XFER_DELAY", "A", ""})
		(void)config_getoption(key);
	config_set_user("alice");
	(void)config_getoption("QUIT_MSG");
	(void)config_number("MAX_SESSIONS", 3);
	// The settings and the chosen user outlast this call; both are reset so one input cannot
	// affect the next.
	config_set_user(nullptr);
	config_clear();
	return 0;
}
