// Names and addresses of IPv4 and IPv6 hosts and networks, raw ICMP
// sockets and TCP connections.

#include "common/inet.h"

#include "common/libvk.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Translates between names and socket addresses for both IP versions, and opens raw ICMP and TCP
// sockets. The resolve and rresolve functions return a status, whereas the socket openers and the
// functions starting with x end the process on failure. IPv4 reverse lookups go through a
// process-wide list, so a repeated address does not query the databases again. Several results
// come from static storage of the C library, which is why they are copied before another lookup.
const char vk_INET_default[] = "default";

namespace {

// Reverse lookups already made, newest first; lives as long as the process.
struct addr_cache_node {
	struct sockaddr_in addr;
	char *name;
	// Part of the key: 1 when the address was looked up as a host, 0 as a network.
	int host;
	addr_cache_node *next;
};

addr_cache_node *addr_cache;

// Accepts a null result from a failed lookup, and changes sin only on success.
bool copy_first_address(const struct hostent *he, struct sockaddr_in *sin)
{
	if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0])
		return false;
	memcpy(&sin->sin_addr, he->h_addr_list[0], sizeof sin->sin_addr);
	return true;
}

int create_raw_socket(const char *proto_name, int fallback_proto, int family)
{
	const struct protoent *proto = getprotobyname(proto_name);
	// The number passed in serves when the protocols database has no entry.
	int s = socket(family, SOCK_RAW, proto ? proto->p_proto : fallback_proto);
	if (s < 0) {
		if (errno == EPERM)
			vk_error_msg_and_die("%s", vk_msg_perm_denied_are_you_root);
		vk_perror_msg_and_die("%s", vk_msg_can_not_create_raw_socket);
	}
	// The raw socket was the only reason for set-uid privilege; a failed
	// drop must not leave the process running with it.
	if (setuid(getuid()) < 0)
		vk_perror_msg_and_die("setuid");
	return s;
}

} // namespace

// Returns 0 for a host, 1 for a network or the default route, and -1 on failure. Dotted addresses
// are taken before any database is asked; prefer_host only decides whether host names or network
// names are tried first.
int INET_resolve(const char *name, struct sockaddr_in *sin, int prefer_host)
{
	sin->sin_family = AF_INET;
	sin->sin_port = 0;
	if (strcmp(name, vk_INET_default) == 0) {
		sin->sin_addr.s_addr = INADDR_ANY;
		return 1;
	}
	if (inet_aton(name, &sin->sin_addr))
		return 0;
	if (prefer_host && copy_first_address(gethostbyname(name), sin))
		return 0;
	if (const struct netent *np = getnetbyname(name)) {
		// The networks database gives its number in host byte order, unlike the host addresses
		// copied elsewhere.
		sin->sin_addr.s_addr = htonl(np->n_net);
		return 1;
	}
	if (!prefer_host && copy_first_address(gethostbyname(name), sin))
		return 0;
	// This is a resolver code, so strerror would give an unrelated text for it.
	errno = h_errno;
	return -1;
}

// inet_ntoa's text, without its formatting through printf (a table of
// thousands of addresses spent much of its time there).
static void ipv4_text(char *out, size_t len, struct in_addr addr)
{
	const auto *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
	char text[16];
	char *p = text;
	for (int i = 0; i < 4; i++) {
		unsigned v = b[i];
		if (i)
			*p++ = '.';
		if (v >= 100)
			*p++ = char('0' + v / 100);
		if (v >= 10)
			*p++ = char('0' + v / 10 % 10);
		*p++ = char('0' + v % 10);
	}
	*p = '\0';
	safe_strncpy(out, text, len);
}

int INET_rresolve(char *name, size_t len, struct sockaddr_in *sin, int print_flags,
                  unsigned long netmask)
{
	if (sin->sin_family != AF_INET) {
		errno = EAFNOSUPPORT;
		return -1;
	}
	in_addr_t ad = sin->sin_addr.s_addr;
	bool numeric = print_flags & 0x0FFF;
	if (ad == INADDR_ANY && !numeric) {
		safe_strncpy(name, (print_flags & 0x8000) ? vk_INET_default : "*", len);
		return 0;
	}
	if (numeric) {
		ipv4_text(name, len, sin->sin_addr);
		return 0;
	}
	int host = ((ad & ~in_addr_t(netmask)) != 0) ? 1 : ((print_flags & 0x4000) ? 1 : 0);
	for (const addr_cache_node *n = addr_cache; n; n = n->next) {
		if (n->addr.sin_addr.s_addr == ad && n->host == host) {
			safe_strncpy(name, n->name, len);
			return 0;
		}
	}
	const char *found = nullptr;
	if (host) {
		if (const struct hostent *he = gethostbyaddr(&sin->sin_addr, sizeof sin->sin_addr, AF_INET))
			found = he->h_name;
	} else if (const struct netent *np = getnetbyaddr(ntohl(ad), AF_INET)) {
		found = np->n_name;
	}
	char *copy = vk_xstrdup(found ? found : inet_ntoa(sin->sin_addr));
	safe_strncpy(name, copy, len);
	auto *node = static_cast<addr_cache_node *>(xmalloc(sizeof(addr_cache_node)));
	*node = {*sin, copy, host, addr_cache};
	addr_cache = node;
	return 0;
}

