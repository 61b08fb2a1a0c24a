// Readers of the /proc/net tables, field by field.

#include "net/netproc.h"

#include <cstring>

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Fills fields with views into line, so they are valid only while the text behind line is. Slots
// at and past the returned count are not written, so callers must check the count before reading
// one.
int vk_split_fields(std::string_view line, std::string_view *fields, int max)
{
	int n = 0;
	size_t i = 0, len = line.size();
	while (n < max) {
		while (i < len && is_blank(line[i]))
			i++;
		if (i == len)
			break;
		size_t start = i;
		// The last slot takes everything left, inner blanks included, with trailing blanks cut.
		// With max 2, "a b c\n" gives "a" and "b c". Callers that want their last field as a
		// single word pass room for one more than they need.
		if (n == max - 1) {
			size_t end = len;
			while (end > start && is_blank(line[end - 1]))
				end--;
			fields[n++] = line.substr(start, end - start);
			break;
		}
		while (i < len && !is_blank(line[i]))
			i++;
		fields[n++] = line.substr(start, i - start);
	}
	return n;
}

// Gives -1 for a non-digit and also for a digit too large for the base: 'a' is 10, valid in base
// 16 but not in base 10.
static int digit_value(char c, int base)
{
	int v;
	if (c >= '0' && c <= '9')
		v = c - '0';
	else if (c >= 'a' && c <= 'f')
		v = c - 'a' + 10;
	else if (c >= 'A' && c <= 'F')
		v = c - 'A' + 10;
	else
		return -1;
	return v < base ? v : -1;
}

// Takes digits alone: a sign, a "0x" prefix or a blank inside makes it fail. *out is written only
// on success, which field_or_zero relies on to keep its zero.
static bool field_number(std::string_view f, int base, uint64_t *out)
{
	if (f.empty())
		return false;
	uint64_t v = 0;
	for (char c : f) {
		int d = digit_value(c, base);
		// Checks before multiplying, since unsigned overflow would wrap unnoticed. In base 10,
		// with v at 1844674407370955161, a next digit of 5 just reaches UINT64_MAX and passes,
		// while a 6 lowers the quotient to ...160 and is refused.
		if (d < 0 || v > (UINT64_MAX - uint64_t(d)) / uint64_t(base))
			return false;
		v = v * uint64_t(base) + uint64_t(d);
	}
	*out = v;
	return true;
}

bool vk_field_hex(std::string_view f, uint64_t *out) { return field_number(f, 16, out); }
bool vk_field_dec(std::string_view f, uint64_t *out) { return field_number(f, 10, out); }

// A field that is missing or not a number reads as zero.
static uint64_t field_or_zero(const std::string_view *f, int n, int index, int base)
{
	uint64_t v = 0;
	// A negative index stands for a column the header did not name, so the test must come before
	// f[index].
	if (index < 0 || index >= n || !field_number(f[index], base, &v))
		return 0;
	return v;
}

static void copy_name(char *dst, size_t size, std::string_view src)
{
	// Cuts to size - 1 characters to leave room for the terminator; size must be at least 1.
	size_t n = src.size() < size - 1 ? src.size() : size - 1;
	memcpy(dst, src.data(), n);
	dst[n] = '\0';
}

// Fixed-width hexadecimal text into bytes; false unless it is 2 × n digits.
static bool hex_bytes(std::string_view f, uint8_t *out, size_t n)
{
	// The length test comes first because the loop reads f[2 * i + 1] without a check. "fe80" with
	// n = 2 becomes the bytes 0xfe, 0x80. A bad digit further on leaves the earlier bytes already
	// written.
	if (f.size() != 2 * n)
		return false;
	for (size_t i = 0; i < n; i++) {
		int hi = digit_value(f[2 * i], 16), lo = digit_value(f[2 * i + 1], 16);
		if (hi < 0 || lo < 0)
			return false;
		out[i] = uint8_t(hi << 4 | lo);
	}
	return true;
}

