// IPv4 and IPv6 names and addresses, raw ICMP sockets, TCP connections.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>

extern const char vk_INET_default[]; // "default"

// 0 for a host address, 1 for "default" or a network, -1 (errno = the
// resolver's error code) when the name is unknown.
int INET_resolve(const char *name, struct sockaddr_in *sin, int prefer_host);

// print_flags: 0x0FFF numbers only, 0x4000 a host, 0x8000 0.0.0.0 reads
// "default".  `netmask` is in network byte order, like sin_addr.
int INET_rresolve(char *name, size_t len, struct sockaddr_in *sin, int print_flags,
                  unsigned long netmask);

int INET6_resolve(const char *name, struct sockaddr_in6 *sin6);
// print_flags: 0x7FFF numbers only, 0x8000 :: reads "default".
int INET6_rresolve(char *name, size_t len, struct sockaddr_in6 *sin6, int print_flags);

int create_icmp_socket();
int create_icmp6_socket();

// A TCP connection to `s`, or the end of the process.
int xconnect(struct sockaddr_in *s);

// `s` cleared, AF_INET, the first address of `host` (port 0).
void vk_lookup_host(struct sockaddr_in *s, const char *host);

// The port of a decimal text or service name, in host byte order (callers
// put htons() around it); fallback_port for null or unknown names.
unsigned short vk_lookup_port(const char *port, const char *protocol,
                              unsigned short fallback_port);

struct hostent *xgethostbyname(const char *name);
struct hostent *xgethostbyname2(const char *name, int af);
