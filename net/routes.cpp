// The IPv4 routing table display.

#include "net/routes.h"

#include "common/libvk.h"
#include "net/netproc.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstring>

char *route_flag_text(char *buf, unsigned flags)
{
	static const struct {
		unsigned bit;
		char letter;
	} letters[] = {
		{0x2, 'G'}, {0x4, 'H'}, {0x8, 'R'}, {0x10, 'D'},
		{0x20, 'M'}, {0x10000, 'D'}, {0x40000, 'A'}, {0x1000000, 'C'},
	};
	char *p = buf;
	*p++ = 'U';
	for (const auto &l : letters)
		if (flags & l.bit)
			*p++ = l.letter;
	*p = '\0';
	return buf;
}

void displayroutes(int noresolve, int extended)
{
	FILE *fp = vk_xfopen("/proc/net/route", "r");
	printf("Kernel IP routing table\n"
	       "Destination     Gateway         Genmask         Flags %s Iface\n",
	       extended ? "  MSS Window  irtt" : "Metric Ref    Use");
	char line[512];
	if (!fgets(line, sizeof line, fp))
		vk_error_msg_and_die("fscanf");
	vk_route4_format fmt;
	vk_route4_format_of(line, &fmt);
	int numeric = noresolve ? 0x0FFF : 0;
	while (fgets(line, sizeof line, fp)) {
		vk_route4 r;
		if (!vk_route4_parse(line, fmt, &r)) {
			std::string_view f[1];
			if (vk_split_fields(line, f, 1) == 0)
				continue;  // a blank line
			vk_error_msg_and_die("fscanf");
		}
		if (!(r.flags & RTF_UP))
			continue;
		char flags[16];
		route_flag_text(flags, r.flags & 0x3E);
		if (r.flags & RTF_REJECT)
			flags[0] = '!';

		struct sockaddr_in s = {};
		s.sin_family = AF_INET;
		char dest[16], gw[16];
		s.sin_addr.s_addr = r.dest;
		INET_rresolve(dest, sizeof dest, &s, numeric | 0x8000, r.mask);
		s.sin_addr.s_addr = r.gateway;
		INET_rresolve(gw, sizeof gw, &s, numeric | 0x4000, r.mask);
		struct in_addr m;
		m.s_addr = r.mask;
		printf("%-16s%-16s%-16s%-6s", dest, gw, inet_ntoa(m), flags);
		if (extended)
			printf("%5d %-5d %6d %s\n", r.mtu, r.window, r.irtt, r.iface);
		else
			printf("%-6d %-2d %7d %s\n", r.metric, r.refcnt, r.use, r.iface);
	}
	fclose(fp);
}
