// ifconfig: shows network interfaces, or configures one from a list of
// keywords.  Display and configuration both go through interface requests
// on datagram sockets; the display adds the counters of /proc/net/dev and
// the IPv6 addresses of /proc/net/if_inet6.

#include "common/grow_array.h"
#include "common/libvk.h"
#include "net/netproc.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef SIOCGIFTXQLEN
// Shows network interfaces or applies configuration words to one of them; ifconfig_main chooses by
// the number of arguments. For configuration, configure looks each word up in the keywords table,
// which gives the kind of argument, the request and the flag change, and it adds up the failures
// for the return value. For display, display_interfaces opens the shared sockets, gathers names
// into the sorted list at if_list, fills each entry with fetch_interface and prints it. The
// sockets must be open before an entry is fetched. The display ends the process, so its list is
// never freed.
#define SIOCGIFTXQLEN 0x8942
#endif
#ifndef SIOCSIFTXQLEN
#define SIOCSIFTXQLEN 0x8943
#endif

namespace {

// ---- configuration: the keyword table --------------------------------

enum arg_kind : unsigned char { ARG_NONE, ARG_INT, ARG_ADDR, ARG_HW, ARG_ADDR_OPTIONAL };

// Flag changes of a form: bits to set, bits to clear.
struct flag_change {
	unsigned set, clear;
};

// One row drives the whole handling of a word in configure. A "-" form takes no argument and sends
// no address request; it only applies the minus flags.
struct keyword {
	char name[12];
	arg_kind arg;
	bool minus_valid;   // the "-" form means something
	bool once;          // allowed once per command (netmask)
	unsigned long request;
	char request_name[15];
	flag_change plain;  // after the request (address forms) or alone
	flag_change minus;
};

constexpr unsigned F_UP = IFF_UP, F_RUNNING = IFF_RUNNING;

// Rows are matched by exact name. "arp" and "trailers" work on negative flags, so their plain form
// clears a bit and their "-" form sets it. "add" sends the same request as a bare address but has
// no flag change, so it does not bring the interface up.
const keyword keywords[] = {
	{"metric", ARG_INT, false, false, SIOCSIFMETRIC, "SIOCSIFMETRIC", {}, {}},
	{"mtu", ARG_INT, false, false, SIOCSIFMTU, "SIOCSIFMTU", {}, {}},
	{"txqueuelen", ARG_INT, false, false, SIOCSIFTXQLEN, "SIOCSIFTXQLEN", {}, {}},
	{"dstaddr", ARG_ADDR, false, false, SIOCSIFDSTADDR, "SIOCSIFDSTADDR", {}, {}},
	{"netmask", ARG_ADDR, false, true, SIOCSIFNETMASK, "SIOCSIFNETMASK", {}, {}},
	{"broadcast", ARG_ADDR, true, false, SIOCSIFBRDADDR, "SIOCSIFBRDADDR", {IFF_BROADCAST, 0},
	 {0, IFF_BROADCAST}},
	{"hw", ARG_HW, false, false, SIOCSIFHWADDR, "SIOCSIFHWADDR", {}, {}},
	{"pointopoint", ARG_ADDR, true, false, SIOCSIFDSTADDR, "SIOCSIFDSTADDR",
	 {IFF_POINTOPOINT, 0}, {0, IFF_POINTOPOINT}},
	{"add", ARG_ADDR_OPTIONAL, false, false, SIOCSIFADDR, "SIOCSIFADDR", {}, {}},
	{"del", ARG_ADDR_OPTIONAL, false, false, SIOCDIFADDR, "SIOCDIFADDR", {}, {}},
	{"arp", ARG_NONE, true, false, 0, "", {0, IFF_NOARP}, {IFF_NOARP, 0}},
	{"trailers", ARG_NONE, true, false, 0, "", {0, IFF_NOTRAILERS}, {IFF_NOTRAILERS, 0}},
	{"promisc", ARG_NONE, true, false, 0, "", {IFF_PROMISC, 0}, {0, IFF_PROMISC}},
	{"multicast", ARG_NONE, true, false, 0, "", {IFF_MULTICAST, 0}, {0, IFF_MULTICAST}},
	{"allmulti", ARG_NONE, true, false, 0, "", {IFF_ALLMULTI, 0}, {0, IFF_ALLMULTI}},
	{"dynamic", ARG_NONE, true, false, 0, "", {IFF_DYNAMIC, 0}, {0, IFF_DYNAMIC}},
	{"up", ARG_NONE, false, false, 0, "", {F_UP | F_RUNNING, 0}, {}},
	{"down", ARG_NONE, false, false, 0, "", {0, F_UP}, {}},
};

// Any other word: the interface address.
const keyword address_keyword = {"", ARG_ADDR, false, false, SIOCSIFADDR, "SIOCSIFADDR",
                                 {F_UP | F_RUNNING, 0}, {}};

// The kernel's record for IPv6 address requests.
struct in6_ifreq_rec {
	// The kernel reads this record as raw memory, so the order and sizes of the fields must stay
	// as they are.
	struct in6_addr addr;
	uint32_t prefixlen;
	int ifindex;
};

void print_perror(const char *what)
{
	// Text still buffered for stdout goes out first, so the error appears after the output that
	// preceded it.
	fflush(stdout);
	perror(what);
}

int change_flags(int sock, const char *ifname, flag_change change)
{
	// An empty change costs no request, which lets callers pass a row's flags without looking at
	// them.
	if (!change.set && !change.clear)
		return 0;
	struct ifreq ifr = {};
	safe_strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
	if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
		print_perror("SIOCGIFFLAGS");
		return 1;
	}
	// The request replaces the whole flag word, so the current value is read first and only the
	// named bits change. A bit in both sets ends up cleared. For "down", 0x1043 becomes 0x1042.
	ifr.ifr_flags = short((unsigned(ifr.ifr_flags) | change.set) & ~change.clear);
	if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
		print_perror("SIOCSIFFLAGS");
		return 1;
	}
	return 0;
}

