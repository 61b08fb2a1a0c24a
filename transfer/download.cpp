// The connection reader and the passive FTP client of the download applets.

#include "transfer/download.h"

#include "common/libvk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

unsigned vk_download_idle_seconds = 900;

// The socket starts non-blocking so that the wait for the handshake can be bounded by poll().
int vk_download_connect(const struct sockaddr_in *server)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	int r = fd < 0 ? -1 : connect(fd, reinterpret_cast<const struct sockaddr *>(server),
	                               sizeof *server);
	if (r < 0 && fd >= 0 && errno == EINPROGRESS) {
		struct pollfd p = {fd, POLLOUT, 0};
		long long ms = vk_download_idle_seconds ? vk_download_idle_seconds * 1000LL : -1;
		struct timespec start, now;
		// Time is counted from one start, so a signal that interrupts poll() does not renew the
		// limit.
		clock_gettime(CLOCK_MONOTONIC, &start);
		for (;;) {
			long long left = -1;
			if (ms >= 0) {
				clock_gettime(CLOCK_MONOTONIC, &now);
				left = ms - ((now.tv_sec - start.tv_sec) * 1000LL +
				             (now.tv_nsec - start.tv_nsec) / 1000000);
				if (left <= 0) {
					errno = ETIMEDOUT;
					break;
				}
			}
			int wait = left < 0 ? -1 : left > INT_MAX ? INT_MAX : int(left);
			int n = poll(&p, 1, wait);
			if (n < 0 && errno == EINTR)
				continue;
			// A poll() that times out leaves errno alone, so it is set for the message below.
			if (n == 0)
				errno = ETIMEDOUT;
			if (n <= 0)
				break;
			int err = 0;
			socklen_t len = sizeof err;
			// Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
			getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
			errno = err;
			r = err ? -1 : 0;
			break;
		}
	}
	if (r < 0) {
		// close() may change errno, which the message needs.
		int err = errno;
		if (fd >= 0)
			close(fd);
		errno = err;
		vk_perror_msg_and_die("Unable to connect to remote host (%s)", inet_ntoa(server->sin_addr));
	}
	// The reads wait in poll(); the writes are to block as before.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

// The idle clock starts here, so the wait for the first byte is limited too. Anything read ahead
// is forgotten, and a descriptor already in c is overwritten without being closed. Lines are
// unlimited in total until a caller lowers line_budget.
void vk_conn_attach(vk_conn *c, int fd)
{
	c->fd = fd;
	c->start = c->end = 0;
	c->eof = false;
	c->idle_ms = vk_download_idle_seconds ? long(vk_download_idle_seconds) * 1000 : -1;
	clock_gettime(CLOCK_MONOTONIC, &c->since);
	c->line_budget = UINT64_MAX;
}

// Waits until the descriptor has something to read, within the idle limit
// counted from the last byte that arrived.  -1 with ETIMEDOUT once it is
// over, or with EINTR when a signal came first.
static int conn_wait(vk_conn *c)
{
	// Without a limit the read() that follows does the waiting.
	if (c->idle_ms < 0)
		return 0;
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		// The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2000 -
		// 800 = 1200 ms.
		long long waited = (now.tv_sec - c->since.tv_sec) * 1000LL +
		                   (now.tv_nsec - c->since.tv_nsec) / 1000000;
		long long left = c->idle_ms - waited;
		if (left <= 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		struct pollfd p = {c->fd, POLLIN, 0};
		// poll() takes an int, so a longer wait is cut into pieces; after a timeout the loop works
		// out again what is left.
		int r = poll(&p, 1, left > INT_MAX ? INT_MAX : int(left));
		if (r > 0)
			return 0;
		if (r < 0)
			return -1;
	}
}

