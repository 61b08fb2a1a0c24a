// The stored log record: both rings' saved lines, each text compressed
// with zlib into its slot of one fixed-size record (integers big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t VK_LOG_RECORD_SIZE = 32736;
constexpr size_t VK_LOG_WORK_SIZE = 32768;
constexpr size_t VK_LOG_TEXT_SIZE = 65536;
constexpr size_t VK_LOG_FLASH_OFFSET = 8;
constexpr size_t VK_LOG_FLASH_SLOT = 16380;
constexpr size_t VK_LOG_ACS_OFFSET = 16388;
constexpr size_t VK_LOG_ACS_SLOT = VK_LOG_RECORD_SIZE - VK_LOG_ACS_OFFSET;  // 16348
constexpr size_t VK_LOG_SAVED_LINE = 255;  // buffer of one saved line

// Fills record (VK_LOG_WORK_SIZE bytes) from the two texts (lengths
// without their terminating zero, which is compressed with them).  0, or
// -1 when a compressed text does not fit its slot: nothing usable then.
int vk_log_record_build(unsigned char *record, const char *flash_text, size_t flash_len, const char *acs_text,
                        size_t acs_len);

// Calls line(which, text, length) for each line of a stored record, which
// 0 for the flashsyslog text and 1 for the acslog text; a line is at most
// 254 characters.  Lengths out of range make that text empty.
using vk_log_line_fn = void (*)(int which, const char *text, size_t len, void *ctx);
void vk_log_record_restore(const unsigned char *record, size_t record_len, vk_log_line_fn line, void *ctx);

// The saved form of a ring line: a line that starts with the daemon's
// time stamp loses its blank and count ("... text  55\n" -> "... text\n").
// False for a line that is not saved.
bool vk_log_saved_form(char *line, size_t *len);
