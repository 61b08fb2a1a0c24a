// A received datagram: split into messages, rendered, and each checked for
// the time-stamp forms and the event code, as the log daemon does; the
// split is compared with a plain character-by-character reading.

#include "fuzz_harness.h"

#include "logging/syslog_text.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using messages = std::vector<std::pair<int, std::string>>;

static void emit(int priority, const char *text, void *ctx)
{
	if (priority < 0 || priority >= 1024 || strlen(text) > VK_SYSLOG_TEXT_MAX)
		abort();
	vk_syslog_has_stamp(text);
	vk_syslog_has_bsd_stamp(text);
	vk_syslog_is_event(text);
	vk_syslog_facility_name(priority & 0x3F8);
	vk_syslog_severity_name(priority & 7);
	static_cast<messages *>(ctx)->emplace_back(priority, text);
}

static messages reference(const char *buf, size_t len)
{
	messages out;
	size_t i = 0;
	while (i < len) {
		bool seen = false, full;
		do {
			int priority = 13;
			std::string t;
			full = false;
			while (i < len && buf[i]) {
				unsigned char c = static_cast<unsigned char>(buf[i]);
				if (c == '<' && !seen) {
					seen = true;
					long v = 0;
					for (i++; i < len && buf[i] >= '0' && buf[i] <= '9'; i++)
						if (v < 1024)
							v = v * 10 + (buf[i] - '0');
					priority = v >= 1024 ? 13 : int(v);
					if (i < len && buf[i])
						i++;
					continue;
				}
				std::string r = c == '\n' ? " " : c < 0x20 ? std::string{'^', char(c ^ 0x40)} : std::string(1, char(c));
				if (t.size() + r.size() > VK_SYSLOG_TEXT_MAX) {
					full = true;
					break;
				}
				t += r;
				i++;
			}
			out.emplace_back(priority, t);
			seen = true;
		} while (full);
		i++;
	}
	return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// As received: at most 1024 bytes, in a buffer with one zero after them.
	if (size > 1024)
		size = 1024;
	std::string buf(reinterpret_cast<const char *>(data), size);
	messages got;
	vk_syslog_split(buf.c_str(), size, emit, &got);
	if (got != reference(buf.c_str(), size))
		abort();
	return 0;
}
