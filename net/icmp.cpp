// ICMP echo packets: checksum, building, parsing.

#include "net/icmp.h"

#include "common/bytes.h"
#include "common/messages.h"
#include "common/xalloc.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

// Builds and parses ICMP echo packets, keeps the counters of a ping run and drives its send and
// receive loop. vk_ping_loop sets up the signals, sends once, then turns what vk_ping_wait reports
// into calls of the three callbacks. A datagram read by vk_ping_drain can go to vk_ping_classify,
// which parses it, matches the identifier and turns the echoed stamp into a round trip for
// vk_ping_stats_reply. The counters need vk_ping_stats_init first. The signal flags and the
// waiting mask are shared by the whole process, so it can hold one such loop.
uint16_t vk_inet_cksum(const uint8_t *data, size_t len)
{
	uint32_t sum = 0;
	for (; len > 1; data += 2, len -= 2)
		sum += load_be16(data);
	// An odd last byte counts as the high half of a word whose low half is zero.
	if (len)
		sum += uint32_t(data[0]) << 8;
	// Folding can itself carry, hence the loop: 0x1ffff gives 0x10000, then 1. The words 0x0800
	// and 0xf800 sum to 0x10000, fold to 1 and return 0xfffe.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return uint16_t(~sum);
}

size_t vk_icmp_build_echo(uint8_t *pkt, size_t datalen, uint8_t type, uint16_t id, uint16_t seq,
                          uint32_t sec, uint32_t usec, bool checksum)
{
	size_t len = VK_ICMP_HDR_LEN + datalen;
	pkt[0] = type;
	pkt[1] = 0;
	// The sum covers the whole packet, this field included, so the field must be zero until the
	// rest is written.
	store_be16(pkt + 2, 0);
	store_be16(pkt + 4, id);
	store_be16(pkt + 6, seq);
	uint8_t *data = pkt + VK_ICMP_HDR_LEN;
	size_t i = 0;
	if (datalen >= VK_ICMP_STAMP_LEN) {
		store_be32(data, sec);
		store_be32(data + 4, usec);
		i = VK_ICMP_STAMP_LEN;
	}
	// The pattern is the offset within the data, so it starts at 8 after a stamp and wraps to 0 at
	// offset 256.
	for (; i < datalen; i++)
		data[i] = uint8_t(i);
	if (checksum)
		store_be16(pkt + 2, vk_inet_cksum(pkt, len));
	return len;
}

// Echo header fields and, for a long enough reply, the stamp.
static void read_echo(const uint8_t *icmp, size_t len, vk_icmp_reply *r)
{
	r->id = load_be16(icmp + 4);
	r->seq = load_be16(icmp + 6);
	if (len >= VK_ICMP_HDR_LEN + VK_ICMP_STAMP_LEN) {
		r->has_stamp = true;
		r->sec = load_be32(icmp + 8);
		r->usec = load_be32(icmp + 12);
	}
}

