// URLs as wget takes them from its command line, the proxy variables and
// Location headers, and the Base64 form of their user info.

#include "fuzz_harness.h"

#include "common/libvk.h"
#include "transfer/wget.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.c_str();
	static wget_url u;
	vk_fuzz_armed = true;
	if (setjmp(vk_fuzz_exit) == 0) {
		split_url(text.c_str(), &u);
		if (!u.host || !u.path || u.port == 0)
			abort();
		// Nothing of the URL may end a request line or command early.
		for (const char *s : {(const char *)u.host, (const char *)u.path, u.user ? (const char *)u.user : ""})
			if (strpbrk(s, "\r\n"))
				abort();
		if (u.user) {
			char encoded[509];
			if (wget_base64(u.user, encoded, sizeof encoded) &&
			    strlen(encoded) != (strlen(u.user) + 2) / 3 * 4)
				abort();
		}
	}
	vk_fuzz_armed = false;
	return 0;
}