// The fields at idx[0..count) as hexadecimal numbers of at most 32 bits.
static bool hex_fields32(const std::string_view *f, const int *idx, int count, unsigned *out)
{
	// No bound is checked on idx, so the caller must already know that the line has all the listed
	// fields.
	for (int i = 0; i < count; i++) {
		uint64_t v;
		if (!vk_field_hex(f[idx[i]], &v) || v > 0xffffffffu)
			return false;
		out[i] = unsigned(v);
	}
	return true;
}

// An interface name: a field with blanks in it cannot be one, so its first
// word.
static void copy_first_word(char *dst, size_t size, std::string_view src)
{
	// Without a blank, find_first_of gives npos and substr then keeps the whole field.
	copy_name(dst, size, src.substr(0, src.find_first_of(" \t")));
}

// ---- /proc/net/dev ------------------------------------------------------

static const char netdev_rx_names[8][11] = {"bytes", "packets", "errs", "drop",
                                            "fifo", "frame", "compressed", "multicast"};
// The order is shared: entry k here is slot k of the format's tx array, and vk_netdev_parse counts
// on bytes and packets being 0 and 1.
static const char netdev_tx_names[8][11] = {"bytes", "packets", "errs", "drop",
                                            "fifo", "colls", "carrier", "compressed"};

// Notes in cols[k] the place (counted from `first`) of the column that
// names[k] names in one half of the header; returns how many columns the
// half has.
static int name_columns(std::string_view half, const char (*names)[11], signed char cols[8],
                        int first)
{
	std::string_view f[32];
	int n = vk_split_fields(half, f, 32);
	// Positions stop below 64, the number of fields vk_netdev_parse splits a line into. The caller
	// must preset cols to -1; that marks a free slot, so the first of two equal names wins.
	for (int i = 0; i < n && first + i < 64; i++)
		for (int k = 0; k < 8; k++)
			if (cols[k] < 0 && f[i] == names[k])
				cols[k] = (signed char)(first + i);
	// Counts unknown columns too, because the other half's positions start after all of them.
	return n;
}

// The counters of each half after its bytes and packets, in the order of
// the names above.
static unsigned long vk_netdev_stats::*const netdev_rx_counts[6] = {
	&vk_netdev_stats::rx_errors, &vk_netdev_stats::rx_dropped, &vk_netdev_stats::rx_fifo,
	&vk_netdev_stats::rx_frame, &vk_netdev_stats::rx_compressed, &vk_netdev_stats::rx_multicast};
// Entry k belongs to slot k + 2 of the tx columns; reordering either table alone would put
// counters in the wrong members.
static unsigned long vk_netdev_stats::*const netdev_tx_counts[6] = {
	&vk_netdev_stats::tx_errors, &vk_netdev_stats::tx_dropped, &vk_netdev_stats::tx_fifo,
	&vk_netdev_stats::tx_colls, &vk_netdev_stats::tx_carrier, &vk_netdev_stats::tx_compressed};

void vk_netdev_format_of(std::string_view header, vk_netdev_format *fmt)
{
	// "compressed" is tested first, since a header that has it may well have "bytes" too and would
	// otherwise be taken for version 1.
	if (header.find("compressed") != std::string_view::npos)
		fmt->version = 2;
	else if (header.find("bytes") != std::string_view::npos)
		fmt->version = 1;
	else
		fmt->version = 0;
	// Setting each byte to 0xff makes each element -1, which works because the elements are one
	// byte wide.
	memset(fmt->rx, -1, sizeof fmt->rx);
	memset(fmt->tx, -1, sizeof fmt->tx);

	// " face |bytes packets ...|bytes packets ...": the receive columns
	// between the first and second bar, the transmit ones after it.
	size_t bar1 = header.find('|');
	size_t bar2 = bar1 == std::string_view::npos ? bar1 : header.find('|', bar1 + 1);
	if (bar2 == std::string_view::npos) {
		// No column names: the oldest layout, packets first in each half.
		static const signed char rx0[8] = {-1, 0, 1, 2, 3, 4, -1, -1};
		// Slot 0 is -1 because this layout has no byte counts. The five receive columns take 0 to
		// 4, so transmit packets start at 5.
		static const signed char tx0[8] = {-1, 5, 6, 7, 8, 9, 10, -1};
		memcpy(fmt->rx, rx0, 8);
		memcpy(fmt->tx, tx0, 8);
		return;
	}
	// The receive half must go first, as its column count offsets the transmit half: with eight
	// receive columns, transmit bytes is field 8.
	int nrx = name_columns(header.substr(bar1 + 1, bar2 - bar1 - 1), netdev_rx_names, fmt->rx, 0);
	name_columns(header.substr(bar2 + 1), netdev_tx_names, fmt->tx, nrx);
}

