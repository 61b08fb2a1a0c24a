// A stored log record as it comes back from flash: restored line by line,
// and each line appended to a small ring and read back.

#include "fuzz_harness.h"

#include "logging/logring.h"
#include "logging/logstore.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static std::vector<char> ring(16 + 1024);

static void line(int which, const char *text, size_t len, void *)
{
	if ((which != 0 && which != 1) || len == 0 || len > VK_LOG_SAVED_LINE - 1)
		abort();
	vk_ring_append(ring.data(), ring.size(), text, len);
	vk_ring_state st;
	vk_ring_state_of(ring.data(), ring.size(), &st);
	int32_t p = st.head;
	for (int guard = 0; p != st.tail && guard < st.size; guard++) {
		const char *t;
		size_t n;
		p = vk_ring_line(ring.data(), st, p, &t, &n);
		if (p < 0)
			abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The first 8 bytes are the lengths; the rest fills the streams' slots.
	std::vector<unsigned char> rec(VK_LOG_WORK_SIZE, 0);
	memcpy(rec.data(), data, size < 8 ? size : 8);
	if (size > 8) {
		size_t half = (size - 8) / 2;
		memcpy(rec.data() + VK_LOG_FLASH_OFFSET, data + 8, half < VK_LOG_FLASH_SLOT ? half : VK_LOG_FLASH_SLOT);
		size_t rest = size - 8 - half;
		memcpy(rec.data() + VK_LOG_ACS_OFFSET, data + 8 + half, rest < VK_LOG_ACS_SLOT ? rest : VK_LOG_ACS_SLOT);
	}
	vk_ring_init(ring.data(), ring.size());
	vk_log_record_restore(rec.data(), VK_LOG_RECORD_SIZE, line, nullptr);
	return 0;
}
