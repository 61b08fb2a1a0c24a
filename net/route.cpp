// route: shows the kernel's IPv4 or IPv6 routing table, or adds or deletes
// one route through the routing socket requests.

#include "common/libvk.h"
#include "net/netproc.h"
#include "net/routes.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Codes of the keyword tables; bit 0x10 marks a keyword that takes a value.
enum : int {
	// Values from 0x10 to 0x16 carry the bit and the bare flags from 0x20 do not; 0 stays free to
	// mean no match.
	KW_TAKES_ARG = 0x10,
	KW_METRIC = 0x10, KW_NETMASK = 0x11, KW_GATEWAY = 0x12, KW_MSS = 0x13,
	KW_WINDOW = 0x14, KW_IRTT = 0x15, KW_DEVICE = 0x16,
	KW_REJECT = 0x20, KW_MOD = 0x21, KW_DYN = 0x22, KW_REINSTATE = 0x23,
};

struct route_keyword {
	char name[10];
	int code;
};

const route_keyword action_table[] = {{"add", 1}, {"del", 2}, {"delete", 2}, {"", 0}};
// These spellings come from rewrite_kind_words, which puts them in place of "-net" and "-host".
const route_keyword kind_table[] = {{"#net", 1}, {"#host", 2}, {"", 0}};
const route_keyword option_table[] = {
	{"metric", KW_METRIC}, {"netmask", KW_NETMASK}, {"gw", KW_GATEWAY},
	{"gateway", KW_GATEWAY}, {"mss", KW_MSS}, {"window", KW_WINDOW},
	{"irtt", KW_IRTT}, {"dev", KW_DEVICE}, {"device", KW_DEVICE},
	{"reject", KW_REJECT}, {"mod", KW_MOD}, {"dyn", KW_DYN},
	{"reinstate", KW_REINSTATE}, {"", 0},
};

// Matches *args against the table; on a match moves past it (and past its
// value, stored in *value, for keywords that take one).  0: no match.
int find_keyword(const route_keyword *table, char ***args, const char **value)
{
	// Works on a copy, so the caller's position stays put when nothing matches; callers then read
	// the same word another way.
	char **p = *args;
	if (!*p)
		return 0;
	for (const route_keyword *k = table; k->name[0]; k++) {
		if (strcmp(k->name, *p) != 0)
			continue;
		p++;
		if (k->code & KW_TAKES_ARG) {
			if (!*p)
				vk_show_usage();
			*value = *p++;
		}
		*args = p;
		return k->code;
	}
	return 0;
}

struct sockaddr_in *as_in(struct sockaddr *sa) { return reinterpret_cast<sockaddr_in *>(sa); }

// The route's interface, named once: by "dev NAME" or by a bare last word.
void take_device(char ***args, int code, const char *value, const char **device)
{
	// Only a word find_keyword did not know gets here without KW_DEVICE. It must be the last one,
	// and stepping past it ends the caller's loop.
	if (code != KW_DEVICE) {
		if ((*args)[1])
			vk_show_usage();
		value = *(*args)++;
	}
	if (*device)
		vk_show_usage();
	*device = value;
}

// The kernel reads 15 characters of an interface name: a longer one would
// name another interface.  It names none, as the kernel would say of an
// unknown one.
void refuse_long_device(const char *device, const char *request)
{
	if (device && strlen(device) >= IFNAMSIZ) {
		errno = ENODEV;
		vk_perror_msg_and_die("%s", request);
	}
}

vk_fd route_socket(int family)
{
	vk_fd sock(socket(family, SOCK_DGRAM, 0));
	if (!sock.valid())
		vk_perror_msg_and_die("socket");
	return sock;
}

// Hands the route record to the kernel and ends.
[[noreturn]] void request_route(const vk_fd &sock, int action, void *rt)
{
	// Action 1 adds; the other code the action table yields, 2, deletes.
	if (ioctl(sock.get(), action == 1 ? SIOCADDRT : SIOCDELRT, rt) < 0)
		vk_perror_msg_and_die("SIOC[ADD|DEL]RT");
	vk_exit(0);
}

