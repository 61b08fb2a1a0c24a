// wget: fetch one URL over HTTP/1.1 (directly or through a proxy) or
// passive FTP, to a file or standard output, with a progress line.

#include "transfer/wget.h"

#include "common/fs.h"
#include "common/libvk.h"
#include "transfer/download.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum : unsigned long {
	OPT_c = 1 << 0,
	OPT_q = 1 << 1,
	OPT_O = 1 << 2,
	OPT_P = 1 << 3,
	OPT_Y = 1 << 4,
	OPT_header = 1 << 5,
	OPT_passive = 1 << 6,
	OPT_T = 1 << 7,
};

// Long options without a letter of their own.
constexpr int LONG_header = 0x02;
// These values double as option characters: the option string names them as \x02 and \x03.
constexpr int LONG_passive = 0x03;

const struct option wget_long_options[] = {
	{"continue", no_argument, nullptr, 'c'},
	{"quiet", no_argument, nullptr, 'q'},
	{"output-document", required_argument, nullptr, 'O'},
	{"directory-prefix", required_argument, nullptr, 'P'},
	{"proxy", required_argument, nullptr, 'Y'},
	{"header", required_argument, nullptr, LONG_header},
	{"passive-ftp", no_argument, nullptr, LONG_passive},
	{"timeout", required_argument, nullptr, 'T'},
	{nullptr, 0, nullptr, 0},
};

constexpr size_t extra_headers_size = 1024;
constexpr int max_requests = 4;
constexpr unsigned stall_seconds = 5;
// The status line and headers of one response (and of the 1xx ones before
// it), at most: a server that sends header lines for ever is not read for
// ever.
constexpr uint64_t head_budget = 64 * 1024;

// The download in progress.
struct download {
	vk_output out;
	char *out_name = nullptr;
	const char *shown = "";   // name on the progress line
	bool to_stdout = false;
	bool quiet = false;
	bool continuing = false;
	bool complete = false;    // continuing a file the server says is whole
	// A chunked partial body: the bytes its Content-Range still covers.
	bool range_bound = false;
	uint64_t range_left = 0;
	uint64_t resume_offset = 0;
	// Also true for a chunked body, where remaining counts down the current chunk instead of the
	// whole body.
	bool length_known = false;
	bool chunked = false;
	uint64_t remaining = 0;
	uint64_t total = 0;   // body length for the progress line
	uint64_t counted = 0; // body bytes taken so far
	char extra_headers[extra_headers_size] = "";
	size_t extra_len = 0;
};

download G;

// The target, and where the requests go (the proxy or the target's host).
wget_url target;
bool use_proxy;
wget_url proxy;
// Points into target or proxy and owns nothing; it has to be set again when a redirection replaces
// target.
const char *server_host;
uint16_t server_port;
struct sockaddr_in server_addr;
bool resolve_redirections = true; // off when only the parsers run

// ---- parsers --------------------------------------------------------------

bool is_hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with is_hex. Setting bit 0x20 folds upper case to lower: 'B'
// becomes 'b' and gives 11.
int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	return (c | 0x20) - 'a' + 10;
}

char *percent_decode(const char *text, size_t len)
{
	char *out = static_cast<char *>(xmalloc(len + 1));
	size_t n = 0;
	for (size_t i = 0; i < len; i++) {
		if (text[i] == '%' && i + 2 < len && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
			out[n++] = char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
			i += 2;
		} else {
			out[n++] = text[i];
		}
	}
	out[n] = '\0';
	return out;
}

// The path of an FTP URL as the server names the file: percent-decoded
// (RETR and SIZE take the name itself, not its URL form).  A decoded
// control character or zero byte would end or split the command.
char *ftp_path_of(const char *path)
{
	size_t len = strlen(path);
	char *name = percent_decode(path, len);
	size_t zeros = 0;
	for (size_t i = 0; i + 2 < len; i++)
		if (path[i] == '%' && path[i + 1] == '0' && path[i + 2] == '0')
			zeros++;
	if (zeros || vk_has_control_char(name))
		vk_error_msg_and_die("bad character in url path: %s", path);
	return name;
}

} // namespace

