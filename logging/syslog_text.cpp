// Splitting and rendering of received syslog messages, and the name
// tables.  Everything here works on untrusted bytes within the given
// length.

#include <cstddef>

#include <syslog.h>

#include "logging/syslog_text.h"

#include <strings.h>

#include <cstring>

void vk_syslog_split(const char *buf, size_t len, vk_syslog_emit_fn emit, void *ctx)
{
	size_t i = 0;
	while (i < len) {
		int priority = 13;
		bool priority_seen = false;
		char text[VK_SYSLOG_TEXT_MAX + 1];
		size_t n = 0;
		bool full = false;
		// A message whose text filled up goes on as a further message with
		// the default priority, starting at the character that did not fit.
		do {
			priority = 13;
			n = 0;
			full = false;
			while (i < len && buf[i]) {
				// A run of plain characters is copied as a whole.
				size_t run = 0;
				while (i + run < len && static_cast<unsigned char>(buf[i + run]) >= 0x20 &&
				       (buf[i + run] != '<' || priority_seen))
					run++;
				if (run) {
					size_t room = VK_SYSLOG_TEXT_MAX - n;
					size_t take = run < room ? run : room;
					memcpy(text + n, buf + i, take);
					n += take;
					i += take;
					if (take < run) {
						full = true;
						break;
					}
					continue;
				}
				unsigned char c = static_cast<unsigned char>(buf[i]);
				if (c == '<' && !priority_seen) {
					priority_seen = true;
					long v = 0;
					i++;
					while (i < len && buf[i] >= '0' && buf[i] <= '9') {
						if (v < 1024)
							v = v * 10 + (buf[i] - '0');
						i++;
					}
					priority = v >= 1024 ? 13 : int(v);
					if (i < len && buf[i])
						i++;  // the character that ends the digits, normally '>'
					continue;
				}
				bool caret = c < 0x20 && c != '\n';
				if (n + (caret ? 2 : 1) > VK_SYSLOG_TEXT_MAX) {
					full = true;
					break;
				}
				if (c == '\n') {
					text[n++] = ' ';
				} else if (caret) {
					text[n++] = '^';
					text[n++] = char(c ^ 0x40);
				} else {
					text[n++] = char(c);
				}
				i++;
			}
			text[n] = 0;
			emit(priority, text, ctx);
			priority_seen = true;
		} while (full);
		i++;  // the zero byte
	}
}

// The C library's name lists (<syslog.h> with SYSLOG_NAMES), in its order,
// which decides the name printed for a value that has two: held here with
// the names in the rows, as that list's pointers would each cost a
// load-time fix-up at every start.
struct syslog_code {
	char name[9];
	int value;
};

static const syslog_code severity_codes[] = {
	{"alert", LOG_ALERT}, {"crit", LOG_CRIT},     {"debug", LOG_DEBUG}, {"emerg", LOG_EMERG},
	{"err", LOG_ERR},     {"error", LOG_ERR},     {"info", LOG_INFO},   {"none", 0x10},
	{"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
	{"", -1},
};

static const syslog_code facility_codes[] = {
	{"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},   {"daemon", LOG_DAEMON},
	{"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"lpr", LOG_LPR},     {"mail", LOG_MAIL},
	{"mark", LOG_NFACILITIES << 3}, {"news", LOG_NEWS}, {"security", LOG_AUTH}, {"syslog", LOG_SYSLOG},
	{"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
	{"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
	{"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},     {"", -1},
};

static const char *name_of(const syslog_code *table, int value)
{
	for (const syslog_code *c = table; c->name[0]; c++)
		if (c->value == value)
			return c->name;
	return nullptr;
}

static int value_of(const syslog_code *table, const char *name)
{
	for (const syslog_code *c = table; c->name[0]; c++)
		if (strcasecmp(c->name, name) == 0)
			return c->value;
	return -1;
}

const char *vk_syslog_facility_name(int facility_value) { return name_of(facility_codes, facility_value); }
const char *vk_syslog_severity_name(int severity) { return name_of(severity_codes, severity); }
int vk_syslog_facility_value(const char *name) { return value_of(facility_codes, name); }
int vk_syslog_severity_value(const char *name) { return value_of(severity_codes, name); }

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool vk_syslog_has_stamp(const char *t)
{
	// strnlen keeps every index below within the text.
	return strnlen(t, 20) >= 20 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':' &&
	       t[19] == ' ';
}

bool vk_syslog_has_bsd_stamp(const char *t)
{
	return strnlen(t, 16) >= 16 && t[3] == ' ' && t[6] == ' ' && t[9] == ':' && t[12] == ':' && t[15] == ' ';
}

bool vk_syslog_is_event(const char *t)
{
	size_t n = strnlen(t, 14);
	auto digits = [&](size_t from, size_t to) {
		if (n <= to)
			return false;
		for (size_t k = from; k <= to; k++)
			if (!is_digit(t[k]))
				return false;
		return true;
	};
	return digits(8, 13) || digits(6, 11);
}
