// The connection reader and the passive FTP client of the download applets.

#include "transfer/download.h"

#include "common/libvk.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void vk_conn_attach(vk_conn *c, int fd)
{
	c->fd = fd;
	c->start = c->end = 0;
	c->eof = false;
}

// Refills the read-ahead buffer; false at the end of input or on an error
// (errno set, EINTR retried).
static bool conn_fill(vk_conn *c, bool *failed)
{
	*failed = false;
	if (c->eof)
		return false;
	ssize_t n;
	do
		n = read(c->fd, c->buf, sizeof c->buf);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		*failed = true;
		return false;
	}
	if (n == 0) {
		c->eof = true;
		return false;
	}
	c->start = 0;
	c->end = size_t(n);
	return true;
}

vk_line_result vk_conn_getline(vk_conn *c, char *line, size_t size)
{
	size_t len = 0;
	bool any = false, too_long = false;
	for (;;) {
		if (c->start == c->end) {
			bool failed;
			if (!conn_fill(c, &failed)) {
				if (failed)
					return VK_LINE_ERROR;
				break;
			}
		}
		any = true;
		const char *from = c->buf + c->start;
		size_t avail = c->end - c->start;
		const char *lf = static_cast<const char *>(memchr(from, '\n', avail));
		size_t take = lf ? size_t(lf - from) + 1 : avail;
		size_t room = size - 1 - len;
		if (take > room) {
			too_long = true;
			memcpy(line + len, from, room);
			len += room;
		} else {
			memcpy(line + len, from, take);
			len += take;
		}
		c->start += take;
		if (lf)
			break;
	}
	line[len] = '\0';
	if (!any)
		return VK_LINE_EOF;
	return too_long ? VK_LINE_TOO_LONG : VK_LINE_OK;
}

ssize_t vk_conn_read(vk_conn *c, void *dst, size_t count)
{
	if (c->start < c->end) {
		size_t n = c->end - c->start;
		if (n > count)
			n = count;
		memcpy(dst, c->buf + c->start, n);
		c->start += n;
		return ssize_t(n);
	}
	if (c->eof)
		return 0;
	ssize_t n = read(c->fd, dst, count);
	if (n == 0)
		c->eof = true;
	return n;
}

bool vk_has_control_char(const char *text, const char *allowed)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
		if ((*p < 0x20 || *p == 0x7f) && !strchr(allowed, *p))
			return true;
	return false;
}

// ---- FTP ----------------------------------------------------------------

static void ftp_send(vk_ftp *f, const char *cmd, const char *arg)
{
	char line[1024];
	int n = snprintf(line, sizeof line, "%s%s%s\r\n", cmd, arg ? " " : "", arg ? arg : "");
	if (n < 0 || size_t(n) >= sizeof line)
		vk_error_msg_and_die("ftp command too long: %s", cmd);
	if (f->verbose)
		fprintf(stderr, "%.*s\n", n - 2, line);
	if (vk_full_write(f->ctl.fd, line, size_t(n)) != n)
		vk_perror_msg_and_die("write error");
}

// Reads reply lines up to the one whose first character is a digit and
// whose fourth is a blank.  The lines before it may be of any length; that
// one carries what the caller uses, so it has to fit.
static int ftp_reply(vk_ftp *f)
{
	for (;;) {
		errno = 0;
		vk_line_result r = vk_conn_getline(&f->ctl, f->reply, 510);
		if (r == VK_LINE_EOF || r == VK_LINE_ERROR)
			vk_perror_msg_and_die("fgets()");
		char *cr = strpbrk(f->reply, "\r\n");
		if (cr)
			*cr = '\0';
		if (f->verbose)
			fprintf(stderr, "%s\n", f->reply);
		if (f->reply[0] >= '0' && f->reply[0] <= '9' && strlen(f->reply) >= 4 &&
		    f->reply[3] == ' ') {
			if (r == VK_LINE_TOO_LONG)
				vk_error_msg_and_die("ftp reply too long: %.40s", f->reply);
			f->code = atoi(f->reply);
			return f->code;
		}
	}
}

const char *vk_ftp_text(const vk_ftp *f)
{
	return f->reply + 4;
}

int vk_ftp_command(vk_ftp *f, const char *cmd, const char *arg)
{
	ftp_send(f, cmd, arg);
	return ftp_reply(f);
}

void vk_ftp_login(vk_ftp *f, const struct sockaddr_in *server, const char *user,
                  const char *password, bool verbose)
{
	f->server = *server;
	f->verbose = verbose;
	vk_conn_attach(&f->ctl, xconnect(&f->server));
	if (ftp_reply(f) != 220)
		vk_error_msg_and_die("%s", vk_ftp_text(f));
	int code = vk_ftp_command(f, "USER", user);
	if (code == 331)
		code = vk_ftp_command(f, "PASS", password);
	if (code != 230)
		vk_error_msg_and_die("ftp login: %s", vk_ftp_text(f));
}

bool vk_ftp_size(vk_ftp *f, const char *path, uint64_t *size)
{
	if (vk_ftp_command(f, "SIZE", path) != 213)
		return false;
	unsigned long long v;
	char *end;
	const char *text = vk_ftp_text(f);
	errno = 0;
	v = strtoull(text, &end, 10);
	if (errno || end == text || *end || *text == '-' || *text == '+')
		vk_error_msg_and_die("SIZE value is garbage");
	*size = v;
	return true;
}

int vk_ftp_open_data(vk_ftp *f)
{
	if (vk_ftp_command(f, "PASV", nullptr) != 227)
		vk_error_msg_and_die("PASV: %s", vk_ftp_text(f));
	// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port is in the
	// last two numbers; the address is the server's own.
	char *last = strrchr(f->reply, ',');
	char *prev = nullptr;
	if (last) {
		*last = '\0';
		prev = strrchr(f->reply, ',');
		*last = ',';
	}
	if (!prev)
		vk_error_msg_and_die("PASV: %s", vk_ftp_text(f));
	char *end;
	unsigned long hi = strtoul(prev + 1, &end, 10);
	bool ok = end != prev + 1 && end == last && hi < 256;
	unsigned long lo = strtoul(last + 1, &end, 10);
	ok = ok && end != last + 1 && lo < 256 && (*end == '\0' || *end == ')' || *end == ' ');
	if (!ok)
		vk_error_msg_and_die("PASV: %s", vk_ftp_text(f));
	struct sockaddr_in data = f->server;
	data.sin_port = htons(uint16_t(hi * 256 + lo));
	return xconnect(&data);
}

bool vk_ftp_rest(vk_ftp *f, uint64_t offset)
{
	char arg[24];
	snprintf(arg, sizeof arg, "%llu", (unsigned long long)offset);
	return vk_ftp_command(f, "REST", arg) == 350;
}

void vk_ftp_retr(vk_ftp *f, const char *path)
{
	if (vk_ftp_command(f, "RETR", path) >= 151)
		vk_error_msg_and_die("RETR: %s", vk_ftp_text(f));
}

void vk_ftp_finish(vk_ftp *f)
{
	if (ftp_reply(f) != 226)
		vk_error_msg_and_die("ftp error: %s", vk_ftp_text(f));
	ftp_send(f, "QUIT", nullptr);
}