void split_url(const char *url, wget_url *u)
{
	*u = {};
	const char *rest;
	uint16_t port;
	if (strncmp(url, "http://", 7) == 0) {
		rest = url + 7;
		port = vk_lookup_port("http", "tcp", 80);
	} else if (strncmp(url, "ftp://", 6) == 0) {
		rest = url + 6;
		port = vk_lookup_port("ftp", "tcp", 21);
		u->is_ftp = true;
	} else {
		vk_error_msg_and_die("not an http or ftp url: %s", url);
	}
	// A CR or LF here would end up in a request line or command.
	if (vk_has_control_char(url))
		vk_error_msg_and_die("bad character in url: %s", url);

	const char *slash = strchr(rest, '/');
	size_t host_len = slash ? size_t(slash - rest) : strlen(rest);
	u->path = vk_xstrdup(slash ? slash + 1 : "");
	char *host = vk_xstrndup(rest, host_len);

	char *at = strrchr(host, '@');
	if (at) {
		*at = '\0';
		u->user = vk_xstrdup(host);
		memmove(host, at + 1, strlen(at + 1) + 1);
		// Percent-encoded user and password ("%40" for an "@" in a
		// password), decoded before they are sent; the colon between
		// them is the first one as written, so an encoded one ("%3A")
		// stays in the password.
		char *colon = strchr(u->user, ':');
		size_t user_len = colon ? size_t(colon - u->user) : strlen(u->user);
		char *name = percent_decode(u->user, user_len);
		char *password = colon ? percent_decode(colon + 1, strlen(colon + 1)) : nullptr;
		free(u->user);
		u->user = password ? vk_xasprintf("%s:%s", name, password) : vk_xstrdup(name);
		bool bad = vk_has_control_char(u->user) || strchr(name, ':');
		free(name);
		free(password);
		if (bad)
			vk_error_msg_and_die("bad character in url: %s", url);
	}

	char *port_text = nullptr;
	char *h = host;
	if (*h == '[') {
		char *p = h + 1;
		while (is_hex(*p) || *p == ':')
			p++;
		if (*p == ']' && p > h + 1) {
			*p = '\0';
			h++;
			if (p[1] == ':')
				port_text = p + 2;
		}
	}
	if (h == host) {
		char *colon = strchr(h, ':');
		if (colon) {
			*colon = '\0';
			port_text = colon + 1;
		}
	}
	// An empty port means the scheme's own; anything else must be a
	// port number, never wrapped into one.
	if (port_text && *port_text) {
		char *end;
		errno = 0;
		unsigned long n = strtoul(port_text, &end, 10);
		if (*port_text < '0' || *port_text > '9' || *end || errno || n == 0 || n > 65535)
			vk_error_msg_and_die("bad port in url: %s", url);
		port = uint16_t(n);
	}
	u->host = vk_xstrdup(h);
	free(host);
	u->port = port;
}

// Returns false and leaves dst untouched if the text and its NUL do not fit. Five input bytes need
// (5 + 2) / 3 * 4 + 1 = 9 bytes.
bool wget_base64(const char *src, char *dst, size_t size)
{
	static constexpr char alphabet[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	size_t len = strlen(src);
	if ((len + 2) / 3 * 4 + 1 > size)
		return false;
	// Through plain char a byte above 127 could be negative and index outside the alphabet.
	const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
	char *d = dst;
	for (; len >= 3; len -= 3, s += 3) {
		*d++ = alphabet[s[0] >> 2];
		*d++ = alphabet[((s[0] & 3) << 4) | (s[1] >> 4)];
		*d++ = alphabet[((s[1] & 15) << 2) | (s[2] >> 6)];
		*d++ = alphabet[s[2] & 63];
	}
	// One byte left over gives two letters and "==", two bytes give three letters and "=".
	if (len) {
		*d++ = alphabet[s[0] >> 2];
		if (len == 1) {
			*d++ = alphabet[(s[0] & 3) << 4];
			*d++ = '=';
		} else {
			*d++ = alphabet[((s[0] & 3) << 4) | (s[1] >> 4)];
			*d++ = alphabet[(s[1] & 15) << 2];
		}
		*d++ = '=';
	}
	*d = '\0';
	return true;
}

// "HTTP/1.1 404 Not Found" gives 404. A line without a blank, or without a number after it, gives
// 0, which http_head takes as not being a status line.
int http_status_code(const char *line)
{
	const char *p = strpbrk(line, " \t");
	if (!p)
		return 0;
	p += strspn(p, " \t");
	return atoi(p);
}

char *http_header_split(char *line, char **value)
{
	// A header name is a token: letters, digits and these.
	static constexpr char token_marks[] = "!#$%&'*+-.^_`|~";
	char *p = line;
	for (; *p && *p != ':'; p++) {
		char c = *p;
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
		      strchr(token_marks, c)))
			return nullptr;
	}
	if (*p != ':' || p == line)
		return nullptr;
	for (char *q = line; q < p; q++)
		if (*q >= 'A' && *q <= 'Z')
			*q = char(*q | 0x20);
	*p++ = '\0';
	p += strspn(p, " \t");
	size_t len = strcspn(p, "\r\n");
	while (len && (p[len - 1] == ' ' || p[len - 1] == '\t'))
		len--;
	p[len] = '\0';
	*value = p;
	return line;
}

// True for a line feed after any number of carriage returns, and for an empty string. end_of_chunk
// uses it too, for the line end after a chunk's data.
bool http_header_end(const char *line)
{
	return line[strspn(line, "\r")] == '\n' || !*line;
}