bool vk_netdev_parse(std::string_view line, const vk_netdev_format &fmt, char name[16],
                     vk_netdev_stats *st)
{
	size_t i = 0;
	while (i < line.size() && is_blank(line[i]))
		i++;
	size_t colon = line.find(':', i);
	if (colon == std::string_view::npos || colon == i)
		return false;
	// "eth0:1: ..." is the alias eth0:1.
	size_t d = colon + 1;
	// Digits after the colon are part of the name only if another colon ends them. In "eth0:1: 5"
	// the scan stops at the second colon and the name is "eth0:1"; in "eth0:123 4" it stops at a
	// blank, so 123 stays the first counter.
	while (d < line.size() && line[d] >= '0' && line[d] <= '9')
		d++;
	if (d > colon + 1 && d < line.size() && line[d] == ':')
		colon = d;
	copy_name(name, 16, line.substr(i, colon - i));

	std::string_view f[64];
	// Splitting starts after the colon, so field 0 is the first counter, as name_columns counts
	// them.
	int n = vk_split_fields(line.substr(colon + 1), f, 64);
	auto rx = [&](int k) { return field_or_zero(f, n, fmt.rx[k], 10); };
	auto tx = [&](int k) { return field_or_zero(f, n, fmt.tx[k], 10); };
	st->rx_bytes = rx(0);
	st->rx_packets = rx(1);
	st->tx_bytes = tx(0);
	st->tx_packets = tx(1);
	for (int k = 0; k < 6; k++) {
		st->*netdev_rx_counts[k] = (unsigned long)rx(2 + k);
		st->*netdev_tx_counts[k] = (unsigned long)tx(2 + k);
	}
	return true;
}

// ---- /proc/net/if_inet6 -------------------------------------------------

bool vk_if_inet6_parse(std::string_view line, vk_if_inet6 *e)
{
	// The seventh slot catches anything after the name, so f[5] ends at the first blank.
	std::string_view f[7];
	int n = vk_split_fields(line, f, 7);
	// The count is checked first, which also covers the indexes read below. Unlike the route and
	// socket readers, this one does not clear *e, so its contents count only after true.
	if (n < 6 || !hex_bytes(f[0], e->addr, 16))
		return false;
	static const int idx[4] = {1, 2, 3, 4};
	unsigned v[4];
	if (!hex_fields32(f, idx, 4, v))
		return false;
	e->index = v[0];
	e->prefix_len = v[1];
	e->scope = v[2];
	e->flags = v[3];
	copy_first_word(e->name, sizeof e->name, f[5]);
	return true;
}

// ---- /proc/net/route ----------------------------------------------------

static const char route4_names[11][12] = {"Iface", "Destination", "Gateway", "Flags",
                                          "RefCnt", "Use", "Metric", "Mask",
                                          "MTU", "Window", "IRTT"};