// These types carry a quoted datagram instead of an echo header. Every other type is read by
// vk_icmp_parse as if it had the echo layout.
static bool is_icmp_error(int type)
{
	return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

bool vk_icmp_parse(const uint8_t *buf, size_t len, vk_icmp_reply *r)
{
	*r = vk_icmp_reply{};
	r->ttl = -1;
	if (len < 20 || (buf[0] >> 4) != 4)
		return false;
	// The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Options make the header
	// longer, so the ICMP part has to be found through this length.
	size_t hlen = size_t(buf[0] & 0x0f) * 4;
	if (hlen < 20 || len < hlen + VK_ICMP_HDR_LEN)
		return false;
	r->ttl = buf[8];
	const uint8_t *icmp = buf + hlen;
	r->icmp_len = len - hlen;
	r->type = icmp[0];
	r->code = icmp[1];
	if (!is_icmp_error(r->type)) {
		read_echo(icmp, r->icmp_len, r);
		return true;
	}
	// An error quotes the offending IP header and at least 8 bytes after it.
	const uint8_t *inner = icmp + VK_ICMP_HDR_LEN;
	size_t left = r->icmp_len - VK_ICMP_HDR_LEN;
	// A quote that is cut short, not IPv4 or not ICMP still makes a valid error message. It
	// returns true with quoted false and id and seq left at 0.
	if (left < 20 || (inner[0] >> 4) != 4 || inner[9] != 1)
		return true;
	size_t ihlen = size_t(inner[0] & 0x0f) * 4;
	// Only a quoted echo request (type 8) has an identifier and sequence that can belong to a
	// ping.
	if (ihlen < 20 || left < ihlen + VK_ICMP_HDR_LEN || inner[ihlen] != 8)
		return true;
	r->quoted = true;
	r->id = load_be16(inner + ihlen + 4);
	r->seq = load_be16(inner + ihlen + 6);
	return true;
}

bool vk_icmp6_parse(const uint8_t *buf, size_t len, vk_icmp_reply *r)
{
	*r = vk_icmp_reply{};
	r->ttl = -1;
	if (len < VK_ICMP_HDR_LEN)
		return false;
	r->icmp_len = len;
	r->type = buf[0];
	r->code = buf[1];
	// ICMPv6 keeps types below 128 for errors, so one comparison replaces the list used for ICMP.
	if (r->type >= 128) {
		read_echo(buf, len, r);
		return true;
	}
	// Errors quote the offending IPv6 header (40 bytes, next header 58 for
	// a request without extension headers) and the start of its payload.
	const uint8_t *inner = buf + VK_ICMP_HDR_LEN;
	size_t left = len - VK_ICMP_HDR_LEN;
	// The quoted ICMPv6 header starts at byte 40, which puts its type at 40, its identifier at 44
	// and its sequence at 46.
	if (left < 40 + VK_ICMP_HDR_LEN || (inner[0] >> 4) != 6 || inner[6] != 58 || inner[40] != 128)
		return true;
	r->quoted = true;
	r->id = load_be16(inner + 44);
	r->seq = load_be16(inner + 46);
	return true;
}

unsigned long vk_icmp_rtt_tenths(uint32_t sec, uint32_t usec, uint64_t now_sec, uint32_t now_usec)
{
	// The stamp holds the low 32 bits of the seconds.
	uint32_t dsec = uint32_t(now_sec) - sec;
	// Unsigned subtraction survives a wrap of the seconds: 2 - 0xffffffff is 3. From 10 s 900000
	// us to 12 s 100000 us this gives 2000000 - 800000 = 1200000 us, or 12000 tenths.
	int64_t us = int64_t(dsec) * 1000000 + (int64_t(now_usec) - int64_t(usec));
	if (dsec > 0x7fffffffu || us < 0)
		return 0;
	// Kept within 32 bits, the width of every counter it goes into.
	int64_t tenths = us / 100;
	return tenths > 0xffffffffLL ? 0xffffffffUL : (unsigned long)tenths;
}

const char *vk_icmp_type_name(int type)
{
	switch (type) {
	case 3: return "Destination Unreachable";
	case 4: return "Source Quench";
	case 5: return "Redirect (change route)";
	case 11: return "Time Exceeded";
	case 12: return "Parameter Problem";
	case 13: return "Timestamp Request";
	case 14: return "Timestamp Reply";
	case 15: return "Information Request";
	case 16: return "Information Reply";
	case 17: return "Address Mask Request";
	case 18: return "Address Mask Reply";
	default: return "unknown ICMP type";
	}
}

const char *vk_icmp6_type_name(int type)
{
	switch (type) {
	case 1: return "Destination Unreachable";
	case 2: return "Packet too big";
	case 3: return "Time Exceeded";
	case 4: return "Parameter Problem";
	default: return "unknown ICMP type";
	}
}

void vk_ping_stats_init(vk_ping_stats *s)
{
	*s = vk_ping_stats{};
	// Starting at the largest round trip vk_icmp_rtt_tenths returns lets the first timed reply set
	// the minimum.
	s->t_min = 0xffffffffUL;
}

uint16_t vk_ping_stats_sent(vk_ping_stats *s)
{
	uint16_t seq = uint16_t(s->transmitted);
	// The table covers 1024 sequences, so the bit must be cleared before reuse. Sequence 1030 maps
	// to byte 0, bit 6, which sequence 6 may have left set.
	s->seen_table[(seq % 1024) / 8] &= uint8_t(~(1u << (seq % 8)));
	s->transmitted++;
	return seq;
}

vk_ping_reply_kind vk_ping_stats_reply(vk_ping_stats *s, uint16_t seq, unsigned long rtt, bool late)
{
	// Once 65536 requests are out, every 16-bit sequence has been used and none can be refused as
	// unsent.
	if (s->transmitted <= 0xffff && long(seq) >= s->transmitted)
		return VK_PING_IGNORED;
	uint8_t &byte = s->seen_table[(seq % 1024) / 8];
	uint8_t bit = uint8_t(1u << (seq % 8));
	vk_ping_reply_kind kind = (byte & bit) ? VK_PING_DUP : VK_PING_NEW;
	if (kind == VK_PING_DUP) {
		s->repeats++;
	} else {
		byte |= bit;
		s->received++;
		if (late)
			s->late++;
	}
	// Duplicates are timed too, while late replies stay out of the minimum, average and maximum.
	if (!late) {
		s->t_sum += rtt;
		s->timed++;
		if (rtt < s->t_min)
			s->t_min = rtt;
		if (rtt > s->t_max)
			s->t_max = rtt;
	}
	return kind;
}

long vk_ping_loss_percent(const vk_ping_stats *s, long good)
{
	if (s->transmitted <= 0)
		return 0;
	if (good < 0)
		good = 0;
	if (good > s->transmitted)
		good = s->transmitted;
	// Integer division rounds down: 3 sent and 2 good give 100 / 3 = 33. The 64-bit product cannot
	// overflow where long has 32 bits.
	return long((int64_t(s->transmitted) - good) * 100 / s->transmitted);
}

unsigned long vk_ping_average(const vk_ping_stats *s)
{
	return s->timed ? (unsigned long)(s->t_sum / uint64_t(s->timed)) : 0;
}

void vk_monotonic_now(uint64_t *sec, uint32_t *usec)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	*sec = uint64_t(ts.tv_sec);
	*usec = uint32_t(ts.tv_nsec / 1000);
}