// "1a;x=1\r\n" gives 26; the extension after ';' is skipped. *size is written only on success.
bool http_chunk_size(const char *line, uint64_t *size)
{
	const char *p = line;
	uint64_t v = 0;
	if (!is_hex(*p))
		return false;
	for (; is_hex(*p); p++) {
		// Keeps the result below 2^63: 7fffffffffffffff passes, while 8000000000000000 is refused
		// at its last digit, before the shift could lose bits.
		if (v >> 59)
			return false;
		v = v << 4 | uint64_t(hex_value(*p));
	}
	p += strspn(p, " \t");
	if (*p == ';')
		p += strcspn(p, "\r\n");
	if (*p == '\r')
		p++;
	if (*p == '\n')
		p++;
	if (*p)
		return false;
	*size = v;
	return true;
}

namespace {

// ---- output and failure -----------------------------------------------

// A new body goes to a temporary beside the file, which takes the file's
// place only when the whole body has arrived (transfer/download.h): a
// failure leaves the file the user had untouched.  A continued file is
// appended to once the server has sent the part that follows it.

// A 200 reply to a ranged request, or a refused REST: start again, and the
// partial file stays as it is should this fail too.
void restart_output()
{
	if (!G.to_stdout)
		vk_output_restart(&G.out);
	G.continuing = false;
	G.resume_offset = 0;
}

// ---- progress line ----------------------------------------------------

volatile sig_atomic_t progress_due;
long tick_ms = 1000; // a second of the progress line, shorter in tests
struct timespec progress_start;
struct timespec last_arrival;
uint64_t last_counted;
double stalled_time; // seconds of stalls over 4 s, not counted as elapsed

void on_alarm(int)
{
	progress_due = 1;
}

// Counts in units of tick_ms, not real seconds: with a tick of 100 ms, a wait of 500 ms counts as
// 5 and reaches stall_seconds.
double seconds_since(const struct timespec &t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	double ms = double(now.tv_sec - t.tv_sec) * 1000.0 + double(now.tv_nsec - t.tv_nsec) / 1e6;
	return ms / double(tick_ms);
}

// The first alarm comes after one full interval. With ms at 0 both values are zero, which disarms
// the timer.
void set_timer(long ms)
{
	struct itimerval it = {};
	it.it_interval.tv_sec = ms / 1000;
	it.it_interval.tv_usec = (ms % 1000) * 1000;
	it.it_value = it.it_interval;
	setitimer(ITIMER_REAL, &it, nullptr);
}

// The line is formatted here, in the main loop; the signal handler only
// raises progress_due.
struct progress_line {
	char text[512];
	size_t len = 0;
	void add(const char *fmt, ...) VK_PRINTF(2, 3)
	{
		va_list p;
		va_start(p, fmt);
		int k = vsnprintf(text + len, sizeof text - len, fmt, p);
		va_end(p);
		// When text is cut, vsnprintf returns the length it wanted, so len is held at the
		// terminating NUL. At least one byte of room therefore remains for the next call.
		if (k > 0)
			len += size_t(k) < sizeof text - len ? size_t(k) : sizeof text - len - 1;
	}
};

void draw_progress()
{
	// Cleared before the drawing, so an alarm that arrives meanwhile still causes another redraw.
	progress_due = 0;
	progress_line pl;
	// Stays at 100 when there is no usable total; otherwise 300 of 1200 bytes gives 25.
	int ratio = 100;
	if (G.length_known && !G.chunked && G.total) {
		uint64_t r = G.counted * 100 / G.total;
		ratio = r > 100 ? 100 : int(r);
	}
	pl.add("\r%-20.20s %3d%% ", G.shown, ratio);

	int width = 80;
	get_terminal_width_height(STDERR_FILENO, &width, nullptr);
	if (width > 51) {
		// The other fields take 50 columns and one is left free so that the line does not wrap. At
		// 80 columns the bar is 29 wide, and 45% fills 29 * 45 / 100 = 13 of it.
		int bar = width - 51;
		// With this cap the line also stays within the 512 bytes of progress_line.
		if (bar > 400)
			bar = 400;
		int stars = bar * ratio / 100;
		static const char star_row[] =
			"****************************************************************************************************"
			"****************************************************************************************************"
			"****************************************************************************************************"
			"****************************************************************************************************";
		pl.add("|%.*s%*s|", stars, star_row, bar - stars, "");
	}

	static constexpr char units[] = " KMGTP";
	uint64_t shown = G.counted;
	int unit = 0;
	// Keeps the number within five digits: 250000 bytes is shown as 244 KB.
	while (shown > 99999 && unit < 5) {
		shown /= 1024;
		unit++;
	}
	pl.add(" %5d %c%c ", int(shown), units[unit], unit ? 'B' : ' ');

	if (G.counted > last_counted) {
		// The gap must be taken before last_arrival is renewed. Arrivals are noticed only at a
		// redraw, not at each read.
		double gap = seconds_since(last_arrival);
		if (gap > 4)
			stalled_time += gap;
		clock_gettime(CLOCK_MONOTONIC, &last_arrival);
		last_counted = G.counted;
	}
	double idle = seconds_since(last_arrival);
	double elapsed = seconds_since(progress_start) - stalled_time;
	if (idle >= stall_seconds) {
		pl.add(" - stalled -");
	} else if (!G.length_known || !G.total || G.counted == 0 || G.chunked || elapsed <= 0) {
		pl.add("   --:-- ETA");
	} else {
		// 300 of 1200 bytes in 10 seconds is a rate of 30, so 1200 / 30 - 10 = 30 seconds are
		// left.
		double rate = double(G.counted) / elapsed;
		double left = double(G.total) / rate - elapsed;
		long secs = left > 0 ? long(left) : 0;
		if (secs >= 3600)
			pl.add("%2ld:", secs / 3600);
		else
			pl.add("   ");
		pl.add("%02ld:%02ld ETA", secs / 60 % 60, secs % 60);
	}
	vk_full_write(STDERR_FILENO, pl.text, pl.len);
}

void progress_begin()
{
	if (const char *t = getenv("VK_WGET_TICK_MS")) {
		long v = atol(t);
		if (v > 0 && v <= 1000)
			tick_ms = v;
	}
	clock_gettime(CLOCK_MONOTONIC, &progress_start);
	last_arrival = progress_start;
	last_counted = 0;
	stalled_time = 0;
	struct sigaction sa = {};
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	// No SA_RESTART: a read that waits for a stalled server returns, so the
	// loop can redraw the line.
	sigaction(SIGALRM, &sa, nullptr);
	set_timer(tick_ms);
	draw_progress();
}

void progress_end()
{
	// The timer stops first, so no later read or write is interrupted. The last drawing needs the
	// final count, which is reset only after it.
	set_timer(0);
	draw_progress();
	G.counted = 0;
	vk_full_write(STDERR_FILENO, "\n", 1);
}

// ---- body ---------------------------------------------------------------

char body_buf[64 * 1024];

// A line of the chunked framing: the body may not end inside it.
vk_line_result framing_line(vk_conn *c, char *line, size_t size)
{
	// Bounded like a head: a size line that never ends is not read for ever.
	c->line_budget = head_budget;
	vk_line_result r = vk_conn_getline(c, line, size);
	c->line_budget = UINT64_MAX;
	if (r == VK_LINE_ERROR && errno == EMSGSIZE)
		vk_error_msg_and_die("chunk size line too long");
	if (r == VK_LINE_ERROR)
		vk_perror_msg_and_die("network read error");
	if (r == VK_LINE_EOF)
		vk_error_msg_and_die("connection closed prematurely");
	return r;
}

void read_chunk_size(vk_conn *c)
{
	char line[512];
	uint64_t size;
	if (framing_line(c, line, sizeof line) != VK_LINE_OK || !http_chunk_size(line, &size)) {
		line[strcspn(line, "\r\n")] = '\0';
		vk_error_msg_and_die("bad chunk size: %s", vk_server_text(line));
	}
	G.remaining = size;
}

void end_of_chunk(vk_conn *c)
{
	// Eight bytes are enough for a blank line; a longer line means that the data ran past the
	// announced size.
	char line[8];
	if (framing_line(c, line, sizeof line) != VK_LINE_OK || !http_header_end(line))
		vk_error_msg_and_die("chunk longer than its size");
}

void read_body(vk_conn *c, int out_fd)
{
	if (G.chunked)
		read_chunk_size(c);
	G.total = G.remaining;
	G.counted = 0;
	bool show = !G.quiet;
	if (show)
		progress_begin();
	for (;;) {
		while (!G.length_known || G.remaining > 0) {
			size_t want = sizeof body_buf;
			if (G.length_known && G.remaining < want)
				want = size_t(G.remaining);
			ssize_t n = vk_conn_read(c, body_buf, want);
			if (n < 0) {
				if (errno != EINTR)
					vk_perror_msg_and_die("network read error");
				if (show && progress_due)
					draw_progress();
				continue;
			}
			if (n == 0) {
				// The end of input ends a body of unknown length only.
				if (G.length_known)
					vk_error_msg_and_die("connection closed prematurely");
				break;
			}
			if (G.range_bound) {
				if (uint64_t(n) > G.range_left)
					vk_error_msg_and_die("more data than the content-range");
				G.range_left -= uint64_t(n);
			}
			if (vk_full_write(out_fd, body_buf, size_t(n)) != n)
				vk_perror_msg_and_die("write error");
			G.counted += uint64_t(n);
			if (G.length_known)
				G.remaining -= uint64_t(n);
			if (show && progress_due)
				draw_progress();
		}
		if (!G.chunked)
			break;
		end_of_chunk(c);
		read_chunk_size(c);
		if (G.remaining == 0)
			break;
		G.total += G.remaining;
	}
	if (G.range_bound && G.range_left)
		vk_error_msg_and_die("connection closed prematurely");
	if (show)
		progress_end();
}

// ---- HTTP -----------------------------------------------------------------

// The request, built whole and sent in one write.
struct request_text {
	char *text = nullptr;
	size_t len = 0;
	size_t cap = 0;
};

void req_add(request_text *r, const char *fmt, ...) VK_PRINTF(2, 3);
void req_add(request_text *r, const char *fmt, ...)
{
	// Each pass formats afresh, because vsnprintf uses up the argument list. The first call has no
	// buffer and only measures: a text of 30 characters sets cap to 30 + 256 = 286, and the second
	// pass writes it.
	for (;;) {
		va_list p;
		va_start(p, fmt);
		int n = vsnprintf(r->text ? r->text + r->len : nullptr, r->cap - r->len, fmt, p);
		va_end(p);
		if (n < 0)
			vk_error_msg_and_die("request too long");
		if (size_t(n) < r->cap - r->len) {
			r->len += size_t(n);
			return;
		}
		r->cap = r->cap * 2 + size_t(n) + 256;
		r->text = static_cast<char *>(xrealloc(r->text, r->cap));
	}
}

void add_authorization(request_text *r, const char *header, const char *user)
{
	// Holds the encoding of up to 381 bytes: 127 groups of four letters and the NUL make 509.
	char encoded[509];
	if (!wget_base64(user, encoded, sizeof encoded))
		vk_error_msg_and_die("buffer overflow");
	req_add(r, "%s: Basic %s\r\n", header, encoded);
}

// Characters a request target may hold as they are; every other byte is
// sent percent-encoded (a "%" already followed by two hexadecimal digits
// is taken for such an encoding).  A fragment is not sent.
bool target_char(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       (c && strchr("-._~!$&'()*+,;=:@/?", c));
}

void req_add_target(request_text *r, const char *path)
{
	for (const char *p = path; *p && *p != '#'; p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (target_char(c) || (c == '%' && is_hex(p[1]) && is_hex(p[2])))
			req_add(r, "%c", c);
		else
			req_add(r, "%%%02X", c);
	}
}

void send_request(int fd)
{
	request_text r;
	if (use_proxy) {
		const char *fmt = strchr(target.host, ':') ? "GET %stp://[%s]:%d/" : "GET %stp://%s:%d/";
		req_add(&r, fmt, target.is_ftp ? "f" : "ht", target.host, int(target.port));
	} else {
		req_add(&r, "GET /");
	}
	req_add_target(&r, target.path);
	req_add(&r, " HTTP/1.1\r\n");
	req_add(&r, "Host: %s\r\nUser-Agent: Wget\r\n", target.host);
	if (target.user)
		add_authorization(&r, "Authorization", target.user);
	if (use_proxy && proxy.user)
		add_authorization(&r, "Proxy-Authorization", proxy.user);
	if (G.continuing)
		req_add(&r, "Range: bytes=%llu-\r\n", (unsigned long long)G.resume_offset);
	req_add(&r, "%sConnection: close\r\n\r\n", G.extra_headers);
	if (vk_full_write(fd, r.text, r.len) != ssize_t(r.len))
		vk_perror_msg_and_die("write error");
	free(r.text);
}

// xconnect is given only server_addr, so a new server_host or server_port has no effect until this
// has run.
void resolve_server()
{
	vk_lookup_host(&server_addr, server_host);
	server_addr.sin_port = htons(server_port);
}

uint64_t parse_length(const char *text)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	if (*text < '0' || *text > '9' || *end || errno)
		vk_error_msg_and_die("content-length %s is garbage", vk_server_text(text));
	return v;
}