void vk_route4_format_of(std::string_view header, vk_route4_format *fmt)
{
	std::string_view f[32];
	int n = vk_split_fields(header, f, 32);
	bool named = false;
	for (int k = 0; k < 11; k++) {
		fmt->col[k] = -1;
		for (int i = 0; i < n; i++)
			if (f[i] == route4_names[k]) {
				fmt->col[k] = (signed char)i;
				named = true;
				break;
			}
	}
	// Positions 0 to 10 are assumed only when no name at all was recognised. If some were, the
	// others keep -1 and read as zero, or make vk_route4_parse fail if they are among the first
	// four.
	if (!named)
		for (int k = 0; k < 11; k++)
			fmt->col[k] = (signed char)k;
}

bool vk_route4_parse(std::string_view line, const vk_route4_format &fmt, vk_route4 *r)
{
	std::string_view f[32];
	int n = vk_split_fields(line, f, 32);
	*r = vk_route4{};
	// The first four columns are required, and checking them here makes the direct f[...] uses
	// below valid. *r is filled only after the three numbers have been read, so a false return
	// leaves it zeroed.
	for (int k = 0; k < 4; k++)
		if (fmt.col[k] < 0 || fmt.col[k] >= n)
			return false;
	uint64_t dest, gw, flags;
	if (!vk_field_hex(f[fmt.col[1]], &dest) || !vk_field_hex(f[fmt.col[2]], &gw) ||
	    !vk_field_hex(f[fmt.col[3]], &flags))
		return false;
	copy_name(r->iface, sizeof r->iface, f[fmt.col[0]]);
	r->dest = uint32_t(dest);
	r->gateway = uint32_t(gw);
	r->flags = unsigned(flags);
	r->refcnt = int(field_or_zero(f, n, fmt.col[4], 10));
	r->use = int(field_or_zero(f, n, fmt.col[5], 10));
	r->metric = int(field_or_zero(f, n, fmt.col[6], 10));
	// The mask is hexadecimal like the addresses; the other optional columns are decimal.
	r->mask = uint32_t(field_or_zero(f, n, fmt.col[7], 16));
	r->mtu = int(field_or_zero(f, n, fmt.col[8], 10));
	r->window = int(field_or_zero(f, n, fmt.col[9], 10));
	r->irtt = int(field_or_zero(f, n, fmt.col[10], 10));
	return true;
}

bool vk_route6_parse(std::string_view line, vk_route6 *r)
{
	std::string_view f[11];
	int n = vk_split_fields(line, f, 11);
	*r = vk_route6{};
	if (n < 9 || !hex_bytes(f[0], r->dest, 16) || !hex_bytes(f[4], r->next_hop, 16))
		return false;
	// Field 2 is passed over; fields 0 and 4 are the two addresses read above. The order here must
	// match the assignments from v below.
	static const int idx[6] = {1, 3, 5, 6, 7, 8};
	unsigned v[6];
	if (!hex_fields32(f, idx, 6, v))
		return false;
	r->dest_plen = v[0];
	r->src_plen = v[1];
	r->metric = v[2];
	r->refcnt = v[3];
	r->use = v[4];
	r->flags = v[5];
	// The interface is optional: with only nine fields the name stays empty from the clearing
	// above.
	if (n > 9)
		copy_first_word(r->iface, sizeof r->iface, f[9]);
	return true;
}

// ---- /proc/net/{tcp,udp,raw} -------------------------------------------

// "0100007F:0016" or "0000...0001:0016".
static bool inet_endpoint(std::string_view f, uint32_t addr[4], unsigned *port, bool *v6)
{
	size_t colon = f.find(':');
	if (colon == std::string_view::npos)
		return false;
	std::string_view a = f.substr(0, colon);
	uint64_t p;
	if (!vk_field_hex(f.substr(colon + 1), &p) || p > 0xffff)
		return false;
	*port = unsigned(p);
	// Up to eight digits fit in 32 bits, so the cast loses nothing. "0100007F:0016" gives word
	// 0x0100007F and port 22. An empty address is refused by vk_field_hex.
	if (a.size() <= 8) {
		uint64_t v;
		if (!vk_field_hex(a, &v))
			return false;
		addr[0] = uint32_t(v);
		*v6 = false;
		return true;
	}
	if (a.size() != 32)
		return false;
	// Each group of eight digits is read as its own number, so the words keep the printed order.
	for (int i = 0; i < 4; i++) {
		uint64_t v;
		if (!vk_field_hex(a.substr(size_t(i) * 8, 8), &v))
			return false;
		addr[i] = uint32_t(v);
	}
	*v6 = true;
	return true;
}