// Up to six bytes of one or two hexadecimal digits, separated by ':'.
bool parse_hw_ether(const char *text, unsigned char mac[6])
{
	// Bytes not given stay zero: "1:2" is accepted as 01:02:00:00:00:00.
	memset(mac, 0, 6);
	const char *p = text;
	for (int i = 0; i < 6; i++) {
		// This refuses an empty text and also a ':' with nothing after it.
		if (!isxdigit((unsigned char)p[0]))
			return false;
		int len = isxdigit((unsigned char)p[1]) ? 2 : 1;
		char byte[3] = {p[0], len == 2 ? p[1] : '\0', '\0'};
		mac[i] = (unsigned char)strtoul(byte, nullptr, 16);
		p += len;
		if (*p == '\0')
			return true;
		// A third digit in a byte ("123") or anything after the sixth byte ends here.
		if (*p != ':' || i == 5)
			return false;
		p++;
	}
	return false;
}

bool parse_int(const char *text, int *out)
{
	// strtoul would skip leading blanks and turn "-1" into a huge value, so both are refused
	// beforehand.
	if (!*text || isspace((unsigned char)*text) || *text == '-')
		return false;
	errno = 0;
	char *end;
	// Base 0 takes C notation: "0x10" is 16 and "010" is 8. An empty text was refused above, so
	// *end is the only check needed for trailing characters.
	unsigned long v = strtoul(text, &end, 0);
	if (errno || *end || v > INT_MAX)
		return false;
	*out = int(v);
	return true;
}

struct config_state {
	int sock;
	const char *ifname;
	// These last for the whole command: "broadcast +" needs an address and a netmask from earlier
	// words, and mask_given catches a second netmask.
	bool have_addr, have_mask, mask_given;
	struct in_addr addr, mask;
};

// The IPv6 way of an address keyword.
int set_inet6(const keyword &kw, const char *ifname, const struct in6_addr &addr, unsigned plen)
{
	vk_fd sock6(socket(AF_INET6, SOCK_DGRAM, 0));
	if (!sock6.valid())
		vk_perror_msg_and_die("socket6");
	struct ifreq ifr = {};
	safe_strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
	// The IPv6 requests name the interface by index, so the name is resolved first.
	if (ioctl(sock6.get(), SIOCGIFINDEX, &ifr) < 0) {
		print_perror("SIOGIFINDEX");
		return 1;
	}
	in6_ifreq_rec rec = {};
	rec.addr = addr;
	rec.prefixlen = plen;
	rec.ifindex = ifr.ifr_ifindex;
	if (ioctl(sock6.get(), kw.request, &rec) < 0) {
		print_perror(kw.request_name);
		return 1;
	}
	return 0;
}