bool is_redirection(int code)
{
	return (code >= 300 && code <= 303) || code == 307 || code == 308;
}

// Removes "." and ".." segments from a path without its leading "/" (the
// query after a "?" is left alone).
char *remove_dot_segments(const char *path)
{
	size_t len = strcspn(path, "?");
	char *out = static_cast<char *>(xmalloc(strlen(path) + 1));
	size_t n = 0;
	const char *p = path, *end = path + len;
	while (p < end) {
		const char *slash = static_cast<const char *>(memchr(p, '/', size_t(end - p)));
		size_t seg = slash ? size_t(slash - p) : size_t(end - p);
		bool last = !slash;
		if (seg == 1 && p[0] == '.') {
			// nothing
		} else if (seg == 2 && p[0] == '.' && p[1] == '.') {
			if (n) {
				n--; // the slash after the segment above
				while (n && out[n - 1] != '/')
					n--;
			}
		} else {
			memcpy(out + n, p, seg);
			n += seg;
			if (!last)
				out[n++] = '/';
		}
		p += seg + (slash ? 1 : 0);
	}
	strcpy(out + n, path + len);
	return out;
}

// A Location value: an absolute URL (any scheme; only http and ftp are
// followed), one without its scheme ("//host/path"), an absolute path or
// a path relative to the target's folder.  The fragment is dropped.
void follow_location(const char *value)
{
	size_t scheme = strspn(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
	bool absolute = scheme && value[scheme] == ':';
	char *url = nullptr;
	if (absolute) {
		url = vk_xstrdup(value);
	} else if (value[0] == '/' && value[1] == '/') {
		url = vk_xasprintf("%s:%s", target.is_ftp ? "ftp" : "http", value);
	}
	if (url) {
		url[strcspn(url, "#")] = '\0';
		wget_url next;
		split_url(url, &next);
		free(url);
		free(target.host);
		free(target.path);
		free(target.user);
		target = next;
		if (!use_proxy) {
			server_host = target.host;
			server_port = target.port;
		}
		if (resolve_redirections)
			resolve_server();
		return;
	}
	char *ref = vk_xstrndup(value, strcspn(value, "#"));
	char *merged;
	if (ref[0] == '/') {
		merged = vk_xstrdup(ref + 1);
	} else {
		const char *base = target.path ? target.path : "";
		size_t folder = strcspn(base, "?");
		while (folder && base[folder - 1] != '/')
			folder--;
		merged = vk_xasprintf("%.*s%s", int(folder), base, ref);
	}
	free(ref);
	free(target.path);
	target.path = remove_dot_segments(merged);
	free(merged);
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), or with `unsatisfied`
// "bytes */TOTAL"; a missing number is UINT64_MAX.
bool parse_content_range(const char *text, uint64_t *first, uint64_t *last, uint64_t *total)
{
	if (strncasecmp(text, "bytes", 5) != 0 || (text[5] != ' ' && text[5] != '\t'))
		return false;
	const char *p = text + 5;
	p += strspn(p, " \t");
	auto number = [&p](uint64_t *v) {
		if (*p < '0' || *p > '9')
			return false;
		char *end;
		errno = 0;
		unsigned long long n = strtoull(p, &end, 10);
		if (errno)
			return false;
		*v = n;
		p = end;
		return true;
	};
	*first = *last = *total = UINT64_MAX;
	if (*p == '*') {
		p++;
	} else {
		if (!number(first) || *p++ != '-' || !number(last) || *last < *first)
			return false;
	}
	if (*p++ != '/')
		return false;
	if (*p == '*' && *first != UINT64_MAX)
		p++;
	else if (!number(total))
		return false;
	return *p == '\0';
}

// A partial reply to a continued download must carry on where the file
// ends, and (when the total is given) run to the end of the file;
// otherwise nothing is written.
void check_partial(const char *range)
{
	uint64_t first, last, total;
	if (!range)
		vk_error_msg_and_die("partial reply without a content-range");
	if (!parse_content_range(range, &first, &last, &total) || first == UINT64_MAX ||
	    first != G.resume_offset || (total != UINT64_MAX && last + 1 != total) ||
	    (G.length_known && !G.chunked && G.remaining != last - first + 1))
		vk_error_msg_and_die("bad content-range: %s", vk_server_text(range));
	if (G.chunked) {
		G.range_bound = true;
		G.range_left = last - first + 1;
	} else if (!G.length_known) {
		G.remaining = last - first + 1;
		G.length_known = true;
	}
}

// A range that cannot be satisfied when continuing: the file is complete
// when the server's total is its size (or the server says no total).
void check_unsatisfiable(const char *range, const char *status)
{
	uint64_t first, last, total;
	if (range && (!parse_content_range(range, &first, &last, &total) || total != G.resume_offset))
		vk_error_msg_and_die("server returned error 416: %s", vk_server_text(status));
	G.complete = true;
}

// A line of the response head; its end, a failure or too long a head ends
// the applet.
vk_line_result head_line(vk_conn *c, char *line, size_t size, bool status_line)
{
	vk_line_result r = vk_conn_getline(c, line, size);
	if (r == VK_LINE_ERROR && errno == EMSGSIZE)
		vk_error_msg_and_die("header block too long");
	if (r == VK_LINE_ERROR)
		vk_perror_msg_and_die("network read error");
	if (r == VK_LINE_EOF)
		vk_error_msg_and_die(status_line ? "no response from server"
		                                 : "connection closed prematurely");
	return r;
}

// Reads one status line and the headers after it; returns the status code.
// A redirection to a new URL changes the target (and the server).
int http_head(vk_conn *c)
{
	char line[512], status[512];
	int code;
	c->line_budget = head_budget;
	for (;;) {
		head_line(c, line, sizeof line, true);
		// An over-long status line only loses its reason phrase.
		code = http_status_code(line);
		// 1xx replies come before the real one: 100 Continue, 102
		// Processing, 103 Early Hints.
		if (code != 0 && (code < 100 || code > 199))
			break;
		do
			head_line(c, line, sizeof line, false);
		while (!http_header_end(line));
	}
	line[strcspn(line, "\r\n")] = '\0';
	memcpy(status, line, sizeof status);
	bool accepted = code == 200 || is_redirection(code) ||
	                (G.continuing && (code == 206 || code == 416));
	if (!accepted)
		vk_error_msg_and_die("server returned error %d: %s", code, vk_server_text(status));
	if (code == 200 && G.continuing)
		restart_output();

	char *location = nullptr, *range = nullptr;
	for (;;) {
		vk_line_result r = head_line(c, line, sizeof line, false);
		if (r == VK_LINE_OK && http_header_end(line))
			break;
		char *value;
		char *name = http_header_split(line, &value);
		if (!name) {
			line[strcspn(line, "\r\n")] = '\0';
			vk_error_msg_and_die("bad header line: %s", vk_server_text(line));
		}
		bool used = strcmp(name, "content-length") == 0 ||
		            strcmp(name, "transfer-encoding") == 0 || strcmp(name, "location") == 0 ||
		            strcmp(name, "content-range") == 0;
		if (!used)
			continue;
		// A value we act on must be whole: a cut one would change the
		// next request or the length of the body.
		if (r == VK_LINE_TOO_LONG || vk_has_control_char(value, "\t"))
			vk_error_msg_and_die("bad header line: %s: %s", name, vk_server_text(value, 65));
		if (strcmp(name, "content-length") == 0) {
			G.remaining = parse_length(value);
			G.length_known = true;
		} else if (name[0] == 't') {
			if (strcasecmp(value, "chunked") != 0)
				vk_error_msg_and_die("server wants to do %s transfer encoding",
				                     vk_server_text(value));
			G.chunked = true;
			G.length_known = true;
		} else if (name[0] == 'l') {
			free(location);
			location = vk_xstrdup(value);
		} else {
			free(range);
			range = vk_xstrdup(value);
		}
	}
	c->line_budget = UINT64_MAX;
	if (is_redirection(code) && location)
		follow_location(location);
	else if (code == 206)
		check_partial(range);
	else if (code == 416)
		check_unsatisfiable(range, status);
	free(location);
	free(range);
	return code;
}

void ftp_download();

void http_download()
{
	int requests_left = max_requests + 1;
	vk_conn *c = static_cast<vk_conn *>(xmalloc(sizeof *c));
	int fd = -1;
	int code;
	do {
		if (--requests_left == 0)
			vk_error_msg_and_die("too many redirections");
		if (fd >= 0)
			close(fd);
		fd = vk_download_connect(&server_addr);
		vk_conn_attach(c, fd);
		send_request(fd);
		G.length_known = G.chunked = false;
		G.remaining = 0;
		code = http_head(c);
		// Sent on to an FTP server: its own client takes over.
		if (is_redirection(code) && target.is_ftp && !use_proxy) {
			close(fd);
			free(c);
			ftp_download();
			return;
		}
	} while (code >= 300 && code != 416);
	if (code != 416)
		read_body(c, G.out.fd);
	close(fd);
	free(c);
}

// ---- FTP ------------------------------------------------------------------

void ftp_download()
{
	char anonymous[] = "anonymous:lantern@";
	char *user = target.user ? target.user : anonymous;
	char *colon = strchr(user, ':');
	const char *password = "";
	if (colon) {
		*colon = '\0';
		password = colon + 1;
	}
	vk_ftp *f = static_cast<vk_ftp *>(xmalloc(sizeof *f));
	vk_ftp_login(f, &server_addr, user, password, false);
	vk_ftp_command(f, "CDUP", nullptr);
	vk_ftp_command(f, "TYPE I", nullptr);

	char *name = ftp_path_of(target.path);
	char *path = vk_xasprintf("/%s", name);
	free(name);
	uint64_t size;
	G.length_known = vk_ftp_size(f, path, &size);
	G.remaining = G.length_known ? size : 0;
	vk_conn data;
	vk_conn_attach(&data, vk_ftp_open_data(f));
	if (G.continuing) {
		if (vk_ftp_rest(f, G.resume_offset)) {
			G.remaining = G.remaining > G.resume_offset ? G.remaining - G.resume_offset : 0;
		} else {
			restart_output();
		}
	}
	vk_ftp_retr(f, path);
	read_body(&data, G.out.fd);
	if (G.length_known)
		vk_ftp_expect_end(&data);
	close(data.fd);
	vk_ftp_finish(f);
	free(path);
	free(f);
}

void add_extra_header(const char *h)
{
	if (vk_has_control_char(h, "\t"))
		vk_error_msg_and_die("bad header: %s", h);
	long room = long(sizeof G.extra_headers - G.extra_len);
	long need = room - long(strlen(h));
	// The three bytes are CR, LF and NUL: with all 1024 bytes free, a header of 1021 characters
	// just fits.
	if (need < 3)
		vk_error_msg_and_die("extra_headers buffer too small(need %i)", int(need));
	G.extra_len += size_t(snprintf(G.extra_headers + G.extra_len, size_t(room), "%s\r\n", h));
}

} // namespace

