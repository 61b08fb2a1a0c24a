// An HTTP response as a server sends it to wget: the status line, the
// headers and the body (plain, by length or chunked), read through a pipe.

#include "fuzz_harness.h"

#include "common/libvk.h"
#include "transfer/download.h"
#include "transfer/wget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The whole response must fit in the pipe before it is read.
	if (size > 60000)
		return 0;
	static int sink = open("/dev/null", O_WRONLY);
	int p[2];
	if (pipe(p) < 0)
		abort();
	if (write(p[1], data, size) != ssize_t(size))
		abort();
	close(p[1]);
	static vk_conn c;
	vk_conn_attach(&c, p[0]);
	vk_fuzz_armed = true;
	if (setjmp(vk_fuzz_exit) == 0)
		wget_read_response(&c, sink);
	vk_fuzz_armed = false;
	close(p[0]);
	return 0;
}
