// Syslog messages as the log daemon reads them: splitting a datagram,
// rendering control characters, priority names, the time-stamp forms.
#pragma once

#include <cstddef>

// Longest rendered message (characters, without the terminator).
constexpr size_t VK_SYSLOG_TEXT_MAX = 1024;

// Splits a received datagram into its messages: each runs to the next
// zero byte or to the end; the first "<" of a message starts its priority
// (default 13).  Calls emit(priority, rendered text) for each.
using vk_syslog_emit_fn = void (*)(int priority, const char *text, void *ctx);
void vk_syslog_split(const char *buf, size_t len, vk_syslog_emit_fn emit, void *ctx);

// Names of the system library's tables; null for a value without a name.
const char *vk_syslog_facility_name(int facility_value);
const char *vk_syslog_severity_name(int severity);
// Value of a name (case ignored) or -1.
int vk_syslog_facility_value(const char *name);
int vk_syslog_severity_value(const char *name);

// "YYYY-MM-DD HH:MM:SS " at the start (the daemon's own stamp).
bool vk_syslog_has_stamp(const char *text);
// "Mmm dd hh:mm:ss " at the start (the system library's stamp).
bool vk_syslog_has_bsd_stamp(const char *text);
// Digits at positions 8-13 or 6-11: a line with an event code.
bool vk_syslog_is_event(const char *text);
