// Readers of the kernel's network tables under /proc/net.  Each reads one
// line by its blank-separated fields, so a kernel that adds columns at the
// end, or leaves trailing ones out, still reads; what a line does not carry
// stays zero.  None of them allocates or keeps a pointer past the call but
// for views into the line it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Splits `line` at blanks (spaces, tabs, newlines) into at most `max`
// fields; the last field holds the rest of the line when there are more.
// Returns the number of fields.
int vk_split_fields(std::string_view line, std::string_view *fields, int max);

// Reads a whole field as a hexadecimal or decimal number; false if it is
// empty, not a number or does not fit.
bool vk_field_hex(std::string_view f, uint64_t *out);
bool vk_field_dec(std::string_view f, uint64_t *out);

// ---- /proc/net/dev ------------------------------------------------------

struct vk_netdev_stats {
	unsigned long long rx_bytes, rx_packets;
	unsigned long rx_errors, rx_dropped, rx_fifo, rx_frame, rx_compressed, rx_multicast;
	unsigned long long tx_bytes, tx_packets;
	unsigned long tx_errors, tx_dropped, tx_fifo, tx_colls, tx_carrier, tx_compressed;
};

// Where each counter sits, as the second header line names the columns.
struct vk_netdev_format {
	int version;        // 2: with compressed, 1: with bytes, 0: neither
	signed char rx[8];  // field index of bytes packets errs drop fifo frame compressed multicast
	signed char tx[8];  // of bytes packets errs drop fifo colls carrier compressed
};

void vk_netdev_format_of(std::string_view header, vk_netdev_format *fmt);

// Reads an interface line: the name before its colon (an alias "eth0:1"
// keeps its part) cut to 15 characters, and the counters.  False for a
// line without a name.
bool vk_netdev_parse(std::string_view line, const vk_netdev_format &fmt, char name[16],
                     vk_netdev_stats *stats);

// ---- /proc/net/if_inet6 -------------------------------------------------

struct vk_if_inet6 {
	uint8_t addr[16];
	unsigned index, prefix_len, scope, flags;
	char name[16];
};

bool vk_if_inet6_parse(std::string_view line, vk_if_inet6 *e);

// ---- /proc/net/route and /proc/net/ipv6_route --------------------------

// The 32-bit fields are as the kernel prints them: the address's bytes in
// memory order read as one number of this machine, so assigning them to
// s_addr gives the address.
struct vk_route4 {
	char iface[16];
	uint32_t dest, gateway, mask;
	unsigned flags;
	int refcnt, use, metric, mtu, window, irtt;
};

// Column positions from the header line ("Iface Destination ...");
// the usual layout for names the header lacks.
struct vk_route4_format {
	signed char col[11];
};
void vk_route4_format_of(std::string_view header, vk_route4_format *fmt);
// False when the line lacks the interface, destination, gateway or flags.
bool vk_route4_parse(std::string_view line, const vk_route4_format &fmt, vk_route4 *r);

struct vk_route6 {
	uint8_t dest[16];
	unsigned dest_plen;
	unsigned src_plen;
	uint8_t next_hop[16];
	unsigned metric, refcnt, use, flags;
	char iface[16];
};
// False when fewer than the nine leading fields are there.
bool vk_route6_parse(std::string_view line, vk_route6 *r);

// ---- /proc/net/{tcp,udp,raw}{,6} -----------------------------------------

struct vk_inet_sock {
	bool v6;
	// IPv4: word 0; IPv6: four words, each as the kernel prints it.
	uint32_t local[4], remote[4];
	unsigned local_port, remote_port;
	unsigned state;
	unsigned long tx_queue, rx_queue;
	unsigned long uid, inode;
};
// False for a line that lacks the fields up to the timer (a bogus line).
bool vk_inet_sock_parse(std::string_view line, vk_inet_sock *s);

// ---- /proc/net/unix ------------------------------------------------------

struct vk_unix_sock {
	unsigned long refcnt, protocol, flags;
	unsigned type, state;
	unsigned long inode;
	bool has_inode;         // the line carries an inode field
	std::string_view path;  // the rest of the line after the inode, or empty
};
// False for a line with fewer than the six fields up to the state.
bool vk_unix_sock_parse(std::string_view line, vk_unix_sock *s);
