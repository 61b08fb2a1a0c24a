// netstat: lists the system's TCP, UDP, raw and Unix-domain sockets from
// the kernel's tables under /proc/net, or shows the routing table.

#include "common/libvk.h"
#include "net/netproc.h"
#include "net/routes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

enum : int {
	NETSTAT_CONNECTED = 0x01,
	NETSTAT_LISTENING = 0x02,
	NETSTAT_NUMERIC = 0x04,
	NETSTAT_TCP = 0x10,
	NETSTAT_UDP = 0x20,
	NETSTAT_RAW = 0x40,
	NETSTAT_UNIX = 0x80,
};

int flags = NETSTAT_CONNECTED | NETSTAT_TCP | NETSTAT_UDP | NETSTAT_RAW | NETSTAT_UNIX;

// Indexed by the kernel's state number, so the order is fixed: 1 is ESTABLISHED and 10 is LISTEN.
// The longest names have 11 letters and fill the 12 bytes with their terminator.
const char tcp_state[][12] = {
	"", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
	"TIME_WAIT", "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING",
};

using line_handler = void (*)(std::string_view line, int number);

void read_proc_table(const char *path, const char *name, line_handler handler)
{
	FILE *f = fopen(path, "r");
	if (!f) {
		// A missing file means the kernel lacks that protocol, so it gets a plain message and the
		// remaining tables are still read.
		if (errno == ENOENT)
			vk_error_msg("no support for `%s' on this system.", name);
		else {
			// Rows already printed may still sit in the stdout buffer; flushing keeps them ahead
			// of the error text.
			fflush(stdout);
			perror(path);
		}
		return;
	}
	// The kernel walks its table again from the start of every read, so
	// reading in large blocks saves most of the work on a long table.
	static char block[65536];
	// Must come before the first read. The block is static and reused by each call, which works
	// because the file is closed before the next one is opened.
	setvbuf(f, block, _IOFBF, sizeof block);
	char line[8192];
	for (int n = 0; fgets(line, sizeof line, f); n++)
		handler(line, n);
	fclose(f);
}

// The lines of the socket tables are put together by hand and written
// whole: under the static builds' C library printf's formatting was two
// thirds of the work of a table of 10,000 sockets.
struct line_text {
	char text[320];
	size_t len = 0;

	void add(const char *s, size_t n)
	{
		if (n > sizeof text - len)
			n = sizeof text - len;
		memcpy(text + len, s, n);
		len += n;
	}
	void add(const char *s) { add(s, strlen(s)); }
	// "%-*s"
	void add_left(const char *s, size_t width)
	{
		size_t n = strlen(s);
		add(s, n);
		for (; n < width && len < sizeof text; n++)
			text[len++] = ' ';
	}
	// "%*ld"
	void add_right(long value, size_t width)
	{
		char digits[24];
		char *end = digits + sizeof digits;
		char *p = end;
		unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value)
		                            : static_cast<unsigned long>(value);
		do
			*--p = char('0' + v % 10);
		while (v /= 10);
		if (value < 0)
			*--p = '-';
		for (size_t n = size_t(end - p); n < width && len < sizeof text; n++)
			text[len++] = ' ';
		add(p, size_t(end - p));
	}
	void write() { fwrite(text, 1, len, stdout); }
};

// Address and port as "address:port", cut to fit 22 characters.
void format_address_port(char *out, const vk_inet_sock &s, bool local, const char *proto,
                         bool numeric)
{
	const uint32_t *a = local ? s.local : s.remote;
	unsigned port = local ? s.local_port : s.remote_port;
	char addr[128];
	if (s.v6) {
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		memcpy(&sin6.sin6_addr, a, 16);
		// A failed lookup (no resolver reachable) still shows the address.
		if (INET6_rresolve(addr, sizeof addr, &sin6, numeric ? 0x0FFF : 0) != 0)
			inet_ntop(AF_INET6, &sin6.sin6_addr, addr, sizeof addr);
	} else {
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = a[0];
		INET_rresolve(addr, sizeof addr, &sin, numeric ? 0x4FFF : 0x4000, 0xffffffff);
	}
	char port_text[32];
	const char *port_name = nullptr;
	if (port == 0) {
		port_name = "*";
	} else if (!numeric) {
		if (struct servent *se = getservbyport(htons(uint16_t(port)), proto))
			port_name = se->s_name;
	}
	if (port_name) {
		safe_strncpy(port_text, port_name, sizeof port_text);
	} else {
		char *p = port_text + sizeof port_text;
		*--p = '\0';
		do
			*--p = char('0' + port % 10);
		while (port /= 10);
		memmove(port_text, p, size_t(port_text + sizeof port_text - p));
	}
	size_t plen = strlen(port_text);
	size_t alen = strlen(addr);
	if (alen + plen > 22)
		alen = plen < 22 ? 22 - plen : 0;
	// "%.*s:%s" into 64 bytes
	if (alen > 62)
		alen = 62;
	if (plen > 62 - alen)
		plen = 62 - alen;
	memcpy(out, addr, alen);
	out[alen] = ':';
	memcpy(out + alen + 1, port_text, plen);
	out[alen + 1 + plen] = '\0';
}