[[noreturn]] void set_route(char **args, int action)
{
	struct rtentry rt = {};
	const char *dummy = nullptr;
	int kind = find_keyword(kind_table, &args, &dummy);
	if (!*args)
		vk_show_usage();
	const char *target = *args++;
	struct sockaddr_in *dest = as_in(&rt.rt_dst);
	int res = INET_resolve(target, dest, kind == 2);
	if (res < 0)
		vk_error_msg_and_die("resolving %s", target);
	// An explicit kind word overrides the resolver; without one, result 1 means a network.
	bool is_net = kind ? kind == 1 : res == 1;
	rt.rt_flags = RTF_UP | (is_net ? 0 : RTF_HOST);
	// The families are set even when no netmask or gateway follows; their addresses then stay
	// zero.
	as_in(&rt.rt_genmask)->sin_family = AF_INET;
	as_in(&rt.rt_gateway)->sin_family = AF_INET;

	const char *netmask_text = nullptr, *device = nullptr;
	bool have_gateway = false;
	while (*args) {
		const char *value = nullptr;
		int code = find_keyword(option_table, &args, &value);
		switch (code) {
		case KW_REJECT: rt.rt_flags |= RTF_REJECT; break;
		case KW_MOD: rt.rt_flags |= RTF_MODIFIED; break;
		case KW_DYN: rt.rt_flags |= RTF_DYNAMIC; break;
		case KW_REINSTATE: rt.rt_flags |= RTF_REINSTATE; break;
		// The upper bound leaves room for the added one: 32766 is stored as 32767, and 0 as 1.
		case KW_METRIC:
			// The record keeps metric + 1 in a short.
			rt.rt_metric = short(vk_xgetularg10_bnd(value, 0, SHRT_MAX - 1) + 1);
			break;
		case KW_NETMASK:
			if (netmask_text)
				vk_show_usage();
			if (INET_resolve(value, as_in(&rt.rt_genmask), 0) < 0)
				vk_error_msg_and_die("resolving %s", value);
			netmask_text = value;
			break;
		case KW_GATEWAY: {
			if (have_gateway)
				vk_show_usage();
			int r = INET_resolve(value, as_in(&rt.rt_gateway), 1);
			if (r < 0)
				vk_error_msg_and_die("resolving %s", value);
			if (r == 1)
				vk_error_msg_and_die("gateway %s is a NETWORK", value);
			rt.rt_flags |= RTF_GATEWAY;
			have_gateway = true;
			break;
		}
		case KW_MSS:
			rt.rt_flags |= RTF_MSS;
			rt.rt_mss = vk_xgetularg10_bnd(value, 64, 32768);
			break;
		case KW_WINDOW:
			rt.rt_flags |= RTF_WINDOW;
			rt.rt_window = vk_xgetularg10_bnd(value, 128, 2147483647);
			break;
		case KW_IRTT: {
			// Clock ticks per hundredth of a second: 100 ticks a second give 1 and a limit of
			// 65535; 1000 give 10 and a limit of 6553, stored as at most 65530. Fewer than 100
			// give 0, and the test below avoids dividing by it.
			unsigned long per = (unsigned long)sysconf(_SC_CLK_TCK) / 100;
			// The record keeps the time in an unsigned short.
			unsigned long limit = per ? USHRT_MAX / per : ULONG_MAX;
			rt.rt_flags |= RTF_IRTT;
			rt.rt_irtt = (unsigned short)(vk_xgetularg10_bnd(value, 0, limit) * per);
			break;
		}
		default:
			take_device(&args, code, value, &device);
			break;
		}
	}
	// A reject route without a named interface goes to loopback.
	if ((rt.rt_flags & RTF_REJECT) && !device)
		device = "lo";
	rt.rt_dev = const_cast<char *>(device);

	// Host byte order, so that the bit arithmetic below works. Zero, as when no netmask was given,
	// skips the checks.
	uint32_t mask = ntohl(as_in(&rt.rt_genmask)->sin_addr.s_addr);
	if (mask) {
		uint32_t inv = ~mask;
		if (rt.rt_flags & RTF_HOST)
			vk_error_msg_and_die("netmask %.8x and host route conflict", inv);
		if (inv & (inv + 1))
			vk_error_msg_and_die("bogus netmask %s", netmask_text);
		if (ntohl(dest->sin_addr.s_addr) & inv)
			vk_error_msg_and_die("netmask and route address conflict");
	}
	// Has to follow the checks above, which refuse a host route with a nonzero mask. Deleting
	// leaves the mask zero.
	if (action == 1 && (rt.rt_flags & RTF_HOST))
		as_in(&rt.rt_genmask)->sin_addr.s_addr = INADDR_BROADCAST;

	refuse_long_device(device, "SIOC[ADD|DEL]RT");
	request_route(route_socket(AF_INET), action, &rt);
}

