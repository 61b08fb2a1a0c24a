// The system log's client side.  One socket per process, connected on the
// first message (or at once with LOG_NDELAY); a failed send reconnects
// once, since the daemon may have been restarted since.

#include "common/syslog_client.h"
#include "common/io.h"
#include "common/xalloc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char log_path[] = "/dev/log";

int log_fd = -1;
int log_type = SOCK_DGRAM;
const char *log_tag;
int log_options;
int log_facility = LOG_USER;

void disconnect()
{
	if (log_fd >= 0)
		close(log_fd);
	log_fd = -1;
}

// A datagram socket first; a stream one where the daemon listens on such.
void connect_log()
{
	if (log_fd >= 0)
		return;
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, log_path, sizeof log_path);
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int type : types) {
		log_fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		if (log_fd < 0)
			return;
		if (connect(log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
			log_type = type;
			return;
		}
		int e = errno;
		disconnect();
		if (e != EPROTOTYPE)
			return;
	}
}

bool send_log(const char *buf, size_t len)
{
	connect_log();
	if (log_fd < 0)
		return false;
	return send(log_fd, buf, len, MSG_NOSIGNAL) >= 0;
}

// "Mmm dd hh:mm:ss ", the C locale's names, local time.
size_t format_timestamp(char *out, size_t size)
{
	static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	time_t now = time(nullptr);
	struct tm tm;
	if (!localtime_r(&now, &tm))
		memset(&tm, 0, sizeof tm);
	int n = snprintf(out, size, "%s %2d %02d:%02d:%02d ", months[tm.tm_mon % 12],
	                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	return n < 0 ? 0 : size_t(n);
}

} // namespace

void vk_openlog(const char *tag, int options, int facility)
{
	log_tag = tag;
	log_options = options;
	if ((facility & ~LOG_FACMASK) == 0)
		log_facility = facility;
	if (options & LOG_NDELAY)
		connect_log();
}

void vk_closelog()
{
	disconnect();
	log_tag = nullptr;
	log_type = SOCK_DGRAM;
}

void vk_syslog(int priority, const char *format, ...)
{
	int saved_errno = errno;
	priority &= LOG_PRIMASK | LOG_FACMASK;
	if ((priority & LOG_FACMASK) == 0)
		priority |= log_facility;

	char head[320];
	int n = snprintf(head, sizeof head, "<%d>", priority);
	size_t head_len = size_t(n);
	head_len += format_timestamp(head + head_len, sizeof head - head_len);
	size_t tag_at = head_len;
	const char *tag = log_tag ? log_tag : program_invocation_short_name;
	if (log_options & LOG_PID)
		n = snprintf(head + head_len, sizeof head - head_len, "%s[%d]: ", tag, int(getpid()));
	else
		n = snprintf(head + head_len, sizeof head - head_len, "%s: ", tag);
	if (n > 0)
		head_len += size_t(n);
	if (head_len >= sizeof head)
		head_len = sizeof head - 1;

	va_list ap, again;
	va_start(ap, format);
	va_copy(again, ap);
	errno = saved_errno;
	int text_len = vsnprintf(nullptr, 0, format, ap);
	va_end(ap);
	if (text_len < 0)
		text_len = 0;
	// One more byte: a stream socket takes the message's terminating NUL too.
	size_t len = head_len + size_t(text_len);
	char *buf = static_cast<char *>(xmalloc(len + 1));
	memcpy(buf, head, head_len);
	errno = saved_errno;
	vsnprintf(buf + head_len, size_t(text_len) + 1, format, again);
	va_end(again);
	buf[len] = 0;

	if (log_options & LOG_PERROR) {
		bool has_newline = len > tag_at && buf[len - 1] == '\n';
		vk_full_write(STDERR_FILENO, buf + tag_at, len - tag_at);
		if (!has_newline)
			vk_full_write(STDERR_FILENO, "\n", 1);
	}
	size_t send_len = len + (log_type == SOCK_STREAM ? 1 : 0);
	if (!send_log(buf, send_len)) {
		disconnect();
		send_len = len;
		connect_log();
		if (log_type == SOCK_STREAM)
			send_len++;
		send_log(buf, send_len);
	}
	free(buf);
	errno = saved_errno;
}