// One keyword with an address argument.  Returns the failures (0 or 1).
int config_address(config_state &st, const keyword &kw, const char *text, struct ifreq &ifr,
                   bool *ipv6)
{
	size_t len = strlen(text);
	if (len > 127)
		return 1;
	// The text is copied because the prefix length is cut off in place; 127 characters and the
	// terminator just fill the buffer.
	char host[128];
	memcpy(host, text, len + 1);
	unsigned plen = 128;
	if (char *slash = strchr(host, '/')) {
		char *end;
		errno = 0;
		unsigned long v = strtoul(slash + 1, &end, 10);
		// The digit test refuses a sign or a blank, which strtoul would accept. A bare "/" and
		// anything above 128 fail as well.
		if (slash[1] == '\0' || !isdigit((unsigned char)slash[1]) || *end || errno || v > 128)
			return 1;
		plen = unsigned(v);
		*slash = '\0';
	}

	struct in_addr a = {};
	struct in6_addr a6;
	// The literal forms are tried from the most specific to the loosest, and the name lookup comes
	// last because it may have to ask a server. A "+" without both address and mask falls through
	// to that lookup.
	if (strcmp(host, "default") == 0) {
		a.s_addr = INADDR_ANY;
	} else if (kw.request == SIOCSIFBRDADDR && strcmp(host, "+") == 0 && st.have_addr &&
	           st.have_mask) {
		a.s_addr = st.addr.s_addr | ~st.mask.s_addr;
	} else if (inet_pton(AF_INET6, host, &a6) == 1) {
		*ipv6 = true;
		// An IPv6 address is finished here. *ipv6 tells configure to leave the flags alone, and st
		// keeps only IPv4 values.
		return set_inet6(kw, st.ifname, a6, plen);
	} else if (!inet_aton(host, &a)) {
		struct hostent *h = gethostbyname(host);
		if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
			vk_error_msg("%s: Unknown host", host);
			return 1;
		}
		memcpy(&a, h->h_addr_list[0], sizeof a);
	}
	// The values are noted before the request is sent, so a later "broadcast +" uses them even if
	// the kernel refuses this one.
	if (kw.request == SIOCSIFADDR) {
		st.addr = a;
		st.have_addr = true;
	} else if (kw.request == SIOCSIFNETMASK) {
		st.mask = a;
		st.have_mask = true;
	}
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr = a;
	memcpy(&ifr.ifr_addr, &sin, sizeof sin);
	if (ioctl(st.sock, kw.request, &ifr) < 0) {
		print_perror(kw.request_name);
		return 1;
	}
	return 0;
}

// True for a name such as "eth0:1-", which has a colon and ends in a dash. The length test keeps
// an empty name from being indexed at -1.
bool is_alias_without_up(const char *ifname)
{
	size_t n = strlen(ifname);
	return strchr(ifname, ':') && n && ifname[n - 1] == '-';
}

// Applies the words from left to right and returns how many failed. A failed request does not stop
// the ones after it, so the interface may end up partly configured.
int configure(int argc, char **argv)
{
	config_state st = {};
	st.ifname = argv[1];
	// Cut to the request's 16 bytes, a longer name would name (and change)
	// another interface.
	if (strlen(st.ifname) >= IFNAMSIZ)
		vk_error_msg_and_die("%s: %s", st.ifname, strerror(ENODEV));
	vk_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
	if (!sock.valid())
		vk_perror_msg_and_die("socket");
	st.sock = sock.get();
	int failures = 0;

	for (int i = 2; i < argc; i++) {
		const char *word = argv[i];
		bool minus = word[0] == '-';
		// The dash is dropped only for the table lookup; word keeps the full text.
		const char *key = minus ? word + 1 : word;
		const keyword *kw = nullptr;
		for (const keyword &k : keywords)
			if (strcmp(k.name, key) == 0) {
				kw = &k;
				break;
			}
		if (!kw) {
			kw = &address_keyword;
			minus = false;
			i--;  // the word itself is the argument
		}
		if (minus && !kw->minus_valid) {
			// Without skipping its argument, "-mtu 1500" would go on to treat 1500 as an interface
			// address.
			failures++;
			// The argument of a refused form goes with it.
			if (kw->arg != ARG_NONE && kw->arg != ARG_ADDR_OPTIONAL && i + 1 < argc)
				i++;
			continue;
		}
		// Forms that only change flags end here and leave the next word untouched, so "-broadcast"
		// takes no address.
		if (kw->arg == ARG_NONE || minus) {
			failures += change_flags(st.sock, st.ifname, minus ? kw->minus : kw->plain);
			continue;
		}
		if (kw->once) {
			if (st.mask_given)
				vk_show_usage();
			st.mask_given = true;
		}
		if (i + 1 >= argc) {
			if (kw->arg == ARG_ADDR_OPTIONAL)
				continue;  // only the (empty) flag step
			vk_show_usage();
		}
		const char *arg = argv[++i];
		// A fresh request for each word keeps values of an earlier one out of the shared union.
		struct ifreq ifr = {};
		safe_strncpy(ifr.ifr_name, st.ifname, IFNAMSIZ);
		int failed = 0;
		switch (kw->arg) {
		case ARG_INT: {
			int v;
			if (!parse_int(arg, &v))
				vk_show_usage();
			// All three values share the argument check but live in differently named members of
			// the request.
			if (kw->request == SIOCSIFMTU)
				ifr.ifr_mtu = v;
			else if (kw->request == SIOCSIFMETRIC)
				ifr.ifr_metric = v;
			else
				ifr.ifr_qlen = v;
			if (ioctl(st.sock, kw->request, &ifr) < 0) {
				print_perror(kw->request_name);
				failed = 1;
			}
			break;
		}
		case ARG_HW: {
			// "hw" takes two words, the class and then the address, and "ether" is the only class
			// accepted.
			if (strcmp(arg, "ether") != 0 || i + 1 >= argc)
				vk_show_usage();
			const char *mac_text = argv[++i];
			unsigned char mac[6];
			if (!parse_hw_ether(mac_text, mac)) {
				vk_error_msg("invalid hw-addr %s", mac_text);
				failed = 1;
				break;
			}
			ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
			memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
			if (ioctl(st.sock, SIOCSIFHWADDR, &ifr) < 0) {
				print_perror("SIOCSIFHWADDR");
				failed = 1;
			}
			break;
		}
		default: {
			bool ipv6 = false;
			// The request goes first and the flags follow only if it succeeded, so an interface is
			// not brought up with an address the kernel refused.
			failed = config_address(st, *kw, arg, ifr, &ipv6);
			// Flags follow an IPv4 address, but not an alias's named "...-".
			if (!failed && !ipv6 &&
			    (kw != &address_keyword || !is_alias_without_up(st.ifname)))
				failed = change_flags(st.sock, st.ifname, kw->plain);
			break;
		}
		}
		failures += failed;
	}
	return failures;
}