// One read() within the idle limit; the time of a byte restarts it.
static ssize_t conn_read_raw(vk_conn *c, void *dst, size_t count)
{
	if (conn_wait(c) < 0)
		return -1;
	ssize_t n = read(c->fd, dst, count);
	if (n > 0)
		clock_gettime(CLOCK_MONOTONIC, &c->since);
	return n;
}

// Refills the read-ahead buffer; false at the end of input or on an error
// (errno set, EINTR retried).
static bool conn_fill(vk_conn *c, bool *failed)
{
	*failed = false;
	if (c->eof)
		return false;
	ssize_t n;
	// A retry after a signal does not extend the limit, because c->since moves only when bytes
	// arrive.
	do
		n = conn_read_raw(c, c->buf, sizeof c->buf);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		*failed = true;
		return false;
	}
	if (n == 0) {
		c->eof = true;
		return false;
	}
	// The one caller refills only when start equals end, so no unread byte is overwritten.
	c->start = 0;
	c->end = size_t(n);
	return true;
}

// Copies piece by piece from the read-ahead buffer, refilling it as needed, so a line may span
// several reads. size must be at least 1, since size - 1 is computed unsigned.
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
		// Tells a last line without an LF, which is returned as a line, from an end of input with
		// nothing before it.
		any = true;
		const char *from = c->buf + c->start;
		size_t avail = c->end - c->start;
		const char *lf = static_cast<const char *>(memchr(from, '\n', avail));
		size_t take = lf ? size_t(lf - from) + 1 : avail;
		// Checked before the piece is consumed, and against its full length, so dropped bytes
		// count as well.
		if (take > c->line_budget) {
			errno = EMSGSIZE;
			return VK_LINE_ERROR;
		}
		c->line_budget -= take;
		// One byte is held back for the NUL: with size 510 a line keeps 509 characters. Once the
		// line is full, room is 0 and later pieces are consumed without being copied.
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
	// Body bytes that arrived together with the last header line are handed out first. The count
	// may be short even when more is on its way, so callers have to loop.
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
	ssize_t n = conn_read_raw(c, dst, count);
	if (n == 0)
		c->eof = true;
	return n;
}

bool vk_has_control_char(const char *text, const char *allowed)
{
	// Read as unsigned, since bytes from 0x80 up would be negative in a signed char and count as
	// control characters.
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
		if ((*p < 0x20 || *p == 0x7f) && !strchr(allowed, *p))
			return true;
	return false;
}

const char *vk_server_text(const char *text, size_t size)
{
	static char shown[2][512];
	static int next;
	char *buf = shown[next];
	// The two buffers take turns, so a result lasts until the second call after it.
	next ^= 1;
	return vk_visible(buf, size < sizeof shown[0] ? size : sizeof shown[0], text);
}

// ---- output file ----------------------------------------------------------

// The temporary of the download under way, removed should it fail.
static char *volatile pending_temp;

static void remove_pending_temp()
{
	if (pending_temp)
		unlink(pending_temp);
}

// Raising the signal again under its default action lets the parent see that the process died from
// it.
static void on_fatal_signal(int sig)
{
	remove_pending_temp();
	signal(sig, SIG_DFL);
	raise(sig);
}

// Keeps the pointer, not a copy, so pending_temp has to be cleared before the string is freed. The
// exit hook and the handlers are installed once, at the first temporary.
static void watch_temp(char *temp)
{
	static bool armed;
	if (!armed) {
		armed = true;
		atexit(remove_pending_temp);
		for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
			struct sigaction old;
			// Under nohup, for example, SIGHUP is ignored and must not start killing the download.
			sigaction(sig, nullptr, &old);
			// What the caller ignores stays ignored.
			if (old.sa_handler != SIG_IGN)
				signal(sig, on_fatal_signal);
		}
	}
	pending_temp = temp;
}

