// The session state of one control connection, the reply writer, the line
// reader of the control connection and the time-out handler.

#include "common/sleep.h"
#include "ftpd/quayd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

// The session state, made by quayd_session_make when quayd starts and
// never destroyed: the process ends with its session.  Not made by a
// constructor at namespace scope, which each start of every applet of
// the binary that holds quayd would run (with an atexit call for its
// destructor).
namespace {
alignas(quayd_session) unsigned char session_storage[sizeof(quayd_session)];
}
quayd_session &session = *reinterpret_cast<quayd_session *>(session_storage);

void quayd_session_make()
{
	new (session_storage) quayd_session;
}

namespace {

// Bytes read from the control connection and not yet handed out.
char inbuf[4096];
size_t in_start, in_end;

void write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		p += w;
		n -= size_t(w);
	}
}

} // namespace

void control_write(const char *text, size_t len)
{
	write_all(session.control_out, text, len);
}

void control_printf(int kind, const char *format, ...)
{
	(void)kind;
	char buf[256 + 2];
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(buf, 256, format, ap);
	va_end(ap);
	if (n < 0)
		n = 0;
	if (n > 255)
		n = 255;
	buf[n++] = '\r';
	buf[n++] = '\n';
	write_all(session.control_out, buf, size_t(n));
}

static bool read_exactly;

void control_read_exactly(bool on)
{
	read_exactly = on;
}

// How much the next read may take: with read_exactly, no more than the
// rest of the current line.
static size_t next_read_size()
{
	if (!read_exactly)
		return sizeof inbuf;
	ssize_t r;
	do
		r = recv(session.control_in, inbuf, sizeof inbuf, MSG_PEEK);
	while (r < 0 && errno == EINTR);
	if (r <= 0)
		return 1;
	const void *nl = memchr(inbuf, '\n', size_t(r));
	return nl ? size_t(static_cast<const char *>(nl) - inbuf) + 1 : size_t(r);
}

// The next byte of the control connection, or -1 at its end.
static int control_getc()
{
	while (in_start == in_end) {
		ssize_t r = read(session.control_in, inbuf, next_read_size());
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return -1;
		in_start = 0;
		in_end = size_t(r);
	}
	return (unsigned char)inbuf[in_start++];
}

ssize_t control_getline(char *buf, size_t size)
{
	size_t got = 0;
	int c = 0;
	while ((c = control_getc()) >= 0) {
		if (got + 1 >= size) {
			// Too long: the rest of it up to its end is dropped, so that no
			// piece of it is ever read as a command of its own.
			while (c != '\n' && (c = control_getc()) >= 0) {
			}
			buf[0] = 0;
			return c < 0 ? -1 : CONTROL_LINE_TOO_LONG;
		}
		buf[got++] = char(c);
		if (c == '\n')
			break;
	}
	buf[got] = 0;
	if (got == 0)
		return -1;
	return ssize_t(got);
}

void control_chomp(char *line)
{
	size_t n = strlen(line);
	if (n > 0 && line[n - 1] == '\n') {
		line[--n] = 0;
		if (n > 0 && line[n - 1] == '\r')
			line[--n] = 0;
	}
}

bool control_buffered() { return in_start != in_end; }

bool control_pending(int timeout_ms)
{
	if (in_start != in_end)
		return true;
	struct pollfd p = {session.control_in, POLLIN, 0};
	int r;
	do
		r = poll(&p, 1, timeout_ms);
	while (r < 0 && errno == EINTR);
	return r > 0;
}

// Only write and _exit here: the handler interrupts anything.
void handler_sigalrm(int)
{
	static const char data_msg[] = "421 Kicked from the server due to data connection timeout.\r\n";
	static const char ctrl_msg[] =
		"421 Kicked from the server due to control connection timeout.\r\n";
	int saved = session.alarm_type;
	if (saved) {
		close(saved);
		ssize_t r = write(session.control_out, data_msg, sizeof data_msg - 1);
		(void)r;
	} else {
		ssize_t r = write(session.control_out, ctrl_msg, sizeof ctrl_msg - 1);
		(void)r;
	}
	_exit(0);
}

void quayd_fail_delay()
{
	long ms = config_number("FAIL_DELAY", 1000);
	if (ms > 60000)
		ms = 60000;
	vk_sleep_us((unsigned long long)ms * 1000);
}

void control_loop()
{
	char line[256];
	for (;;) {
		ssize_t n = control_getline(line, sizeof line);
		if (n == -1)
			exit(0);
		alarm(unsigned(session.control_timeout));
		if (n == CONTROL_LINE_TOO_LONG) {
			control_printf(REPLY_FAIL, "500 Command line too long.");
			continue;
		}
		control_chomp(line);
		parsecmd(line);
	}
}
