// The arguments of PORT and EPRT and the port list of PASSIVE_PORTS.  All
// of it comes from outside: every number is bounded where it is read.

#include "ftpd/quayd.h"

#include <cstring>

namespace {

// Reads a decimal number of at most max from *p; false without a digit or
// above max.  Leading zeros are allowed, signs and blanks are not.
bool read_number(const char *&p, unsigned long max, unsigned long *out)
{
	if (*p < '0' || *p > '9')
		return false;
	unsigned long n = 0;
	while (*p >= '0' && *p <= '9') {
		n = n * 10 + unsigned(*p - '0');
		if (n > max)
			return false;
		p++;
	}
	*out = n;
	return true;
}

// Ports below this one belong to the system's services: a data
// connection is never sent there (the client cannot bind them anyway).
constexpr unsigned lowest_data_port = 1024;

} // namespace

int parse_port_arg(const char *arg, unsigned char addr[4], unsigned *port)
{
	unsigned long v[6];
	const char *p = arg;
	for (int i = 0; i < 6; i++) {
		if (i > 0 && *p++ != ',')
			return PORTARG_SYNTAX;
		if (!read_number(p, 255, &v[i]))
			return PORTARG_SYNTAX;
	}
	if (*p)
		return PORTARG_SYNTAX;
	for (int i = 0; i < 4; i++)
		addr[i] = (unsigned char)v[i];
	*port = unsigned(v[4] * 256 + v[5]);
	if (*port < lowest_data_port)
		return PORTARG_LOWPORT;
	return PORTARG_OK;
}

int parse_eprt_arg(const char *arg, unsigned *proto, char addr[51], unsigned *port)
{
	if (strlen(arg) < 5)
		return PORTARG_SYNTAX;
	char d = arg[0];
	// The delimiter is one printable character that cannot be part of a
	// field.
	if (d < 33 || d > 126 || (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') ||
	    (d >= 'A' && d <= 'F') || d == '.' || d == ':')
		return PORTARG_SYNTAX;
	const char *p = arg + 1;
	unsigned long n;
	if (!read_number(p, 65535, &n) || *p++ != d)
		return PORTARG_SYNTAX;
	*proto = unsigned(n);
	const char *end = strchr(p, d);
	if (!end || end == p || end - p > 50)
		return PORTARG_SYNTAX;
	memcpy(addr, p, size_t(end - p));
	addr[end - p] = 0;
	p = end + 1;
	if (!read_number(p, 65535, &n) || *p++ != d || *p)
		return PORTARG_SYNTAX;
	*port = unsigned(n);
	if (*proto != 1 && *proto != 2)
		return PORTARG_PROTOCOL;
	if (*port < lowest_data_port)
		return PORTARG_LOWPORT;
	return PORTARG_OK;
}

int int_from_list(const char *list, int n)
{
	const char *p = list;
	while (*p) {
		unsigned long lo, hi;
		if (!read_number(p, 65535, &lo) || lo == 0)
			return -1;
		hi = lo;
		if (*p == '-') {
			p++;
			if (!read_number(p, 65535, &hi) || hi == 0 || hi < lo)
				return -1;
		}
		if (*p && *p != ',')
			return -1;
		unsigned long count = hi - lo + 1;
		if (n < 0)
			return -1;
		if (static_cast<unsigned long>(n) < count)
			return int(lo + static_cast<unsigned long>(n));
		n -= int(count);
		if (*p == ',')
			p++;
	}
	return -1;
}
