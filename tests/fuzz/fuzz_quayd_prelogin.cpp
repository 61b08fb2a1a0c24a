// The records the privileged part of a quayd session reads from the part
// that faces the client before the login.

#include "fuzz_harness.h"

#include "ftpd/prelogin.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prelogin_record r;
	uint32_t type = prelogin_parse_record(data, size, &r);
	if (type == 0)
		return 0;
	if (size != sizeof r || (type != PRELOGIN_LOG && type != PRELOGIN_AUTH))
		abort();
	if (strlen(r.function) >= sizeof r.function || strlen(r.user) >= sizeof r.user ||
	    strlen(r.text) >= sizeof r.text || r.level < 0 || r.level > 7)
		abort();
	return 0;
}
