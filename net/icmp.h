// ICMP and ICMPv6 echo packets: the Internet checksum, building a request,
// and reading what a raw socket hands back.  Pure functions over bytes, so
// they behave the same on either byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the time stamp at the start of every request's payload.
inline constexpr size_t VK_ICMP_STAMP_LEN = 8;
inline constexpr size_t VK_ICMP_HDR_LEN = 8;

// The RFC 1071 sum over `len` bytes, returned as the 16-bit value to store
// (in network byte order) in the checksum field.
uint16_t vk_inet_cksum(const uint8_t *data, size_t len);

// Writes an echo request of `type` (8 for ICMP, 128 for ICMPv6) into `pkt`,
// which has room for 8 + datalen bytes: header, the time stamp (seconds and
// microseconds, network order), then a fill pattern.  The checksum is filled
// when `checksum` is set (ICMPv6 leaves it to the kernel).  Returns the
// packet length.  `datalen` below the stamp's length carries no stamp.
size_t vk_icmp_build_echo(uint8_t *pkt, size_t datalen, uint8_t type, uint16_t id, uint16_t seq,
                          uint32_t sec, uint32_t usec, bool checksum);

struct vk_icmp_reply {
	int type;
	int code;
	uint16_t id;       // of the echo, or of the request an error quotes
	uint16_t seq;
	int ttl;           // IPv4: from the IP header; -1 when unknown
	size_t icmp_len;   // bytes from the ICMP header on
	bool has_stamp;    // an echo reply long enough to carry our time stamp
	uint32_t sec, usec;
	bool quoted;       // an error message that quotes one of our requests
};

// Reads an IPv4 datagram as a raw ICMP socket receives it (IP header
// first).  False when it is too short or malformed to hold an ICMP header.
// For error messages (destination unreachable, time exceeded, ...) the
// identifier and sequence are those of the quoted echo request, when the
// quote holds one.
bool vk_icmp_parse(const uint8_t *buf, size_t len, vk_icmp_reply *r);

// The same for an ICMPv6 message (a raw ICMPv6 socket strips the IPv6
// header).
bool vk_icmp6_parse(const uint8_t *buf, size_t len, vk_icmp_reply *r);

// Round-trip time in tenths of a millisecond from the stamp to `now`
// (seconds and microseconds of the same clock); 0 for a stamp from the
// future.
unsigned long vk_icmp_rtt_tenths(uint32_t sec, uint32_t usec, uint64_t now_sec, uint32_t now_usec);

// Names of the ICMP and ICMPv6 message types the pings report.
const char *vk_icmp_type_name(int type);
const char *vk_icmp6_type_name(int type);

// The counters of a ping run.  A reply is counted once, by its sequence:
// a second copy is a duplicate that changes neither `received` nor `late`,
// so received - late never goes below zero or above `transmitted`.
struct vk_ping_stats {
	long transmitted;   // also the next sequence number
	long received;      // distinct replies, late ones included
	long late;          // distinct replies slower than the limit
	long repeats;       // duplicates
	unsigned long t_min, t_max;  // tenths of a millisecond
	uint64_t t_sum;
	long timed;         // replies (duplicates included) in t_sum
	uint8_t seen_table[128];  // bit (sequence mod 1024): a reply arrived
};

enum vk_ping_reply_kind { VK_PING_IGNORED, VK_PING_NEW, VK_PING_DUP };

void vk_ping_stats_init(vk_ping_stats *s);
// A request with sequence `transmitted` goes out; returns its sequence.
uint16_t vk_ping_stats_sent(vk_ping_stats *s);
// Counts a reply.  Sequences not sent yet are ignored.
vk_ping_reply_kind vk_ping_stats_reply(vk_ping_stats *s, uint16_t seq, unsigned long rtt, bool late);
// (transmitted - good) * 100 / transmitted, kept within 0 to 100; 0 when
// nothing was sent.
long vk_ping_loss_percent(const vk_ping_stats *s, long good);
// Mean of the timed replies; 0 when there are none.
unsigned long vk_ping_average(const vk_ping_stats *s);

// The pings' clock: the monotonic one, so a step of the wall clock cannot
// make a round trip negative or huge.
void vk_monotonic_now(uint64_t *sec, uint32_t *usec);

// The pings' timer and interrupt: the handlers only note the signal.
// vk_ping_signals_start holds SIGALRM and SIGINT and installs the
// handlers; vk_ping_wait then waits, with the two let through, until the
// socket is readable or a signal came, and tells which (bits below).  A
// signal that arrives while the caller works waits for the next call.
enum : int { VK_PING_READABLE = 1, VK_PING_ALARM = 2, VK_PING_INTERRUPT = 4 };
void vk_ping_signals_start();
int vk_ping_wait(int fd);

// Prints a run's closing lines: "--- NAME ping statistics ---", the
// counts with `good` replies, and the round-trip line when good > 0.
void vk_ping_print_statistics(const char *name, const vk_ping_stats *s, long good);

// What a datagram on a ping's socket is to the run that sends with `id`
// and `datalen` bytes of data.
enum vk_ping_event { VK_PING_NOT_OURS, VK_PING_ECHO_REPLY, VK_PING_ERROR };
// Reads an ICMP datagram (`v6`: an ICMPv6 message) into *r.  An echo reply
// of ours with our time stamp gives VK_PING_ECHO_REPLY and its round trip
// in *rtt (tenths of a millisecond, to the monotonic clock's now); another
// message for our identifier, VK_PING_ERROR; anything else (short, broken,
// someone else's, an echo request, a reply without the stamp)
// VK_PING_NOT_OURS.
vk_ping_event vk_ping_classify(const uint8_t *buf, size_t len, bool v6, size_t datalen,
                               uint16_t id, vk_icmp_reply *r, unsigned long *rtt);

// Prints one reply line: "BYTES bytes from FROM: SEQWORD=SEQ ttl=TTL
// time=T ms", with " (DUP!)" for a duplicate.
void vk_ping_print_reply(int bytes, const char *from, const char *seq_word, unsigned seq, int ttl,
                         unsigned long tenths, bool dup);

// Sets the socket up for replies of `datalen` bytes of data and allocates
// the request (8 + datalen bytes) and reply buffers.
void vk_ping_buffers(int fd, int datalen, uint8_t **packet, uint8_t **reply, size_t *reply_len);

// Hands everything waiting on the socket to `handle`, one datagram at a
// time: its bytes, its sender (a sockaddr_in or sockaddr_in6) and the hop
// limit the socket reported with it (-1 when none).
using vk_ping_handler = void (*)(const uint8_t *buf, size_t len, const void *from, int hoplimit);
void vk_ping_drain(int fd, uint8_t *buf, size_t len, vk_ping_handler handle);

// The pings' main loop: sends the first request at once, then waits;
// an interrupt runs `summary`, the timer `summary` when *last_sent is set
// (the count is complete) or else `transmit`, and a readable socket
// `receive`.  Neither returns: `summary` ends the process.
[[noreturn]] void vk_ping_loop(int fd, void (*transmit)(), void (*summary)(), void (*receive)(),
                               const bool *last_sent);