// Runs the HTTP parsers on a connection the caller has attached, using the shared state in G. A
// negative body_fd reads the head only, and the body of a redirection is not read either.
int wget_read_response(vk_conn *c, int body_fd)
{
	G.length_known = G.chunked = false;
	G.remaining = 0;
	G.quiet = true;
	resolve_redirections = false;
	int code = http_head(c);
	if (body_fd >= 0 && code < 300)
		read_body(c, body_fd);
	return code;
}

int wget_main(int argc, char **argv)
{
	char *output = nullptr, *prefix = nullptr, *proxy_switch = nullptr, *timeout = nullptr;
	llist_t *headers = nullptr;
	vk_applet_long_options = wget_long_options;
	vk_opt_complementaly = "\x02*";
	unsigned long opt = vk_getopt_ulflags(argc, argv, "cqO:P:Y:\x02:\x03T:", &output, &prefix,
	                                      &proxy_switch, &headers, &timeout);
	if (argc - optind != 1)
		vk_show_usage();
	const char *url = argv[optind];
	// Seconds without a byte before a read gives up; 0 waits for ever.
	if (opt & OPT_T)
		vk_download_idle_seconds = unsigned(vk_xgetularg10_bnd(timeout, 0, 24 * 3600 * 365));

	// The list holds the last header first.
	llist_t *ordered = nullptr;
	for (llist_t *h = headers; h; h = h->link)
		ordered = llist_add_to(ordered, h->data);
	for (llist_t *h = ordered; h; h = h->link)
		add_extra_header(h->data);

	split_url(url, &target);
	server_host = target.host;
	server_port = target.port;
	if (!(opt & OPT_Y) || strcmp(proxy_switch, "off") != 0) {
		const char *p = getenv(target.is_ftp ? "ftp_proxy" : "http_proxy");
		if (p && *p) {
			split_url(p, &proxy);
			use_proxy = true;
			server_host = proxy.host;
			server_port = proxy.port;
		}
	}

	// An FTP file is named by its decoded path, as it is fetched; a path
	// that cannot be sent is refused before anything is.
	char *path = target.is_ftp && !use_proxy ? ftp_path_of(target.path) : vk_xstrdup(target.path);
	if (opt & OPT_O) {
		G.out_name = output;
		G.shown = vk_get_last_path_component(vk_xstrdup(output));
	} else {
		char *name = nullptr;
		if (*path && !last_char_is(path, '/'))
			name = vk_get_last_path_component(path);
		if (!name || !*name)
			name = vk_xstrdup("index.html");
		G.shown = name;
		G.out_name = (opt & OPT_P) ? concat_path_file(prefix, name) : name;
	}

	G.continuing = opt & OPT_c;
	G.quiet = opt & OPT_q;
	if (strcmp(G.out_name, "-") == 0) {
		G.to_stdout = true;
		G.quiet = true;
		G.out.fd = STDOUT_FILENO;
		if (G.continuing) {
			struct stat st;
			if (fstat(STDOUT_FILENO, &st) < 0)
				vk_perror_msg_and_die("fstat()");
			G.resume_offset = uint64_t(st.st_size > 0 ? st.st_size : 0);
			G.continuing = st.st_size > 0;
		}
	} else if (!G.continuing || !vk_output_append(&G.out, G.out_name, &G.resume_offset)) {
		// Nothing to continue: a new body.
		G.continuing = false;
		vk_output_create(&G.out, G.out_name);
	}

	resolve_server();
	if (!G.quiet) {
		printf("Connecting to %s[%s]:%d\n", server_host, inet_ntoa(server_addr.sin_addr),
		       int(server_port));
		fflush(stdout);
	}

	if (use_proxy || !target.is_ftp)
		http_download();
	else
		ftp_download();

	if (G.complete) {
		vk_output_abandon(&G.out);
		if (!G.quiet)
			printf("%s already fully retrieved\n", G.out_name);
	} else if (!G.to_stdout) {
		vk_output_commit(&G.out);
	}
	vk_fflush_stdout_and_exit(0);
}