// ---- display -------------------------------------------------------------

struct hw_type {
	char name[7], title[21];
	int type;
	int addr_len;  // 0: no address printed
};

const hw_type hw_types[] = {
	{"loop", "Local Loopback", ARPHRD_LOOPBACK, 0},
	{"ether", "Ethernet", ARPHRD_ETHER, 6},
	{"ppp", "Point-Point Protocol", ARPHRD_PPP, 0},
};
// The fallback for a type not in the table. Its own type of -1 cannot match, since the kernel's
// value is stored from an unsigned field.
const hw_type hw_unspec = {"unspec", "UNSPEC", -1, 16};

const char port_names[][10] = {"unknown", "10base2", "10baseT", "AUI",
                               "100baseT", "100baseTX", "100baseFX"};

// A node of the sorted, doubly linked list. It starts zeroed, so stats_valid stays false until
// /proc/net/dev supplies counters.
struct interface {
	interface *prev, *next;
	char name[IFNAMSIZ];
	int type;
	short flags;
	int metric, mtu, tx_queue_len;
	struct ifmap map;
	struct sockaddr addr, dstaddr, broadaddr, netmask;
	bool has_ip;
	unsigned char hwaddr[32];
	vk_netdev_stats stats;
	bool stats_valid;
};

// Head and tail of the list; both are null while it is empty, and add_interface keeps them in
// step.
interface *if_list, *if_last;
int sock_inet = -1, sock_inet6 = -1;

// Digit runs compare by value: eth2 before eth10.
int nstrcmp(const char *a, const char *b)
{
	while (*a && *b) {
		if (isdigit((unsigned char)*a) && isdigit((unsigned char)*b)) {
			// Leading zeros are skipped down to the last digit, so the lengths of the two runs can
			// be compared by size.
			while (*a == '0' && isdigit((unsigned char)a[1]))
				a++;
			while (*b == '0' && isdigit((unsigned char)b[1]))
				b++;
			size_t la = 0, lb = 0;
			while (isdigit((unsigned char)a[la]))
				la++;
			while (isdigit((unsigned char)b[lb]))
				lb++;
			// With zeros gone, the longer run is the larger number: "2" against "10" is 1 digit
			// against 2, so eth2 comes first. Runs of equal length compare as text, which no
			// number of digits can overflow.
			if (la != lb)
				return la < lb ? -1 : 1;
			int c = strncmp(a, b, la);
			if (c)
				return c;
			a += la;
			b += lb;
			continue;
		}
		if (*a != *b)
			return (unsigned char)*a - (unsigned char)*b;
		a++;
		b++;
	}
	// At least one text has ended here, and the shorter one sorts first: eth0 before eth0:1.
	return (unsigned char)*a - (unsigned char)*b;
}