static volatile sig_atomic_t ping_alarm_seen, ping_interrupt_seen;
static sigset_t ping_waiting_mask;

static void on_ping_alarm(int) { ping_alarm_seen = 1; }
static void on_ping_interrupt(int) { ping_interrupt_seen = 1; }

void vk_ping_signals_start()
{
	sigset_t held;
	sigemptyset(&held);
	sigaddset(&held, SIGALRM);
	sigaddset(&held, SIGINT);
	// Blocking comes before the handlers are installed, so neither runs until vk_ping_wait lets
	// the signals through. The saved mask keeps whatever else the process had blocked.
	sigprocmask(SIG_BLOCK, &held, &ping_waiting_mask);
	sigdelset(&ping_waiting_mask, SIGALRM);
	sigdelset(&ping_waiting_mask, SIGINT);
	struct sigaction sa = {};
	sa.sa_handler = on_ping_alarm;
	sigaction(SIGALRM, &sa, nullptr);
	sa.sa_handler = on_ping_interrupt;
	sigaction(SIGINT, &sa, nullptr);
}

int vk_ping_wait(int fd)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	int ready = 0;
	// ppoll swaps the mask and starts waiting in one step, so a signal that is already pending
	// interrupts it at once. With separate calls it could arrive in between and leave the wait
	// without end.
	if (!ping_alarm_seen && !ping_interrupt_seen)
		ready = ppoll(&pfd, 1, nullptr, &ping_waiting_mask);
	// POLLERR counts as readable because the receive call is what fetches a pending socket error.
	int events = ready > 0 && (pfd.revents & (POLLIN | POLLERR)) ? VK_PING_READABLE : 0;
	if (ping_alarm_seen) {
		ping_alarm_seen = 0;
		events |= VK_PING_ALARM;
	}
	if (ping_interrupt_seen) {
		ping_interrupt_seen = 0;
		events |= VK_PING_INTERRUPT;
	}
	return events;
}

