// log_log: the management daemons' own log lines.  They go to a file (by
// default /var/log/mgmt.log), to a syslog socket, or nowhere, never to
// descriptors 1 or 2: in the FTP server descriptor 2 is a client's control
// connection.  The destination is opened at tralLog_init, so a process that
// then changes its root or drops its privileges still logs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/tral_internal.h"

namespace {

uint32_t log_entity = 0;
int log_level = -1;
int log_fd = -1;
bool log_to_syslog = false;
bool log_opened = false;

// A file that has grown past this is moved aside to NAME.old.
constexpr off_t log_file_limit = 256 * 1024;

std::string log_setting()
{
	const char *v = getenv("TRAL_LOG");
	return v ? v : "/var/log/mgmt.log";
}

void open_destination()
{
	log_opened = true;
	std::string dest = log_setting();
	if (dest.empty() || dest == "none")
		return;
	if (dest == "syslog") {
		const char *p = getenv("TRAL_SYSLOG_PATH");
		std::string path = (p && *p) ? p : "/dev/log";
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		if (path.size() >= sizeof sa.sun_path)
			return;
		memcpy(sa.sun_path, path.c_str(), path.size() + 1);
		log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (log_fd >= 0 && connect(log_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
			close(log_fd);
			log_fd = -1;
		}
		log_to_syslog = true;
		return;
	}
	log_fd = open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0640);
	// Descriptors 0-2 are the caller's; a log opened on one of them (a
	// daemon started with them closed) would write into its streams later.
	if (log_fd >= 0 && log_fd <= 2) {
		int moved = fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
		close(log_fd);
		log_fd = moved;
	}
}

void rotate_if_large()
{
	struct stat st;
	if (log_to_syslog || fstat(log_fd, &st) != 0 || st.st_size < log_file_limit)
		return;
	std::string dest = log_setting();
	std::string old = dest + ".old";
	if (rename(dest.c_str(), old.c_str()) != 0)
		return;
	int fd = open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0640);
	if (fd > 2) {
		dup2(fd, log_fd);
		close(fd);
	} else if (fd >= 0) {
		close(fd);
	}
}

const char *level_name(int level)
{
	switch (level) {
	case TRAL_LOG_LEVEL_ERR: return "error";
	case TRAL_LOG_LEVEL_NOTICE: return "notice";
	case TRAL_LOG_LEVEL_DEBUG: return "debug";
	default: return "log";
	}
}

}  // namespace

void tralLog_init(uint32_t entity)
{
	log_entity = tral_generic_eid(entity);
	if (log_fd >= 0)
		close(log_fd);
	log_fd = -1;
	log_to_syslog = false;
	open_destination();
}

void tralLog_setLevel(int level) { log_level = level; }

int tralLog_getLevel()
{
	if (log_level < 0)
		log_level = static_cast<int>(tral::setting_u32("TRAL_LOG_LEVEL", TRAL_LOG_LEVEL_ERR));
	return log_level;
}

int tralLog_levelFromVerbosity(int n)
{
	return n == 0 ? TRAL_LOG_LEVEL_ERR : n == 1 ? TRAL_LOG_LEVEL_NOTICE : TRAL_LOG_LEVEL_DEBUG;
}

void vlog_log(int level, const char *function, int line, const char *format, va_list ap)
{
	if (level > tralLog_getLevel())
		return;
	int saved_errno = errno;
	if (!log_opened)
		open_destination();
	if (log_fd < 0) {
		errno = saved_errno;
		return;
	}

	char text[1024];
	vsnprintf(text, sizeof text, format, ap);
	// One line per call: the callers' trailing newline goes, and control
	// characters (which may come from a client) are shown, not written.
	char shown[2048];
	size_t n = 0;
	size_t len = strlen(text);
	while (len && text[len - 1] == '\n')
		len--;
	for (size_t i = 0; i < len && n + 2 < sizeof shown; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c == 0x7F) {
			shown[n++] = '^';
			shown[n++] = static_cast<char>(c ^ 0x40);
		} else {
			shown[n++] = static_cast<char>(c);
		}
	}
	shown[n] = 0;

	char out[2400];
	time_t now = time(nullptr);
	struct tm tm;
	int w;
	if (log_to_syslog) {
		int pri = (3 << 3) | (level >= 0 && level <= 7 ? level : 7);  // facility daemon
		char stamp[32];
		strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", localtime_r(&now, &tm));
		w = snprintf(out, sizeof out, "<%d>%s %s[%d]: %s:%d: %s", pri, stamp, tral::entity_name(log_entity),
					 int(getpid()), function ? function : "", line, shown);
	} else {
		char stamp[32];
		strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", gmtime_r(&now, &tm));
		w = snprintf(out, sizeof out, "%s %s[%d]: %s %s:%d: %s\n", stamp, tral::entity_name(log_entity),
					 int(getpid()), level_name(level), function ? function : "", line, shown);
	}
	if (w < 0) {
		errno = saved_errno;
		return;
	}
	size_t total = size_t(w) < sizeof out ? size_t(w) : sizeof out - 1;
	if (log_to_syslog) {
		// Never wait for a busy log daemon: a line it cannot take now is lost.
		(void)!send(log_fd, out, total, MSG_DONTWAIT | MSG_NOSIGNAL);
	} else {
		rotate_if_large();
		(void)!write(log_fd, out, total);
	}
	errno = saved_errno;
}

void log_log(int level, const char *function, int line, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vlog_log(level, function, line, format, ap);
	va_end(ap);
}