// Finds the interface, adding it in name order when it is new.  The list
// is filled in mostly sorted order, so the walk starts from the end.
interface *add_interface(const char *name)
{
	// The walk stops at the last node that sorts before the name. Null after the loop means the
	// new node becomes the head.
	interface *after = if_last;
	while (after) {
		int c = nstrcmp(after->name, name);
		if (c == 0)
			return after;
		if (c < 0)
			break;
		after = after->prev;
	}
	interface *ife = static_cast<interface *>(xcalloc(1, sizeof *ife));
	safe_strncpy(ife->name, name, IFNAMSIZ);
	ife->prev = after;
	ife->next = after ? after->next : if_list;
	// A node without a successor is the new tail, and below, one without a predecessor is the new
	// head. On an empty list both apply.
	if (ife->next)
		ife->next->prev = ife;
	else
		if_last = ife;
	if (after)
		after->next = ife;
	else
		if_list = ife;
	return ife;
}

int read_if_conf()
{
	int sock = sock_inet;
	if (sock < 0) {
		vk_perror_msg("warning: no inet socket available");
		sock = sock_inet6;
	}
	struct ifconf ifc = {};
	int entries = 30;
	for (;;) {
		ifc.ifc_len = int(sizeof(struct ifreq)) * entries;
		// The first call has a null buffer, which makes this a plain allocation; later turns
		// enlarge it.
		ifc.ifc_buf = static_cast<char *>(xrealloc(ifc.ifc_buf, size_t(ifc.ifc_len)));
		if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
			print_perror("SIOCGIFCONF");
			free(ifc.ifc_buf);
			return -1;
		}
		// The kernel fills only what fits, so a completely full buffer may have cut the list. 30
		// entries returned for 30 asked leads to another try with 40.
		if (ifc.ifc_len != int(sizeof(struct ifreq)) * entries)
			break;
		entries += 10;
	}
	struct ifreq *ifr = ifc.ifc_req;
	for (int n = 0; n < ifc.ifc_len; n += int(sizeof(struct ifreq)), ifr++) {
		char name[IFNAMSIZ + 1];
		// A name may fill all 16 bytes without a terminator, so it is copied into a buffer one
		// byte longer.
		memcpy(name, ifr->ifr_name, IFNAMSIZ);
		name[IFNAMSIZ] = '\0';
		add_interface(name);
	}
	free(ifc.ifc_buf);
	return 0;
}

// Reads /proc/net/dev (up to `target` when given).  -1 when it cannot be
// opened (the caller falls back to the kernel's list).
int read_proc_net_dev(const char *target)
{
	FILE *fh = fopen("/proc/net/dev", "r");
	if (!fh) {
		vk_perror_msg("Warning: cannot open %s. Limited output.", "/proc/net/dev");
		return -1;
	}
	char line[1024];
	vk_netdev_format fmt;
	// The file opens with two heading lines. The second one is still in line afterwards and
	// decides the column layout.
	if (!fgets(line, sizeof line, fh) || !fgets(line, sizeof line, fh)) {
		fclose(fh);
		return 0;
	}
	vk_netdev_format_of(line, &fmt);
	while (fgets(line, sizeof line, fh)) {
		char name[16];
		vk_netdev_stats stats;
		if (!vk_netdev_parse(line, fmt, name, &stats))
			continue;
		interface *ife = add_interface(name);
		ife->stats = stats;
		ife->stats_valid = true;
		// Stopping at the target saves parsing the rest; entries read before it stay in the list.
		if (target && strcmp(target, name) == 0)
			break;
	}
	fclose(fh);
	return 0;
}