void vk_ping_print_statistics(const char *name, const vk_ping_stats *s, long good)
{
	printf("\n--- %s ping statistics ---\n", name);
	printf("%ld packets transmitted, ", s->transmitted);
	printf("%ld packets received, ", good);
	if (s->repeats)
		printf("%ld duplicates, ", s->repeats);
	if (s->transmitted)
		printf("%ld%% packet loss\n", vk_ping_loss_percent(s, good));
	// When good is received minus late, a value above zero means at least one reply was timed, so
	// t_min no longer holds its starting value.
	if (good > 0) {
		unsigned long avg = vk_ping_average(s);
		printf("round-trip min/avg/max = %lu.%lu/%lu.%lu/%lu.%lu ms\n", s->t_min / 10,
		       s->t_min % 10, avg / 10, avg % 10, s->t_max / 10, s->t_max % 10);
	}
}

vk_ping_event vk_ping_classify(const uint8_t *buf, size_t len, bool v6, size_t datalen,
                               uint16_t id, vk_icmp_reply *r, unsigned long *rtt)
{
	uint64_t now_sec;
	uint32_t now_usec;
	// The clock is read before any parsing, so that work does not lengthen the round trip.
	vk_monotonic_now(&now_sec, &now_usec);
	if (len < datalen + 8)
		return VK_PING_NOT_OURS;
	if (!(v6 ? vk_icmp6_parse(buf, len, r) : vk_icmp_parse(buf, len, r)) || r->id != id)
		return VK_PING_NOT_OURS;
	// Echo reply and request: 0 and 8 in ICMP, 129 and 128 in ICMPv6.
	if (r->type == (v6 ? 129 : 0)) {
		if (!r->has_stamp)
			return VK_PING_NOT_OURS;
		*rtt = vk_icmp_rtt_tenths(r->sec, r->usec, now_sec, now_usec);
		return VK_PING_ECHO_REPLY;
	}
	return r->type == (v6 ? 128 : 8) ? VK_PING_NOT_OURS : VK_PING_ERROR;
}

void vk_ping_print_reply(int bytes, const char *from, const char *seq_word, unsigned seq, int ttl,
                         unsigned long tenths, bool dup)
{
	printf("%d bytes from %s: %s=%u", bytes, from, seq_word, seq);
	printf(" ttl=%d", ttl);
	printf(" time=%lu.%lu ms", tenths / 10, tenths % 10);
	if (dup)
		printf(" (DUP!)");
	putchar('\n');
}

void vk_ping_buffers(int fd, int datalen, uint8_t **packet, uint8_t **reply, size_t *reply_len)
{
	// Room for a few replies of the largest size: a reassembled datagram
	// of 65 KB charges more than 49152 bytes to the buffer.
	int one = 1, rcvbuf = datalen * 3 > 49152 ? datalen * 3 + 3 * 136 : 49152;
	setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
	*packet = static_cast<uint8_t *>(xmalloc(size_t(datalen) + 8));
	*reply_len = size_t(datalen) + 136;
	*reply = static_cast<uint8_t *>(xmalloc(*reply_len));
}

void vk_ping_drain(int fd, uint8_t *buf, size_t len, vk_ping_handler handle)
{
	for (;;) {
		struct sockaddr_storage from;
		alignas(struct cmsghdr) char control[128];
		struct iovec iov = {buf, len};
		// recvmsg overwrites the name and control lengths, so the header is set up again for each
		// datagram.
		struct msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof from;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
		if (n < 0) {
			// An empty queue (EAGAIN) is the normal end, and an interrupted call also returns to
			// the main loop without a message.
			if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
				vk_perror_msg("recvfrom");
			break;
		}
		int hoplimit = -1;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
			    c->cmsg_len >= CMSG_LEN(sizeof(int)))
				memcpy(&hoplimit, CMSG_DATA(c), sizeof hoplimit);
		handle(buf, size_t(n), &from, hoplimit);
	}
}

void vk_ping_loop(int fd, void (*transmit)(), void (*summary)(), void (*receive)(),
                  const bool *last_sent)
{
	vk_ping_signals_start();
	transmit();
	for (;;) {
		int events = vk_ping_wait(fd);
		if (events & VK_PING_INTERRUPT)
			summary();
		// No timer is armed here, so further requests depend on a SIGALRM arranged elsewhere.
		// *last_sent is read again at each alarm, which gives the final request one more interval
		// for its reply.
		if (events & VK_PING_ALARM) {
			if (*last_sent)
				summary();
			transmit();
		}
		if (events & VK_PING_READABLE)
			receive();
	}
}