// Tests the remote address alone, as inet_line needs it to tell an unconnected UDP or raw socket
// from one with a peer. IPv4 uses just the first word.
bool all_zero(const vk_inet_sock &s)
{
	if (s.v6)
		return !(s.remote[0] | s.remote[1] | s.remote[2] | s.remote[3]);
	return s.remote[0] == 0;
}

void inet_line(std::string_view line, int number, const char *proto, int kind)
{
	if (number == 0)
		return;
	vk_inet_sock s;
	if (!vk_inet_sock_parse(line, &s)) {
		std::string_view f[1];
		if (vk_split_fields(line, f, 1))
			vk_error_msg("warning, got bogus %s line.", proto);
		return;
	}
	bool listening = kind == NETSTAT_TCP ? s.remote_port == 0 : all_zero(s);
	if (!(flags & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
		return;
	bool numeric = flags & NETSTAT_NUMERIC;
	char local[64], remote[64];
	format_address_port(local, s, true, proto, numeric);
	format_address_port(remote, s, false, proto, numeric);
	const char *state;
	char number_text[16];
	if (kind == NETSTAT_TCP) {
		state = s.state < 12 ? tcp_state[s.state] : "UNKNOWN";
	} else if (kind == NETSTAT_UDP) {
		state = s.state == 1 ? "ESTABLISHED" : s.state == 7 ? "" : "UNKNOWN";
	} else {
		snprintf(number_text, sizeof number_text, "%u", s.state);
		state = number_text;
	}
	// "%-3s   %6ld %6ld %-23s %-23s %-12s\n"
	line_text out;
	out.add_left(proto, 3);
	out.add("   ");
	out.add_right(long(s.rx_queue), 6);
	out.add(" ");
	out.add_right(long(s.tx_queue), 6);
	out.add(" ");
	out.add_left(local, 23);
	out.add(" ");
	out.add_left(remote, 23);
	out.add(" ");
	out.add_left(state, 12);
	out.add("\n");
	out.write();
}

// These wrappers supply the protocol name and kind, which the line_handler signature has no room
// for.
void tcp_line(std::string_view line, int n) { inet_line(line, n, "tcp", NETSTAT_TCP); }
void udp_line(std::string_view line, int n) { inet_line(line, n, "udp", NETSTAT_UDP); }
void raw_line(std::string_view line, int n) { inet_line(line, n, "raw", NETSTAT_RAW); }

// Set by unix_line from the heading and read for the rows after it, so the heading has to be
// handled first.
bool unix_has_inode;

constexpr unsigned long SO_ACCEPTCON_FLAG = 0x10000;

void unix_line(std::string_view line, int number)
{
	if (number == 0) {
		unix_has_inode = line.find("Inode") != std::string_view::npos;
		return;
	}
	vk_unix_sock s;
	if (!vk_unix_sock_parse(line, &s)) {
		std::string_view f[1];
		if (vk_split_fields(line, f, 1))
			vk_error_msg("warning, got bogus unix line.");
		return;
	}
	// With both bits set every row passes, so the test is skipped. Otherwise a listener is an
	// unconnected socket (state 1) that also has the accept flag.
	if ((flags & (NETSTAT_LISTENING | NETSTAT_CONNECTED)) !=
	    (NETSTAT_LISTENING | NETSTAT_CONNECTED)) {
		bool listening = s.state == 1 && (s.flags & SO_ACCEPTCON_FLAG);
		if (!(flags & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
			return;
	}
	// The kernel writes its own numbers for the types, which differ between
	// processors (MIPS swaps stream and datagram).
	const char *type;
	switch (s.type) {
	case SOCK_DGRAM: type = "DGRAM"; break;
	case SOCK_STREAM: type = "STREAM"; break;
	case SOCK_RAW: type = "RAW"; break;
	case SOCK_RDM: type = "RDM"; break;
	case SOCK_SEQPACKET: type = "SEQPACKET"; break;
	default: type = "UNKNOWN"; break;
	}
	const char *state;
	switch (s.state) {
	case 0: state = "FREE"; break;
	case 1: state = (s.flags & SO_ACCEPTCON_FLAG) ? "LISTENING" : ""; break;
	case 2: state = "CONNECTING"; break;
	case 3: state = "CONNECTED"; break;
	case 4: state = "DISCONNECTING"; break;
	default: state = "UNKNOWN"; break;
	}
	// All three marks together give "[ ACC W N ]", 11 characters, which fits both the buffer and
	// the printed column.
	char flag_text[16] = "[ ";
	if (s.flags & SO_ACCEPTCON_FLAG)
		strcat(flag_text, "ACC ");
	if (s.flags & 0x20000)
		strcat(flag_text, "W ");
	if (s.flags & 0x40000)
		strcat(flag_text, "N ");
	strcat(flag_text, "]");
	printf("%-5s %-6ld %-11s %-10s %-13s ", s.protocol ? "??" : "unix", long(s.refcnt), flag_text,
	       type, state);
	// The inode needs both the heading and the row to have it. The dash is padded to seven
	// characters, as wide as the number with its space, so the path stays in line.
	if (unix_has_inode && s.has_inode)
		printf("%-6lu ", s.inode);
	else
		fputs("-      ", stdout);
	// The path is data, written as it stands.
	if (!s.path.empty())
		fwrite(s.path.data(), 1, s.path.size(), stdout);
	putchar('\n');
}

const char *mode_text()
{
	if ((flags & (NETSTAT_LISTENING | NETSTAT_CONNECTED)) ==
	    (NETSTAT_LISTENING | NETSTAT_CONNECTED))
		return "(servers and established)";
	if (flags & NETSTAT_LISTENING)
		return "(only servers)";
	return "(w/o servers)";
}

}  // namespace

int netstat_main(int argc, char **argv)
{
	unsigned long opt = vk_getopt_ulflags(argc, argv, "laenrtuwx");
	vk_stdout_block_buffered();
	if (opt & 0x02)
		flags |= NETSTAT_LISTENING | NETSTAT_CONNECTED;
	if (opt & 0x01)
		flags = (flags & ~NETSTAT_CONNECTED) | NETSTAT_LISTENING;
	if (opt & 0x08)
		flags |= NETSTAT_NUMERIC;
	int kinds = 0;
	if (opt & 0x20)
		kinds |= NETSTAT_TCP;
	if (opt & 0x40)
		kinds |= NETSTAT_UDP;
	if (opt & 0x80)
		kinds |= NETSTAT_RAW;
	if (opt & 0x100)
		kinds |= NETSTAT_UNIX;
	if (kinds)
		flags = (flags & ~(NETSTAT_TCP | NETSTAT_UDP | NETSTAT_RAW | NETSTAT_UNIX)) | kinds;

	if (opt & 0x10) {
		displayroutes(flags & NETSTAT_NUMERIC, !(opt & 0x04));
		vk_xferror_stdout();
		vk_fflush_stdout_and_exit(0);
	}

	if (flags & (NETSTAT_TCP | NETSTAT_UDP | NETSTAT_RAW)) {
		printf("Active Internet connections %s\n"
		       "Proto Recv-Q Send-Q Local Address           Foreign Address         State      \n",
		       mode_text());
		if (flags & NETSTAT_TCP) {
			read_proc_table("/proc/net/tcp", "AF INET (tcp)", tcp_line);
			read_proc_table("/proc/net/tcp6", "AF INET6 (tcp)", tcp_line);
		}
		if (flags & NETSTAT_UDP) {
			read_proc_table("/proc/net/udp", "AF INET (udp)", udp_line);
			read_proc_table("/proc/net/udp6", "AF INET6 (udp)", udp_line);
		}
		if (flags & NETSTAT_RAW) {
			read_proc_table("/proc/net/raw", "AF INET (raw)", raw_line);
			read_proc_table("/proc/net/raw6", "AF INET6 (raw)", raw_line);
		}
	}
	if (flags & NETSTAT_UNIX) {
		printf("Active UNIX domain sockets %s\n"
		       "Proto RefCnt Flags       Type       State         I-Node Path\n",
		       mode_text());
		read_proc_table("/proc/net/unix", "AF UNIX", unix_line);
	}
	vk_fflush_stdout_and_exit(0);
}