[[noreturn]] void set_route6(char **args, int action)
{
	struct in6_rtmsg rt = {};
	if (!*args)
		vk_show_usage();
	char target[128];
	// A copy, because the text is cut at the slash.
	safe_strncpy(target, *args++, sizeof target);
	unsigned prefix_len = 128;
	// The zeroed record already holds the all-zero destination, so only the length has to change.
	if (strcmp(target, "default") == 0) {
		prefix_len = 0;
	} else {
		if (char *slash = strchr(target, '/')) {
			prefix_len = unsigned(vk_xgetularg10_bnd(slash + 1, 0, 128));
			*slash = '\0';
		}
		struct sockaddr_in6 sa = {};
		if (INET6_resolve(target, &sa) < 0)
			vk_error_msg_and_die("resolving %s", target);
		rt.rtmsg_dst = sa.sin6_addr;
	}
	rt.rtmsg_dst_len = (unsigned short)prefix_len;
	// A target without a slash keeps length 128 and counts as a host, as does an explicit /128.
	rt.rtmsg_flags = RTF_UP | (prefix_len == 128 ? RTF_HOST : 0);
	rt.rtmsg_metric = 1;

	const char *device = nullptr;
	bool have_gateway = false;
	while (*args) {
		const char *value = nullptr;
		int code = find_keyword(option_table, &args, &value);
		switch (code) {
		case KW_MOD: rt.rtmsg_flags |= RTF_MODIFIED; break;
		case KW_DYN: rt.rtmsg_flags |= RTF_DYNAMIC; break;
		case KW_METRIC:
			rt.rtmsg_metric = uint32_t(vk_xgetularg10_bnd(value, 0, 0xffffffffUL));
			break;
		case KW_GATEWAY: {
			if (have_gateway)
				vk_show_usage();
			struct sockaddr_in6 sa = {};
			if (INET6_resolve(value, &sa) < 0)
				vk_error_msg_and_die("resolving %s", value);
			rt.rtmsg_gateway = sa.sin6_addr;
			rt.rtmsg_flags |= RTF_GATEWAY;
			have_gateway = true;
			break;
		}
		case KW_DEVICE:
		case 0:
			take_device(&args, code, value, &device);
			break;
		// Known keywords that an IPv6 route does not take here, such as netmask or mss.
		default:
			vk_show_usage();
		}
	}

	// Comes before the copy into ifr_name, whose bound would otherwise cut the name to another
	// interface's.
	refuse_long_device(device, "SIOGIFINDEX");
	vk_fd sock = route_socket(AF_INET6);
	// Without a device the index stays 0 and no lookup is made.
	if (device) {
		struct ifreq ifr = {};
		safe_strncpy(ifr.ifr_name, device, IFNAMSIZ);
		if (ioctl(sock.get(), SIOCGIFINDEX, &ifr) < 0)
			vk_perror_msg_and_die("SIOGIFINDEX");
		rt.rtmsg_ifindex = ifr.ifr_ifindex;
	}
	request_route(sock, action, &rt);
}

void address6_text(char *buf, size_t len, const uint8_t addr[16])
{
	struct sockaddr_in6 sa = {};
	sa.sin6_family = AF_INET6;
	memcpy(&sa.sin6_addr, addr, 16);
	if (INET6_rresolve(buf, len, &sa, 0x0FFF) != 0)
		safe_strncpy(buf, "[UNKNOWN]", len);
}

void display_routes6()
{
	FILE *fp = vk_xfopen("/proc/net/ipv6_route", "r");
	printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n",
	       "Destination", "Next Hop");
	char line[512];
	while (fgets(line, sizeof line, fp)) {
		vk_route6 r;
		// A line that does not parse is skipped if it has no fields and otherwise ends the run.
		if (!vk_route6_parse(line, &r)) {
			std::string_view f[1];
			if (vk_split_fields(line, f, 1) == 0)
				continue;
			vk_error_msg_and_die("fscanf");
		}
		if (!(r.flags & RTF_UP))
			continue;
		// dest is 8 bytes longer than addr, for the slash and the prefix length.
		char flags[16], addr[INET6_ADDRSTRLEN + 8], dest[INET6_ADDRSTRLEN + 16],
			hop[INET6_ADDRSTRLEN + 8];
		route_flag_text(flags, r.flags & 0x1050006);
		address6_text(addr, sizeof addr, r.dest);
		snprintf(dest, sizeof dest, "%s/%u", addr, r.dest_plen);
		address6_text(hop, sizeof hop, r.next_hop);
		printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", dest, hop, flags, int(r.metric),
		       int(r.refcnt), int(r.use), r.iface);
	}
	// fgets returns null both at the end and on an error; this tells them apart.
	if (ferror(fp))
		vk_error_msg_and_die("fscanf");
	fclose(fp);
}

// "-net" and "-host" are words of the route, not options.
void rewrite_kind_words(int argc, char **argv)
{
	// Static, since argv keeps pointing at them after the return.
	static char net[] = "#net", host[] = "#host";
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-net") == 0)
			argv[i] = net;
		else if (strcmp(argv[i], "-host") == 0)
			argv[i] = host;
	}
}

}  // namespace

int route_main(int argc, char **argv)
{
	// Must come before option parsing, which would take "-net" for the letters n, e and t.
	rewrite_kind_words(argc, argv);
	const char *family = "inet";
	unsigned long opt = vk_getopt_ulflags(argc, argv, "A:ne", &family);
	bool inet6;
	if (strcmp(family, "inet") == 0)
		inet6 = false;
	else if (strcmp(family, "inet6") == 0)
		inet6 = true;
	else
		vk_show_usage();
	char **args = argv + optind;

	if (*args) {
		const char *dummy = nullptr;
		int action = find_keyword(action_table, &args, &dummy);
		if (!action || !*args)
			vk_show_usage();
		if (inet6)
			set_route6(args, action);
		set_route(args, action);
	}
	// Reached only without route words, as both setters end the process.
	if (inet6)
		display_routes6();
	else
		displayroutes(opt & 2, opt & 4);
	vk_xferror_stdout();
	vk_fflush_stdout_and_exit(0);
}