int fetch_interface(interface *ife)
{
	// The general device requests work on a socket of either family, so one that opened is enough.
	int sock = sock_inet6 >= 0 ? sock_inet6 : sock_inet;
	struct ifreq ifr = {};
	safe_strncpy(ifr.ifr_name, ife->name, IFNAMSIZ);
	// Only this request decides whether the interface exists. Those after it are optional, and a
	// failure leaves a default. One ifr serves them all, because the answers go into its union and
	// leave the name in place.
	if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
		vk_error_msg("%s: error fetching interface information: %s\n", ife->name,
		             errno == ENODEV ? "Device not found" : strerror(errno));
		return -1;
	}
	ife->flags = ifr.ifr_flags;

	memset(ife->hwaddr, 0, sizeof ife->hwaddr);
	ife->type = 0;
	if (ioctl(sock, SIOCGIFHWADDR, &ifr) >= 0) {
		memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, sizeof ifr.ifr_hwaddr.sa_data);
		ife->type = ifr.ifr_hwaddr.sa_family;
	}
	ife->metric = ioctl(sock, SIOCGIFMETRIC, &ifr) < 0 ? 0 : ifr.ifr_metric;
	ife->mtu = ioctl(sock, SIOCGIFMTU, &ifr) < 0 ? 0 : ifr.ifr_mtu;
	memset(&ife->map, 0, sizeof ife->map);
	if (ioctl(sock, SIOCGIFMAP, &ifr) >= 0)
		ife->map = ifr.ifr_map;
	// Zero is a real queue length, so -1 marks an unknown one and print_interface leaves it out.
	ife->tx_queue_len = ioctl(sock, SIOCGIFTXQLEN, &ifr) < 0 ? -1 : ifr.ifr_qlen;

	ife->has_ip = false;
	memset(&ife->addr, 0, sizeof ife->addr);
	memset(&ife->dstaddr, 0, sizeof ife->dstaddr);
	memset(&ife->broadaddr, 0, sizeof ife->broadaddr);
	memset(&ife->netmask, 0, sizeof ife->netmask);
	// The IPv4 addresses need the IPv4 socket. Without an own address the other three are not
	// asked for, and has_ip keeps the whole line from being printed.
	if (sock_inet >= 0) {
		ifr.ifr_addr.sa_family = AF_INET;
		if (ioctl(sock_inet, SIOCGIFADDR, &ifr) == 0) {
			ife->has_ip = true;
			ife->addr = ifr.ifr_addr;
			if (ioctl(sock_inet, SIOCGIFDSTADDR, &ifr) >= 0)
				ife->dstaddr = ifr.ifr_dstaddr;
			if (ioctl(sock_inet, SIOCGIFBRDADDR, &ifr) >= 0)
				ife->broadaddr = ifr.ifr_broadaddr;
			if (ioctl(sock_inet, SIOCGIFNETMASK, &ifr) >= 0)
				ife->netmask = ifr.ifr_netmask;
		}
	}
	return 0;
}

// Text of an address of the display's families.
const char *address_text(const struct sockaddr *sa)
{
	// Each call overwrites this buffer, so two results cannot go into one printf; print_interface
	// prints every address in a call of its own.
	static char buf[128];
	// Family 0 is what fetch_interface leaves when an address request fails.
	if (sa->sa_family == 0 || sa->sa_family == 0xFFFF)
		return "[NONE SET]";
	if (sa->sa_family == AF_INET) {
		struct sockaddr_in sin;
		memcpy(&sin, sa, sizeof sin);
		if (INET_rresolve(buf, sizeof buf, &sin, 0x0FFF, 0xffffffff) != 0)
			return "[UNKNOWN]";
		return buf;
	}
	// Any other family: the raw bytes.
	const unsigned char *p = reinterpret_cast<const unsigned char *>(sa->sa_data);
	char *q = buf;
	for (int i = 0; i < 14; i++)
		q += snprintf(q, 4, "%02X-", p[i]);
	// Two zero bytes bring the 14 of sa_data up to 16 groups. Each group takes three characters,
	// and the last dash then becomes the terminator.
	for (int i = 0; i < 2; i++)
		q += snprintf(q, 4, "%02X-", 0);
	q[-1] = '\0';
	return buf;
}

const hw_type *find_hw_type(int type)
{
	for (const hw_type &h : hw_types)
		if (h.type == type)
			return &h;
	return &hw_unspec;
}

const char *hw_text(const hw_type *hw, const unsigned char *a)
{
	static char buf[64];
	if (hw->addr_len == 6) {
		snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
		         a[5]);
		return buf;
	}
	// fetch_interface copies 14 bytes into the zeroed hwaddr, so the last two groups read 00.
	char *q = buf;
	for (int i = 0; i < 16; i++)
		q += snprintf(q, 4, "%02X-", a[i]);
	q[-1] = '\0';
	return buf;
}

// The IPv6 addresses, read once for all interfaces.
const grow_array<vk_if_inet6> &inet6_table()
{
	static grow_array<vk_if_inet6> table;
	static bool read;
	if (read)
		return table;
	// Set before the file is opened, so a missing file gives an empty table and is not tried again
	// for each interface.
	read = true;
	FILE *f = fopen("/proc/net/if_inet6", "r");
	if (!f)
		return table;
	char line[256];
	while (fgets(line, sizeof line, f)) {
		vk_if_inet6 e;
		if (vk_if_inet6_parse(line, &e))
			table.add(e);
	}
	fclose(f);
	return table;
}