int INET6_resolve(const char *name, struct sockaddr_in6 *sin6)
{
	struct addrinfo hints {};
	hints.ai_family = AF_INET6;
	struct addrinfo *ai = nullptr;
	int err = getaddrinfo(name, nullptr, &hints, &ai);
	if (err != 0) {
		vk_error_msg("getaddrinfo: %s: %d", name, err);
		return -1;
	}
	// Only the first answer is used, and the copy is limited to the smaller of the two sizes.
	size_t n = ai->ai_addrlen < sizeof *sin6 ? ai->ai_addrlen : sizeof *sin6;
	memset(sin6, 0, sizeof *sin6);
	memcpy(sin6, ai->ai_addr, n);
	freeaddrinfo(ai);
	return 0;
}

int INET6_rresolve(char *name, size_t len, struct sockaddr_in6 *sin6, int print_flags)
{
	if (sin6->sin6_family != AF_INET6) {
		errno = EAFNOSUPPORT;
		return -1;
	}
	// This mask is wider than the IPv4 one: 0x4000 asks for digits here, where INET_rresolve takes
	// it to mean a host.
	if (print_flags & 0x7FFF) {
		char text[INET6_ADDRSTRLEN];
		inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
		safe_strncpy(name, text, len);
		return 0;
	}
	if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
		safe_strncpy(name, (print_flags & 0x8000) ? vk_INET_default : "*", len);
		return 0;
	}
	// Without flags, getnameinfo writes the numeric address when the host has no name, so that
	// case is no failure.
	if (getnameinfo(reinterpret_cast<struct sockaddr *>(sin6), sizeof *sin6, name,
	                socklen_t(len), nullptr, 0, 0) != 0) {
		vk_error_msg("getnameinfo failed");
		return -1;
	}
	return 0;
}

int create_icmp_socket()
{
	return create_raw_socket("icmp", 1, AF_INET);
}

int create_icmp6_socket()
{
	return create_raw_socket("ipv6-icmp", 58, AF_INET6);
}

int xconnect(struct sockaddr_in *s)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(s), sizeof *s) < 0) {
		// close may change errno, so the reason for the failure is kept for the message.
		int err = errno;
		if (fd >= 0)
			close(fd);
		errno = err;
		vk_perror_msg_and_die("Unable to connect to remote host (%s)", inet_ntoa(s->sin_addr));
	}
	return fd;
}

void vk_lookup_host(struct sockaddr_in *s, const char *host)
{
	const struct hostent *he = xgethostbyname(host);
	// The port is left at zero for the caller to fill in.
	memset(s, 0, sizeof *s);
	s->sin_family = AF_INET;
	if (he->h_addrtype != AF_INET || he->h_length != int(sizeof s->sin_addr))
		vk_error_msg_and_die("%s: not an IPv4 host", host);
	memcpy(&s->sin_addr, he->h_addr_list[0], sizeof s->sin_addr);
}

// Returns the port in host byte order and leaves errno as it was. A null or unknown name gives
// fallback_port.
unsigned short vk_lookup_port(const char *port, const char *protocol,
                              unsigned short fallback_port)
{
	if (!port)
		return fallback_port;
	int saved = errno;
	unsigned short result = fallback_port;
	const char *s = port;
	unsigned long v = 0;
	// Stopping once v passes 65535 keeps it from overflowing on long digit strings. "80" gives 80,
	// while "70000" fails the range test and is tried as a service name.
	while (*s >= '0' && *s <= '9' && v <= 65535)
		v = v * 10 + unsigned(*s++ - '0');
	if (s != port && !*s && v <= 65535) {
		result = static_cast<unsigned short>(v);
	} else if (const struct servent *se = getservbyname(port, protocol)) {
		result = ntohs(static_cast<uint16_t>(se->s_port));
	}
	errno = saved;
	return result;
}

// Never returns null. The result is the library's static entry, which the next lookup may
// overwrite.
struct hostent *xgethostbyname(const char *name)
{
	struct hostent *he = gethostbyname(name);
	if (!he)
		vk_herror_msg_and_die("%s", name);
	return he;
}

struct hostent *xgethostbyname2(const char *name, int af)
{
	struct hostent *he = gethostbyname2(name, af);
	if (!he)
		vk_herror_msg_and_die("%s", name);
	return he;
}
