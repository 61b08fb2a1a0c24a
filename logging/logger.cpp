// logger: write a message, or each line of standard input, to the system
// log.

#include "common/libvk.h"
#include "logging/syslog_text.h"
#include "common/ids.h"

#include "common/syslog_client.h"
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Settles one priority and one tag from the options, then sends everything under them: the
// arguments joined into a single message, or else standard input line by line. A -p value is split
// at its first dot and each half is taken as a number or looked up by name; an unknown name ends
// the program before anything is logged.
static int name_or_number(const char *text, bool facility)
{
	if (*text >= '0' && *text <= '9')
		return atoi(text);
	return facility ? vk_syslog_facility_value(text) : vk_syslog_severity_value(text);
}

static int parse_priority(const char *option)
{
	char *copy = vk_xstrdup(option);
	char *dot = strchr(copy, '.');
	int facility = LOG_USER, level;
	const char *level_text = copy;
	if (dot) {
		*dot = 0;
		facility = name_or_number(copy, true);
		if (facility < 0)
			vk_error_msg_and_die("unknown facility name: %s", copy);
		level_text = dot + 1;
	}
	level = name_or_number(level_text, false);
	if (level < 0)
		vk_error_msg_and_die("unknown priority name: %s", option);
	free(copy);
	// A facility number is the already shifted value: local0.err and 128.3 both give 131. Without
	// a dot the facility stays user, so err gives 8 | 3 = 11.
	return (facility & LOG_FACMASK) | (level & LOG_PRIMASK);
}

int logger_main(int argc, char **argv)
{
	int priority = LOG_USER | LOG_NOTICE;
	int options = 0;
	char tag[128] = "";
	int opt;
	while ((opt = getopt(argc, argv, "p:st:")) > 0) {
		switch (opt) {
		case 'p':
			priority = parse_priority(optarg);
			break;
		case 's':
			options |= LOG_PERROR;
			break;
		case 't':
			snprintf(tag, sizeof tag, "%s", optarg);
			break;
		default:
			vk_show_usage();
		}
	}
	if (!tag[0])
		my_getpwuid(tag, long(geteuid()), sizeof tag);
	vk_openlog(tag, options, priority | LOG_FACMASK);

	if (optind < argc) {
		size_t len = 0;
		// The extra byte per argument holds the blank after it or, for the last, the final zero.
		for (int i = optind; i < argc; i++)
			len += strlen(argv[i]) + 1;
		char *message = static_cast<char *>(xmalloc(len));
		message[0] = 0;
		for (int i = optind; i < argc; i++) {
			if (i > optind)
				strcat(message, " ");
			strcat(message, argv[i]);
		}
		vk_syslog(priority, "%s", message);
	} else {
		// Lines of at most 1023 characters; a longer one goes in pieces, the
		// character after a full piece starting the next.
		char line[1024];
		size_t n = 0;
		int c;
		while ((c = getchar()) != EOF) {
			if (c == '\n') {
				// Empty lines are not logged.
				if (n) {
					line[n] = 0;
					vk_syslog(priority, "%s", line);
				}
				n = 0;
				continue;
			}
			// Tested before storing, so a line of exactly 1023 characters goes out once, with no
			// empty piece after it.
			if (n == sizeof line - 1) {
				line[n] = 0;
				vk_syslog(priority, "%s", line);
				n = 0;
			}
			line[n++] = char(c);
		}
		// Input may end without a newline.
		if (n) {
			line[n] = 0;
			vk_syslog(priority, "%s", line);
		}
	}
	vk_closelog();
	return 0;
}