const char *scope_name(unsigned scope)
{
	// Only the high four bits of the low byte select the name; the others are ignored.
	switch (scope & 0xF0) {
	case 0: return "Global";
	case 0x10: return "Host";
	case 0x20: return "Link";
	case 0x40: return "Site";
	case 0x80: return "Compat";
	default: return "Unknown";
	}
}

const char *const ife_print_indent = "                ";

// The counters, a dozen to an interface, are written without printf:
// formatting them was most of ifconfig -a's own work.
void put_number(unsigned long long value)
{
	// The digits are written from the end backwards; the largest 64-bit value needs 20. The do
	// loop makes zero come out as "0".
	char digits[24];
	char *end = digits + sizeof digits;
	char *p = end;
	do
		*--p = char('0' + value % 10);
	while (value /= 10);
	fwrite(p, 1, size_t(end - p), stdout);
}

void put_counter(const char *label, unsigned long long value)
{
	fputs(label, stdout);
	put_number(value);
}

void print_bytes(unsigned long long total, const char *suffix)
{
	unsigned long long value = total;
	unsigned tenth = 0;
	static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
	int u = 0;
	while (u < 4 && value >= 1024) {
		// The tenth comes from the remainder of the last division and is cut, not rounded: 1536
		// leaves 512, 512 * 10 / 1024 is 5, and the text is "1.5 KiB". Units stop at Ti, so larger
		// totals just show a bigger number.
		tenth = unsigned(((value % 1024) * 10) / 1024);
		value /= 1024;
		u++;
	}
	// "X bytes:%llu (%llu.%u %sB)%s"
	put_counter("X bytes:", total);
	put_counter(" (", value);
	putchar('.');
	put_number(tenth);
	putchar(' ');
	fputs(units[u], stdout);
	putchar('B');
	putchar(')');
	fputs(suffix, stdout);
}

