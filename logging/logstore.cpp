// Building and reading the stored log record.  The record comes back from
// flash: every length in it is checked before use.

#include "logging/logstore.h"
#include "logging/syslog_text.h"

#include "common/bytes.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

// Compresses text and its zero into the slot; the compressed length, 0
// for an empty text, or -1 when it does not fit.
static long pack(unsigned char *slot, size_t slot_size, const char *text, size_t len)
{
	if (len == 0)
		return 0;
	unsigned char out[16384];
	uLongf out_len = sizeof out;
	if (compress(out, &out_len, reinterpret_cast<const Bytef *>(text), uLong(len + 1)) != Z_OK)
		return -1;
	if (out_len > slot_size)
		return -1;
	memcpy(slot, out, out_len);
	return long(out_len);
}

int vk_log_record_build(unsigned char *record, const char *flash_text, size_t flash_len, const char *acs_text,
                        size_t acs_len)
{
	memset(record, 0, VK_LOG_WORK_SIZE);
	long f = pack(record + VK_LOG_FLASH_OFFSET, VK_LOG_FLASH_SLOT, flash_text, flash_len);
	long a = pack(record + VK_LOG_ACS_OFFSET, VK_LOG_ACS_SLOT, acs_text, acs_len);
	if (f < 0 || a < 0) {
		memset(record, 0, VK_LOG_WORK_SIZE);
		return -1;
	}
	store_be32(record, uint32_t(f));
	store_be32(record + 4, uint32_t(a));
	return 0;
}

static void unpack_lines(const unsigned char *stream, size_t stream_len, int which, vk_log_line_fn line, void *ctx)
{
	char *text = static_cast<char *>(calloc(1, VK_LOG_TEXT_SIZE));
	if (!text)
		return;
	uLongf n = VK_LOG_TEXT_SIZE;
	// A damaged stream gives what it decoded before the damage.
	int r = uncompress(reinterpret_cast<Bytef *>(text), &n, stream, uLong(stream_len));
	if (r != Z_OK && r != Z_BUF_ERROR && r != Z_DATA_ERROR)
		n = 0;
	if (n > VK_LOG_TEXT_SIZE)
		n = 0;
	size_t p = 0;
	while (p < n && text[p]) {
		size_t start = p;
		while (p < n && text[p] && text[p] != '\n' && text[p] != '\r' && p - start < VK_LOG_SAVED_LINE - 1)
			p++;
		size_t len = p - start;
		if (len == 0)
			break;
		line(which, text + start, len, ctx);
		if (p < n && text[p] == '\r')
			p++;
		if (p < n && text[p] == '\n')
			p++;
	}
	free(text);
}

void vk_log_record_restore(const unsigned char *record, size_t record_len, vk_log_line_fn line, void *ctx)
{
	if (record_len < VK_LOG_RECORD_SIZE)
		return;
	uint32_t flash_len = load_be32(record);
	uint32_t acs_len = load_be32(record + 4);
	if (flash_len && flash_len <= VK_LOG_FLASH_SLOT)
		unpack_lines(record + VK_LOG_FLASH_OFFSET, flash_len, 0, line, ctx);
	if (acs_len && acs_len <= VK_LOG_ACS_SLOT)
		unpack_lines(record + VK_LOG_ACS_OFFSET, acs_len, 1, line, ctx);
}

bool vk_log_saved_form(char *line, size_t *len)
{
	if (*len < 20 || !vk_syslog_has_stamp(line))
		return false;
	line[*len - 5] = '\n';
	line[*len - 4] = 0;
	*len -= 4;
	return true;
}
