// sendarp: broadcasts one gratuitous ARP request that carries one
// interface's IPv4 and hardware address out of another interface.

#include "common/libvk.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <fcntl.h>

namespace {

constexpr uint16_t PROTO_ALL = 3;  // every protocol, as packet sockets name it
// 14 bytes of Ethernet header, 28 of ARP and 18 of zero padding: the Ethernet minimum without the
// frame check sequence.
constexpr size_t ARP_FRAME_LEN = 60;

// A failure ends the run with status 1: nothing was sent.
[[noreturn]] void fail(const char *text)
{
	fflush(stdout);
	perror(text);
	vk_exit(1);
}

int open_packet_socket()
{
	int s = socket(AF_PACKET, SOCK_RAW, htons(PROTO_ALL));
	if (s < 0)
		fail("cannot open socket ");
	return s;
}

// One request on a fresh packet socket.
void interface_request(const char *ifname, unsigned long request, const char *request_name,
                       struct ifreq *ifr)
{
	vk_fd sock(open_packet_socket());
	// The caller reuses one record, so nothing from the last request may remain; it must copy
	// results out before asking again.
	memset(ifr, 0, sizeof *ifr);
	safe_strncpy(ifr->ifr_name, ifname, IFNAMSIZ);
	if (request == SIOCGIFADDR)
		ifr->ifr_addr.sa_family = AF_INET;
	if (ioctl(sock.get(), request, ifr) < 0)
		vk_perror_msg_and_die("%s: %s", request_name, ifname);
}

}  // namespace

int sendarp_main(int argc, char **argv)
{
	const char *src = nullptr, *dst = nullptr;
	vk_getopt_ulflags(argc, argv, "s:d:", &src, &dst);
	if (!src || !dst)
		vk_show_usage();

	struct ifreq ifr;
	interface_request(src, SIOCGIFADDR, "SIOCGIFADDR", &ifr);
	struct sockaddr_in src_ip;
	memcpy(&src_ip, &ifr.ifr_addr, sizeof src_ip);
	interface_request(src, SIOCGIFHWADDR, "SIOCGIFHWADDR", &ifr);
	unsigned char src_mac[6];
	memcpy(src_mac, ifr.ifr_hwaddr.sa_data, 6);
	interface_request(dst, SIOCGIFHWADDR, "SIOCGIFHWADDR", &ifr);

	vk_fd sock(open_packet_socket());
	memset(&ifr, 0, sizeof ifr);
	safe_strncpy(ifr.ifr_name, dst, IFNAMSIZ);
	if (ioctl(sock.get(), SIOCGIFINDEX, &ifr) < 0)
		fail("SIOCGIFINDEX(): ");
	struct sockaddr_ll ll = {};
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(PROTO_ALL);
	// Binding to the index picks the interface the frame leaves by, since send is given no
	// address.
	ll.sll_ifindex = ifr.ifr_ifindex;
	if (bind(sock.get(), reinterpret_cast<struct sockaddr *>(&ll), sizeof ll) < 0)
		fail("bind(): ");
	// With this, send fails instead of waiting when the frame cannot be queued at once.
	fcntl(sock.get(), F_SETFL, fcntl(sock.get(), F_GETFL) | O_NONBLOCK);

	unsigned char frame[ARP_FRAME_LEN] = {};
	// The first six bytes are the destination: all ones is the Ethernet broadcast address.
	memset(frame, 0xff, 6);
	memcpy(frame + 6, src_mac, 6);
	frame[12] = 0x08;  // ARP
	frame[13] = 0x06;
	frame[15] = 1;     // Ethernet
	// Byte 17 stays zero, which completes the type 0x0800. The two lengths follow: 6 for hardware,
	// 4 for IPv4 addresses.
	frame[16] = 0x08;  // IPv4
	frame[18] = 6;
	frame[19] = 4;
	frame[21] = 1;     // request
	memcpy(frame + 22, src_mac, 6);
	memcpy(frame + 28, &src_ip.sin_addr, 4);
	// The sender address at 28 and the target address at 38 are the same, which makes the request
	// gratuitous; the target hardware address at 32 to 37 stays zero.
	memcpy(frame + 38, &src_ip.sin_addr, 4);

	ssize_t n = send(sock.get(), frame, sizeof frame, 0);
	if (n < 0)
		vk_perror_msg_and_die("send");
	if (size_t(n) != sizeof frame)
		vk_error_msg_and_die("sent %d of %d bytes", int(n), int(sizeof frame));
	return 0;
}
