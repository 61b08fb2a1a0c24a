// ping6: sends ICMPv6 echo requests to one IPv6 host, prints each reply
// and a summary.  As in ping, the timer's handlers only set flags and the
// times come from the monotonic clock.

#include "common/libvk.h"
#include "net/icmp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The same bounds as the IPv4 ping: the time stamp must fit, and the
// datagram must stay within what IPv6 carries without jumbograms.
constexpr int MIN_DATA_LENGTH = 8;
constexpr int MAX_DATA_LENGTH = 65300;

int ping_count;
int data_length = 56;
// Each of the two options clears the other, so the last one given decides.
bool quiet, verbose;
const char *if_name;
// The low 16 bits of the process id, since an echo header's identifier field is 16 bits wide; it
// goes into every request, and vk_ping_classify gets it to judge what arrives.
uint16_t my_id;
vk_ping_stats stats;
struct hostent *hostent;
int ping_socket = -1;
struct sockaddr_in6 destination;
uint8_t *packet;
uint8_t *reply_buf;
size_t reply_len;

// Turned on by transmit_echo6 after the last request; vk_ping_loop is handed its address.
bool summary_on_alarm;

// Ends the run with status 0 when at least one reply was counted, else 1. SIGINT is ignored first
// so that a second Ctrl-C cannot cut the statistics short.
[[noreturn]] void print_ping6_summary()
{
	signal(SIGINT, SIG_IGN);
	vk_ping_print_statistics(hostent->h_name, &stats, stats.received);
	vk_fflush_stdout_and_exit(stats.received ? 0 : 1);
}

void transmit_echo6()
{
	uint64_t sec;
	uint32_t usec;
	vk_monotonic_now(&sec, &usec);
	uint16_t seq = vk_ping_stats_sent(&stats);
	// The kernel fills the checksum (the socket's checksum offset).
	size_t len = vk_icmp_build_echo(packet, size_t(data_length), ICMP6_ECHO_REQUEST, my_id, seq,
	                                uint32_t(sec), usec, false);
	ssize_t n = sendto(ping_socket, packet, len, 0,
	                   reinterpret_cast<struct sockaddr *>(&destination), sizeof destination);
	if (n < 0)
		vk_perror_msg_and_die("sendto");
	if (size_t(n) != len)
		vk_error_msg_and_die("ping wrote %d chars; %d expected", int(n), int(len));
	// The alarm paces the run: with a count of 3, a transmitted count of 1 or 2 asks for the next
	// tick in one second, and 3 sets the flag and leaves 10 seconds for late replies. A count of 0
	// never reaches the second branch.
	if (ping_count == 0 || stats.transmitted < ping_count) {
		alarm(1);
	} else {
		summary_on_alarm = true;
		alarm(10);
	}
}

void handle_datagram6(const uint8_t *buf, size_t len, const void *sender, int hoplimit)
{
	const auto &from = *static_cast<const struct sockaddr_in6 *>(sender);
	vk_icmp_reply r;
	unsigned long t = 0;
	vk_ping_event event = vk_ping_classify(buf, len, true, size_t(data_length), my_id, &r, &t);
	if (event == VK_PING_NOT_OURS)
		return;
	if (event == VK_PING_ECHO_REPLY) {
		// Statistics come before the quiet test, so -q changes only what is printed; an ignored
		// reply also skips the count check below.
		vk_ping_reply_kind kind = vk_ping_stats_reply(&stats, r.seq, t, false);
		if (kind == VK_PING_IGNORED)
			return;
		if (!quiet) {
			char text[INET6_ADDRSTRLEN];
			inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
			vk_ping_print_reply(int(len), text, "icmp6_seq", r.seq, hoplimit, t,
			                    kind == VK_PING_DUP);
			fflush(stdout);
		}
	} else {
		vk_error_msg("Warning: Got ICMP %d (%s)", r.type, vk_icmp6_type_name(r.type));
	}
	// Checked after warnings too. Receiving the wanted number ends the run at once instead of
	// waiting for the alarm; a count of 0 means no limit.
	if (ping_count > 0 && stats.received >= ping_count)
		print_ping6_summary();
}

void receive_replies6() { vk_ping_drain(ping_socket, reply_buf, reply_len, handle_datagram6); }

[[noreturn]] void run_ping6(const char *host)
{
	ping_socket = create_icmp6_socket();
	hostent = xgethostbyname2(host, AF_INET6);
	if (hostent->h_addrtype != AF_INET6)
		vk_error_msg_and_die("unknown address type; only AF_INET6 is currently supported.");
	destination.sin6_family = AF_INET6;
	destination.sin6_port = 0;
	memcpy(&destination.sin6_addr, hostent->h_addr_list[0], sizeof destination.sin6_addr);

	struct icmp6_filter filter;
	if (verbose) {
		ICMP6_FILTER_SETPASSALL(&filter);
	} else {
		// Block all, then open echo replies: the kernel drops the other types before they are
		// queued, including the neighbour discovery traffic a raw ICMPv6 socket would otherwise
		// see.
		ICMP6_FILTER_SETBLOCKALL(&filter);
		ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
	}
	if (setsockopt(ping_socket, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
		vk_error_msg_and_die("setsockopt(ICMP6_FILTER)");
	vk_ping_buffers(ping_socket, data_length, &packet, &reply_buf, &reply_len);
	// The checksum sits at byte 2 of the ICMPv6 header, after type and code. The hop limit is not
	// part of what an IPv6 raw socket returns as data, so it has to be asked for separately.
	int one = 1, offset = 2;
	setsockopt(ping_socket, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset);
	setsockopt(ping_socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
	if (if_name) {
		if (if_nametoindex(if_name) == 0)
			vk_error_msg_and_die("%s: invalid interface name", if_name);
		if (setsockopt(ping_socket, SOL_SOCKET, SO_BINDTODEVICE, if_name,
		               socklen_t(strlen(if_name) + 1)) < 0)
			vk_perror_msg_and_die("SO_BINDTODEVICE");
	}

	char text[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &destination.sin6_addr, text, sizeof text);
	printf("PING %s (%s): %d data bytes\n", hostent->h_name, text, data_length);
	fflush(stdout);

	vk_ping_loop(ping_socket, transmit_echo6, print_ping6_summary, receive_replies6, &summary_on_alarm);
}

}  // namespace

int ping6_main(int argc, char **argv)
{
	vk_ping_stats_init(&stats);
	char **arg = argv + 1;
	char **end = argv + argc;
	while (arg < end && (*arg)[0] == '-') {
		char letter = (*arg)[1];
		if (letter == 'q') {
			quiet = true;
			verbose = false;
			arg++;
			continue;
		}
		if (letter == 'v') {
			verbose = true;
			quiet = false;
			arg++;
			continue;
		}
		if (letter != 'I' && letter != 'c' && letter != 's')
			vk_show_usage();
		if (arg + 1 >= end)
			vk_show_usage();
		const char *value = arg[1];
		if (letter == 'I') {
			if_name = value;
		} else if (letter == 'c') {
			ping_count = atoi(value);
		} else {
			// Text that is no number gives 0 and so becomes 8; 70000 becomes 65300.
			int s = atoi(value);
			data_length = s < MIN_DATA_LENGTH ? MIN_DATA_LENGTH
			              : s > MAX_DATA_LENGTH ? MAX_DATA_LENGTH : s;
		}
		arg += 2;
	}
	if (arg >= end)
		vk_show_usage();
	my_id = uint16_t(getpid() & 0xFFFF);
	run_ping6(*arg);
}