// "HHHH:HHHH" into two numbers.
static bool hex_pair(std::string_view f, uint64_t *a, uint64_t *b)
{
	size_t colon = f.find(':');
	return colon != std::string_view::npos && vk_field_hex(f.substr(0, colon), a) &&
	       vk_field_hex(f.substr(colon + 1), b);
}

bool vk_inet_sock_parse(std::string_view line, vk_inet_sock *s)
{
	std::string_view f[12];
	int n = vk_split_fields(line, f, 12);
	*s = vk_inet_sock{};
	// The first field must end in a colon, as in "0:", which also turns away the column header
	// line.
	if (n < 6 || f[0].empty() || f[0].back() != ':')
		return false;
	bool v6_local, v6_remote;
	uint64_t state, tx, rx, a, b;
	// The order matters: v6_local and v6_remote are set only once both endpoints have been read,
	// so they are compared after that. The pair in f[5] is read just to check its form. A failure
	// here can leave the addresses and ports in *s partly filled.
	if (!inet_endpoint(f[1], s->local, &s->local_port, &v6_local) ||
	    !inet_endpoint(f[2], s->remote, &s->remote_port, &v6_remote) || v6_local != v6_remote ||
	    !vk_field_hex(f[3], &state) || state > 0xff || !hex_pair(f[4], &tx, &rx) ||
	    !hex_pair(f[5], &a, &b))
		return false;
	s->v6 = v6_local;
	s->state = unsigned(state);
	s->tx_queue = (unsigned long)tx;
	s->rx_queue = (unsigned long)rx;
	// The uid and inode are optional and decimal, unlike the hexadecimal fields before them.
	s->uid = (unsigned long)field_or_zero(f, n, 7, 10);
	s->inode = (unsigned long)field_or_zero(f, n, 9, 10);
	return true;
}

// ---- /proc/net/unix ----------------------------------------------------

bool vk_unix_sock_parse(std::string_view line, vk_unix_sock *s)
{
	// Eight slots leave the path in the last one, so blanks inside it survive.
	std::string_view f[8];
	int n = vk_split_fields(line, f, 8);
	*s = vk_unix_sock{};
	if (n < 6 || f[0].empty() || f[0].back() != ':')
		return false;
	uint64_t v[5];
	for (int i = 0; i < 5; i++)
		if (!vk_field_hex(f[1 + i], &v[i]))
			return false;
	s->refcnt = (unsigned long)v[0];
	s->protocol = (unsigned long)v[1];
	s->flags = (unsigned long)v[2];
	s->type = unsigned(v[3]);
	s->state = unsigned(v[4]);
	uint64_t inode;
	// A decimal field here is taken as the inode. A socket without a path has no eighth field and
	// keeps an empty view.
	if (n > 6 && vk_field_dec(f[6], &inode)) {
		s->inode = (unsigned long)inode;
		s->has_inode = true;
		if (n > 7)
			s->path = f[7];
	} else if (n > 6) {
		// An older table without the inode column: the rest is the path.
		size_t start = size_t(f[6].data() - line.data());
		// Both fields are views into line, so their pointers give the span from the start of one
		// to the end of the other. For "/tmp/a b", split into "/tmp/a" and "b", this restores the
		// whole path with its blank.
		s->path = n > 7 ? line.substr(start, size_t(f[7].data() + f[7].size() - line.data()) - start)
		                : f[6];
	}
	return true;
}