void print_interface(interface *ife)
{
	const hw_type *hw = find_hw_type(ife->type);
	printf("%-15.15s Link encap:%s  ", ife->name, hw->title);
	if (hw->addr_len)
		printf("HWaddr %s  ", hw_text(hw, ife->hwaddr));
	if (ife->flags & IFF_PORTSEL) {
		unsigned port = ife->map.port;
		// The port number comes from the driver, so it is checked against the seven names before
		// it is used as an index.
		printf("Media:%s", port < 7 ? port_names[port] : "unknown");
		if (ife->flags & IFF_AUTOMEDIA)
			printf("(auto)");
	}
	putchar('\n');

	if (ife->has_ip) {
		printf("%sinet addr:%s ", ife_print_indent, address_text(&ife->addr));
		if (ife->flags & IFF_POINTOPOINT)
			printf(" P-t-P:%s ", address_text(&ife->dstaddr));
		if (ife->flags & IFF_BROADCAST)
			printf(" Bcast:%s ", address_text(&ife->broadaddr));
		printf(" Mask:%s\n", address_text(&ife->netmask));
	}

	if (sock_inet6 >= 0) {
		const grow_array<vk_if_inet6> &table = inet6_table();
		for (size_t i = 0; i < table.count; i++) {
			const vk_if_inet6 &e = table[i];
			// The table holds the addresses of all interfaces, so the ones for this entry are
			// picked by name.
			if (strcmp(e.name, ife->name) != 0)
				continue;
			struct sockaddr_in6 sin6 = {};
			sin6.sin6_family = AF_INET6;
			memcpy(&sin6.sin6_addr, e.addr, 16);
			char text[128];
			if (INET6_rresolve(text, sizeof text, &sin6, 0x0FFF) != 0)
				strcpy(text, "[UNKNOWN]");
			printf("          inet6 addr: %s/%d Scope:%s\n", text, int(e.prefix_len),
			       scope_name(e.scope));
		}
	}

	static const struct {
		short bit;
		char name[12];
	} flag_names[] = {
		{IFF_UP, "UP"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
		{IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"},
		{IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
		{IFF_PROMISC, "PROMISC"}, {IFF_ALLMULTI, "ALLMULTI"}, {IFF_SLAVE, "SLAVE"},
		{IFF_MASTER, "MASTER"}, {IFF_MULTICAST, "MULTICAST"},
	};
	fputs(ife_print_indent, stdout);
	if (!ife->flags)
		fputs("[NO FLAGS] ", stdout);
	for (const auto &f : flag_names)
		if (ife->flags & f.bit) {
			fputs(f.name, stdout);
			putchar(' ');
		}
	// A metric of 0, which also stands for a failed request, is shown as 1.
	printf(" MTU:%d  Metric:%d\n", ife->mtu, ife->metric ? ife->metric : 1);

	// An entry known only from the kernel's list, such as an alias, has no counters and skips this
	// block.
	if (ife->stats_valid) {
		const vk_netdev_stats &s = ife->stats;
		bool compressed = ife->type == 257 || ife->type == 259;
		fputs(ife_print_indent, stdout);
		put_counter("RX packets:", s.rx_packets);
		put_counter(" errors:", s.rx_errors);
		put_counter(" dropped:", s.rx_dropped);
		put_counter(" overruns:", s.rx_fifo);
		put_counter(" frame:", s.rx_frame);
		putchar('\n');
		if (compressed) {
			put_counter("             compressed:", s.rx_compressed);
			putchar('\n');
		}
		fputs(ife_print_indent, stdout);
		put_counter("TX packets:", s.tx_packets);
		put_counter(" errors:", s.tx_errors);
		put_counter(" dropped:", s.tx_dropped);
		put_counter(" overruns:", s.tx_fifo);
		put_counter(" carrier:", s.tx_carrier);
		putchar('\n');
		fputs(ife_print_indent, stdout);
		put_counter("collisions:", s.tx_colls);
		putchar(' ');
		if (compressed) {
			put_counter("compressed:", s.tx_compressed);
			putchar(' ');
		}
		if (ife->tx_queue_len != -1)
			printf("txqueuelen:%d ", ife->tx_queue_len);
		// print_bytes starts with "X bytes:", so the letter before it is printed here, and the
		// first call's suffix supplies the T for the second.
		printf("\n%sR", ife_print_indent);
		print_bytes(s.rx_bytes, "  T");
		print_bytes(s.tx_bytes, "\n");
	}

	// The outer test repeats the inner ones, so an indented line appears only when it has
	// something to show.
	if (ife->map.irq || ife->map.mem_start || ife->map.dma || ife->map.base_addr >= 0x100) {
		fputs(ife_print_indent, stdout);
		if (ife->map.irq)
			printf("Interrupt:%d ", ife->map.irq);
		if (ife->map.base_addr >= 0x100)
			printf("Base address:0x%lx ", (unsigned long)ife->map.base_addr);
		if (ife->map.mem_start)
			printf("Memory:%lx-%lx ", ife->map.mem_start, ife->map.mem_end);
		if (ife->map.dma)
			printf("DMA chan:%x ", ife->map.dma);
		putchar('\n');
	}
	putchar('\n');
}

bool interface_opt_a;

[[noreturn]] void display_interfaces(const char *name)
{
	sock_inet = socket(AF_INET, SOCK_DGRAM, 0);
	sock_inet6 = socket(AF_INET6, SOCK_DGRAM, 0);
	// One family is enough to go on; the helpers choose whichever socket is open.
	if (sock_inet < 0 && sock_inet6 < 0) {
		vk_error_msg("No usable address families found.");
		vk_perror_msg_and_die("socket");
	}

	int status = 0;
	if (name) {
		// The result is ignored on purpose: without the file the interface is still fetched and
		// shown, only without counters.
		read_proc_net_dev(name);
		interface *ife = add_interface(name);
		status = fetch_interface(ife) < 0;
		if (!status)
			print_interface(ife);
		vk_fflush_stdout_and_exit(status);
	}

	// Aliases with an address are only in the kernel's list.
	read_proc_net_dev(nullptr);
	// This runs even if /proc/net/dev could not be read, and is then the only source of names.
	// Names already listed are found again and not added twice.
	if (read_if_conf() < 0)
		vk_fflush_stdout_and_exit(1);
	for (interface *ife = if_list; ife; ife = ife->next) {
		// The first interface that cannot be fetched ends the listing with status 1; those printed
		// before it still appear.
		if (fetch_interface(ife) < 0) {
			status = 1;
			break;
		}
		if ((ife->flags & IFF_UP) || interface_opt_a)
			print_interface(ife);
	}
	vk_fflush_stdout_and_exit(status);
}

}  // namespace

int ifconfig_main(int argc, char **argv)
{
	// Shifting argv puts the interface name, if there is one, back in argv[1]: "-a eth0" leaves an
	// argc of 2 and shows eth0.
	if (argc > 1 && strcmp(argv[1], "-a") == 0) {
		interface_opt_a = true;
		argc--;
		argv++;
	}
	if (argc <= 2) {
		vk_stdout_block_buffered();
		// This call does not return, so configure runs only with a name and at least one further
		// word.
		display_interfaces(argc == 2 ? argv[1] : nullptr);
	}
	return configure(argc, argv);
}
