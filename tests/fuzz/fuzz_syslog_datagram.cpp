// A received datagram: split into messages, rendered, and each checked for
// the time-stamp forms and the event code, as the log daemon does.

#include "fuzz_harness.h"

#include "common/syslog_text.h"

#include <cstdlib>
#include <cstring>

static void emit(int priority, const char *text, void *)
{
	if (priority < 0 || priority >= 1024 || strlen(text) > VK_SYSLOG_TEXT_MAX)
		abort();
	vk_syslog_has_stamp(text);
	vk_syslog_has_bsd_stamp(text);
	vk_syslog_is_event(text);
	vk_syslog_facility_name(priority & 0x3F8);
	vk_syslog_severity_name(priority & 7);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// As received: at most 1024 bytes, in a buffer with one zero after them.
	if (size > 1024)
		size = 1024;
	std::string buf(reinterpret_cast<const char *>(data), size);
	vk_syslog_split(buf.c_str(), size, emit, nullptr);
	return 0;
}
