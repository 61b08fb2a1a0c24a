// The LAN/WAN test: an address is on the LAN side when it lies in one of
// the LAN networks (a setting; by default the private, link-local and
// loopback ranges).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mgmt/tral_internal.h"

namespace {

constexpr const char *default_lan_nets =
	"10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,127.0.0.0/8,::1/128,fe80::/10,fc00::/7";

// Parses an address as IPv6 bytes; an IPv4 address becomes ::ffff:a.b.c.d.
bool parse_address(std::string_view text, unsigned char out[16], bool &v4)
{
	char buf[INET6_ADDRSTRLEN + 1];
	if (text.empty() || text.size() >= sizeof buf)
		return false;
	memcpy(buf, text.data(), text.size());
	buf[text.size()] = 0;
	struct in_addr a4;
	if (inet_pton(AF_INET, buf, &a4) == 1) {
		memset(out, 0, 10);
		out[10] = out[11] = 0xFF;
		memcpy(out + 12, &a4, 4);
		v4 = true;
		return true;
	}
	v4 = false;
	return inet_pton(AF_INET6, buf, out) == 1;
}

bool in_network(const unsigned char addr[16], std::string_view net)
{
	size_t slash = net.find('/');
	if (slash == std::string_view::npos)
		return false;
	unsigned char base[16];
	bool v4;
	if (!parse_address(net.substr(0, slash), base, v4))
		return false;
	std::string_view bits_text = net.substr(slash + 1);
	if (bits_text.empty() || bits_text.size() > 3)
		return false;
	int bits = 0;
	for (char c : bits_text) {
		if (c < '0' || c > '9')
			return false;
		bits = bits * 10 + (c - '0');
	}
	if (v4)
		bits += 96;
	if (bits > 128 || (v4 && bits > 128))
		return false;
	for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
		unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
		if ((addr[i] & mask) != (base[i] & mask))
			return false;
	}
	return true;
}

}  // namespace

int tralNet_isAddressOnLanSide(const char *address)
{
	if (!address)
		return 0;
	unsigned char addr[16];
	bool v4;
	if (!parse_address(address, addr, v4))
		return 0;
	const char *setting = getenv("TRAL_LAN_NETS");
	std::string_view nets = setting ? setting : default_lan_nets;
	while (!nets.empty()) {
		size_t comma = nets.find(',');
		std::string_view net = nets.substr(0, comma);
		if (in_network(addr, net))
			return 1;
		if (comma == std::string_view::npos)
			break;
		nets.remove_prefix(comma + 1);
	}
	return 0;
}