void vk_output_create(vk_output *o, const char *name)
{
	o->name = vk_xstrdup(name);
	o->temp = nullptr;
	// A link to a regular file: the file it leads to gets the new body.
	struct stat st;
	// lstat() shows the link itself; following it at once would hide that the name is one.
	bool exists = lstat(name, &st) == 0;
	char *real = nullptr;
	if (exists && S_ISLNK(st.st_mode)) {
		real = realpath(name, nullptr);
		exists = real && stat(real, &st) == 0;
		// A link that leads nowhere is treated as a new name, and the final rename replaces the
		// link.
		if (!exists) {
			free(real);
			real = nullptr;
		}
	}
	if (exists && !S_ISREG(st.st_mode)) {
		// A device or FIFO is not a file to replace (think of /dev/null).
		o->fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
		if (o->fd < 0)
			vk_perror_msg_and_die("%s", name);
		return;
	}
	if (real) {
		free(o->name);
		o->name = real;
	}
	// The temporary goes in the same directory, because rename() cannot cross file systems:
	// "dir/a" gives "dir/.a.XXXXXX", "/a" gives "/.a.XXXXXX" and "a" gives ".a.XXXXXX".
	char *copy = vk_xstrdup(o->name);
	char *slash = strrchr(copy, '/');
	const char *base = slash ? slash + 1 : copy;
	if (slash)
		*slash = '\0';
	o->temp = slash ? vk_xasprintf("%s/.%s.XXXXXX", *copy ? copy : "", base)
	                : vk_xasprintf(".%s.XXXXXX", base);
	free(copy);
	sigset_t all, old;
	sigfillset(&all);
	// Signals wait until the temporary is registered; one arriving between its creation and
	// watch_temp() would leave the file behind.
	sigprocmask(SIG_BLOCK, &all, &old);
	o->fd = mkostemp(o->temp, O_CLOEXEC);
	int err = errno;
	if (o->fd >= 0)
		watch_temp(o->temp);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	if (o->fd < 0) {
		errno = err;
		vk_perror_msg_and_die("%s", name);
	}
	// The mode a new file would get, or the one the file has; its owner
	// when it can be kept.
	mode_t mode;
	if (exists) {
		mode = st.st_mode & 07777;
		// When the owner cannot be kept, the set-id and sticky bits are dropped so that they do
		// not apply under another owner: 04755 becomes 0755.
		if (fchown(o->fd, st.st_uid, st.st_gid) < 0)
			mode &= 0777;
	} else {
		// umask() can be read only by setting it, so it is put back at once. A mask of 022 gives
		// 0644.
		mode_t mask = umask(0);
		umask(mask);
		mode = 0666 & ~mask;
	}
	// Comes after fchown(), which may clear the set-id bits. Without this call the file would keep
	// the 0600 of mkostemp().
	fchmod(o->fd, mode);
}

bool vk_output_append(vk_output *o, const char *name, uint64_t *size)
{
	// A null temp marks a file written in place, so commit and abandon just close it.
	o->temp = nullptr;
	o->fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
	if (o->fd < 0) {
		if (errno == ENOENT)
			return false;
		vk_perror_msg_and_die("%s", name);
	}
	struct stat st;
	if (fstat(o->fd, &st) < 0)
		vk_perror_msg_and_die("fstat()");
	if (st.st_size <= 0) {
		close(o->fd);
		// Keeps a later abandon from closing the number again.
		o->fd = -1;
		return false;
	}
	o->name = vk_xstrdup(name);
	*size = uint64_t(st.st_size);
	return true;
}

void vk_output_abandon(vk_output *o)
{
	if (o->fd >= 0)
		close(o->fd);
	o->fd = -1;
	if (o->temp) {
		// Cleared before the string is freed, so the signal handler cannot use a dead pointer.
		pending_temp = nullptr;
		unlink(o->temp);
		free(o->temp);
		o->temp = nullptr;
	}
}

void vk_output_restart(vk_output *o)
{
	// The name is taken out first because vk_output_create() stores a fresh copy over o->name; the
	// old string stays valid as its argument and is freed afterwards.
	char *name = o->name;
	o->name = nullptr;
	vk_output_abandon(o);
	vk_output_create(o, name);
	free(name);
}

