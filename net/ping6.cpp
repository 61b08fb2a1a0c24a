// ping6: sends ICMPv6 echo requests to one IPv6 host, prints each reply
// and a summary.  As in ping, the timer's handlers only set flags and the
// times come from the monotonic clock.

#include "common/libvk.h"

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
bool quiet, verbose;
const char *if_name;
uint16_t my_id;
vk_ping_stats stats;
struct hostent *hostent;
int ping_socket = -1;
struct sockaddr_in6 destination;
uint8_t *packet;
uint8_t *reply_buf;
size_t reply_len;

bool summary_on_alarm;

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
	if (ping_count == 0 || stats.transmitted < ping_count) {
		alarm(1);
	} else {
		summary_on_alarm = true;
		alarm(10);
	}
}

void handle_datagram6(const uint8_t *buf, size_t len, const struct sockaddr_in6 &from,
                      int hoplimit)
{
	uint64_t now_sec;
	uint32_t now_usec;
	vk_monotonic_now(&now_sec, &now_usec);
	if (len < size_t(data_length) + 8)
		return;
	vk_icmp_reply r;
	if (!vk_icmp6_parse(buf, len, &r) || r.id != my_id)
		return;
	if (r.type == ICMP6_ECHO_REPLY) {
		if (!r.has_stamp)
			return;
		unsigned long t = vk_icmp_rtt_tenths(r.sec, r.usec, now_sec, now_usec);
		vk_ping_reply_kind kind = vk_ping_stats_reply(&stats, r.seq, t, false);
		if (kind == VK_PING_IGNORED)
			return;
		if (!quiet) {
			char text[INET6_ADDRSTRLEN];
			inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
			printf("%d bytes from %s: icmp6_seq=%u", int(len), text, r.seq);
			printf(" ttl=%d time=%lu.%lu ms", hoplimit, t / 10, t % 10);
			if (kind == VK_PING_DUP)
				printf(" (DUP!)");
			putchar('\n');
			fflush(stdout);
		}
	} else if (r.type == ICMP6_ECHO_REQUEST) {
		return;
	} else {
		vk_error_msg("Warning: Got ICMP %d (%s)", r.type, vk_icmp6_type_name(r.type));
	}
	if (ping_count > 0 && stats.received >= ping_count)
		print_ping6_summary();
}

// Everything waiting on the socket, with the hop limit of each.
void receive_replies6()
{
	for (;;) {
		struct sockaddr_in6 from;
		alignas(struct cmsghdr) char control[128];
		struct iovec iov = {reply_buf, reply_len};
		struct msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof from;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		ssize_t n = recvmsg(ping_socket, &msg, MSG_DONTWAIT);
		if (n < 0) {
			if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
				vk_perror_msg("recvfrom");
			break;
		}
		int hoplimit = -1;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
			    c->cmsg_len >= CMSG_LEN(sizeof(int)))
				memcpy(&hoplimit, CMSG_DATA(c), sizeof hoplimit);
		handle_datagram6(reply_buf, size_t(n), from, hoplimit);
	}
}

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
		ICMP6_FILTER_SETBLOCKALL(&filter);
		ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
	}
	if (setsockopt(ping_socket, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
		vk_error_msg_and_die("setsockopt(ICMP6_FILTER)");
	// Room for a few replies of the largest size: a reassembled datagram
	// of 65 KB charges more than 49152 bytes to the buffer.
	int one = 1, rcvbuf = data_length * 3 > 49152 ? data_length * 3 + 3 * 136 : 49152, offset = 2;
	setsockopt(ping_socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
	setsockopt(ping_socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

	packet = static_cast<uint8_t *>(xmalloc(size_t(data_length) + 8));
	reply_len = size_t(data_length) + 136;
	reply_buf = static_cast<uint8_t *>(xmalloc(reply_len));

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