void vk_output_commit(vk_output *o)
{
	const char *shown = o->temp ? o->temp : o->name;
	// The data must be on disk before the rename, or a crash could leave the user's name on an
	// incomplete file.
	if (o->temp && fsync(o->fd) < 0)
		vk_perror_msg_and_die("%s", shown);
	int fd = o->fd;
	o->fd = -1;
	// Some file systems report a failed write only at close, so this too is checked before the
	// rename.
	if (close(fd) < 0)
		vk_perror_msg_and_die("%s", shown);
	if (!o->temp)
		return;
	if (rename(o->temp, o->name) < 0)
		vk_perror_msg_and_die("%s", o->name);
	// Cleared only once the rename has worked; if it fails, the exit hook still removes the
	// temporary.
	pending_temp = nullptr;
	free(o->temp);
	o->temp = nullptr;
}

// ---- FTP ----------------------------------------------------------------

static void ftp_send(vk_ftp *f, const char *cmd, const char *arg)
{
	char line[1024];
	int n = snprintf(line, sizeof line, "%s%s%s\r\n", cmd, arg ? " " : "", arg ? arg : "");
	// snprintf() returns the length it wanted, so a command that would be cut is refused rather
	// than sent without its line end.
	if (n < 0 || size_t(n) >= sizeof line)
		vk_error_msg_and_die("ftp command too long: %s", cmd);
	// The CR LF is left out of the echo: "PASV" has n = 6 and prints 4 characters.
	if (f->verbose)
		fprintf(stderr, "%.*s\n", n - 2, line);
	if (vk_full_write(f->ctl.fd, line, size_t(n)) != n)
		vk_perror_msg_and_die("write error");
}

// Reads reply lines up to the one whose first character is a digit and
// whose fourth is a blank.  The lines before it may be of any length; that
// one carries what the caller uses, so it has to fit.
// A whole reply, however many lines, within this many bytes: a server that
// sends lines for ever is not read for ever.
constexpr uint64_t ftp_reply_budget = 64 * 1024;

static int ftp_reply(vk_ftp *f)
{
	f->ctl.line_budget = ftp_reply_budget;
	for (;;) {
		// The end of input does not set errno, so an older error would otherwise show up in the
		// message.
		errno = 0;
		vk_line_result r = vk_conn_getline(&f->ctl, f->reply, 510);
		if (r == VK_LINE_ERROR && errno == EMSGSIZE)
			vk_error_msg_and_die("ftp reply too long: %s", vk_server_text(f->reply, 41));
		if (r == VK_LINE_ERROR && errno == ETIMEDOUT)
			vk_perror_msg_and_die("network read error");
		if (r == VK_LINE_EOF || r == VK_LINE_ERROR)
			vk_perror_msg_and_die("fgets()");
		char *cr = strpbrk(f->reply, "\r\n");
		if (cr)
			*cr = '\0';
		if (f->verbose)
			fprintf(stderr, "%s\n", vk_server_text(f->reply));
		// "230-Welcome" has a dash in fourth place and is passed over; "230 Done" ends the reply.
		// The length check also makes sure that reply + 4 lies within the string.
		if (f->reply[0] >= '0' && f->reply[0] <= '9' && strlen(f->reply) >= 4 &&
		    f->reply[3] == ' ') {
			if (r == VK_LINE_TOO_LONG)
				vk_error_msg_and_die("ftp reply too long: %s", vk_server_text(f->reply, 41));
			f->code = atoi(f->reply);
			return f->code;
		}
	}
}

const char *vk_ftp_text(const vk_ftp *f)
{
	return vk_server_text(f->reply + 4);
}

int vk_ftp_command(vk_ftp *f, const char *cmd, const char *arg)
{
	ftp_send(f, cmd, arg);
	return ftp_reply(f);
}

void vk_ftp_login(vk_ftp *f, const struct sockaddr_in *server, const char *user,
                  const char *password, bool verbose)
{
	// Kept because data connections go to the same address with another port.
	f->server = *server;
	f->verbose = verbose;
	vk_conn_attach(&f->ctl, vk_download_connect(&f->server));
	// The server speaks first, so the greeting is read before any command is sent.
	if (ftp_reply(f) != 220)
		vk_error_msg_and_die("%s", vk_ftp_text(f));
	int code = vk_ftp_command(f, "USER", user);
	// A server that answers 230 to USER wants no password, and PASS is skipped.
	if (code == 331)
		code = vk_ftp_command(f, "PASS", password);
	if (code != 230)
		vk_error_msg_and_die("ftp login: %s", vk_ftp_text(f));
}

bool vk_ftp_size(vk_ftp *f, const char *path, uint64_t *size)
{
	// Any other answer means that the size is unknown, which is left to the caller and is not
	// fatal.
	if (vk_ftp_command(f, "SIZE", path) != 213)
		return false;
	unsigned long long v;
	char *end;
	const char *text = f->reply + 4;
	// strtoull() sets errno on overflow but does not clear it on success.
	errno = 0;
	v = strtoull(text, &end, 10);
	// strtoull() would accept "-1" and wrap it to a huge value, hence the look at the first
	// character.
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
	// The last comma is cut out for a moment so that strrchr() finds the one before it, then put
	// back for the error message.
	if (last) {
		*last = '\0';
		prev = strrchr(f->reply, ',');
		*last = ',';
	}
	if (!prev)
		vk_error_msg_and_die("PASV: %s", vk_ftp_text(f));
	char *end;
	unsigned long hi = strtoul(prev + 1, &end, 10);
	// The number has to fill the whole space between the commas and fit in a byte. A reply ending
	// in "19,137)" gives port 19 * 256 + 137 = 5001.
	bool ok = end != prev + 1 && end == last && hi < 256;
	unsigned long lo = strtoul(last + 1, &end, 10);
	ok = ok && end != last + 1 && lo < 256 && (*end == '\0' || *end == ')' || *end == ' ');
	if (!ok)
		vk_error_msg_and_die("PASV: %s", vk_ftp_text(f));
	struct sockaddr_in data = f->server;
	data.sin_port = htons(uint16_t(hi * 256 + lo));
	return vk_download_connect(&data);
}

bool vk_ftp_rest(vk_ftp *f, uint64_t offset)
{
	// The largest 64-bit value has 20 digits, so it fits with its NUL.
	char arg[24];
	snprintf(arg, sizeof arg, "%llu", (unsigned long long)offset);
	return vk_ftp_command(f, "REST", arg) == 350;
}

void vk_ftp_retr(vk_ftp *f, const char *path)
{
	// 125 and 150 announce that the transfer is starting; codes from 151 up end the applet.
	if (vk_ftp_command(f, "RETR", path) >= 151)
		vk_error_msg_and_die("RETR: %s", vk_ftp_text(f));
}

void vk_ftp_expect_end(vk_conn *data)
{
	char extra;
	ssize_t n;
	// Asks for one byte and hopes for none: 0 means that the server closed the connection where
	// the size said it would.
	while ((n = vk_conn_read(data, &extra, 1)) < 0 && errno == EINTR) {
	}
	if (n < 0)
		vk_perror_msg_and_die("network read error");
	if (n > 0)
		vk_error_msg_and_die("more data than the announced size");
}

void vk_ftp_finish(vk_ftp *f)
{
	if (ftp_reply(f) != 226)
		vk_error_msg_and_die("ftp error: %s", vk_ftp_text(f));
	// The answer to QUIT is not waited for, and the control descriptor is left open.
	ftp_send(f, "QUIT", nullptr);
}
