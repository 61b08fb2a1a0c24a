// tftp: fetch a firmware image or configuration file from a TFTP server
// and hand it to the management services to be written to flash, or send
// the running configuration to a TFTP server as a backup.

#include "common/libvk.h"
#include "transfer/tftp_packet.h"
#include "mgmt/tral.h"
#include "transfer/image_result.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t TFTP_ENTITY = TRAL_EID_TFTP;
constexpr int max_retries = 5;

const char error_texts[][30] = {
	"Undefined error",     "File not found",         "Access violation",
	"Disk full or allocation error", "Illegal TFTP operation", "Unknown transfer ID",
	"File already exists", "No such user",
};

TralMsgHandle manager_handle;

// Name of the interface the server's first reply arrived on.
char glbIfName[128];

// ---- client image buffer ------------------------------------------------------

uint8_t *image_base;
uint8_t *image_write_pos;
int image_capacity;
int transfer_total; // also counts the configuration bytes handed out

int image_buffer_append(const uint8_t *data, int length)
{
	if (!image_base) {
		if (length < int(TFTP_BLOCK_SIZE)) {
			errno = EINVAL;
			return -1;
		}
		long long capacity = (long long)tralImg_getImageFlashSize() + tralImg_getZentrixImageTagSize();
		image_capacity = capacity > 0x7fffffff ? 0x7fffffff : int(capacity);
		printf("Allocating %d bytes for flash image.\n", image_capacity);
		image_base = static_cast<uint8_t *>(image_capacity > 0 ? malloc(size_t(image_capacity)) : nullptr);
		if (!image_base) {
			printf("Not enough memory error.  Could not allocate %u bytes.", unsigned(image_capacity));
			errno = ENOMEM;
			return -1;
		}
		puts("Memory allocated");
		image_write_pos = image_base;
	}
	// total + length < capacity, without overflowing an int.
	if (length >= image_capacity - transfer_total) {
		printf("Image could not fit into %u byte buffer.\n", unsigned(image_capacity));
		errno = EFBIG;
		return -1;
	}
	memcpy(image_write_pos, data, size_t(length));
	image_write_pos += length;
	transfer_total += length;
	return length;
}

// ---- configuration reader -------------------------------------------------

TralMsgHeader *config_reply;
int config_remaining;
int config_offset;
bool config_done;

int clamp_length(uint32_t n)
{
	return n > 0x7fffffff ? 0x7fffffff : int(n);
}

// The system error that names a failed exchange with the services.
int link_errno(TralRet ret)
{
	return ret == TRAL_RET_TIMED_OUT ? ETIMEDOUT : ret == TRAL_RET_COMM_ERROR ? ECONNRESET : EPROTO;
}

int myRead(uint8_t *destination, int max)
{
	if (config_done)
		return 0;
	if (!config_reply) {
		log_log(7, "myRead", __LINE__, "first time, get config file from pivotd");
		TralMsgHeader request = {};
		request.type = TRAL_MSG_GET_CONFIG_FILE;
		request.src = TRAL_EID_TFTP;
		request.dst = TRAL_EID_PIVOTD;
		request.flags = TRAL_MSG_FLAG_REQUEST;
		TralRet ret = tralMsg_send(manager_handle, &request);
		if (ret != 0) {
			log_log(3, "myRead", __LINE__, "could not send GET_CONFIG_FILE msg to pivotd.");
			errno = link_errno(ret);
			return -1;
		}
		// A reply that reports a failure (no configuration) carries no
		// configuration: sending its empty body would be a false backup.
		ret = tralMsg_receive(manager_handle, &config_reply);
		if (ret != 0 || config_reply->wordData != 0 || config_reply->type != TRAL_MSG_GET_CONFIG_FILE) {
			log_log(3, "myRead", __LINE__, "could not receive GET_CONFIG_FILE msg from pivotd.");
			errno = ret != 0 ? link_errno(ret) : ENOENT;
			if (config_reply)
				tralMem_free(config_reply);
			config_reply = nullptr;
			return -1;
		}
		config_remaining = clamp_length(config_reply->dataLength);
		log_log(7, "myRead", __LINE__, "got config buffer len=%u", unsigned(config_remaining));
	}
	int n = config_remaining < max ? config_remaining : max;
	memcpy(destination, tralMsg_body(config_reply) + config_offset, size_t(n));
	transfer_total += n;
	config_remaining -= n;
	config_offset += n;
	if (config_remaining == 0) {
		tralMem_free(config_reply);
		config_reply = nullptr;
		config_offset = 0;
		config_done = true;
		log_log(7, "myRead", __LINE__, "send out entire config buf, free msg");
	}
	return n;
}

// ---- transfer ---------------------------------------------------------------------

enum command_bits { CMD_GET = 1, CMD_PUT = 2 };

bool first_reception = true;

// The wait for each reply; tests shorten it with VK_TFTP_TIMEOUT_MS.
long timeout_ms()
{
	return vk_tftp_setting_ms("VK_TFTP_TIMEOUT_MS", 5000);
}

bool same_host(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
	return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A datagram from someone other than the server: RFC 1350 asks for an
// ERROR to its sender and an undisturbed transfer.
void refuse_stranger(int fd, const struct sockaddr_in &from)
{
	uint8_t pkt[32];
	size_t len = tftp_build_error(pkt, sizeof pkt, 5, error_texts[5]);
	sendto(fd, pkt, len, 0, reinterpret_cast<const struct sockaddr *>(&from), sizeof from);
}

void note_interface(struct msghdr *msg)
{
	for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) {
			puts("BAD CMSG_HDR");
			break;
		}
		struct in_pktinfo info;
		memcpy(&info, CMSG_DATA(c), sizeof info);
		int s = socket(AF_INET, SOCK_DGRAM, 0);
		if (s >= 0) {
			struct ifreq ifr = {};
			ifr.ifr_ifindex = info.ipi_ifindex;
			if (ioctl(s, SIOCGIFNAME, &ifr) == 0)
				safe_strncpy(glbIfName, ifr.ifr_name, 17);
			close(s);
		}
	}
}

constexpr ssize_t timed_out = -2;

// The wait for a reply is the socket's receive time-out: one call per
// packet.  It is set again only when it changes.
void set_wait(int fd, long ms)
{
	static long current = -1;
	if (ms == current)
		return;
	struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	current = ms;
}

// One reception into pkt: its length, 0 to send again, timed_out, or -1
// for an error that ends the wait.
ssize_t receive(int fd, uint8_t *pkt, struct sockaddr_in *from)
{
	socklen_t from_len = sizeof *from;
	ssize_t n;
	if (first_reception) {
		char control[76];
		struct iovec iov = {pkt, TFTP_PACKET_SIZE};
		struct msghdr msg = {};
		msg.msg_name = from;
		msg.msg_namelen = from_len;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		// MSG_TRUNC: the result is the datagram's own length, so a packet
		// longer than the buffer is seen, not silently cut.
		do
			n = recvmsg(fd, &msg, MSG_TRUNC);
		while (n < 0 && errno == EINTR);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return timed_out;
		if (n <= 0) {
			printf("*** error recvmsg len=%d\n", int(n));
			return n;
		}
		note_interface(&msg);
		first_reception = false;
		return n;
	}
	do
		n = recvfrom(fd, pkt, TFTP_PACKET_SIZE, MSG_TRUNC, reinterpret_cast<struct sockaddr *>(from),
		             &from_len);
	while (n < 0 && errno == EINTR);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return timed_out;
	if (n < 0)
		vk_error_msg("recvmsg");
	return n;
}

enum class wait_result { reply, error };

// The waits for one step of the transfer: the retries left and the start
// of the current wait.  Only an accepted packet starts a fresh budget, so
// junk or repeats from the server cannot hold the client for ever.
struct wait_budget {
	int retries = max_retries;
	struct timespec start = {};
	bool waiting = false;  // a wait has started (start is set)
};

// Sends the packet (unless send_first is false: it went out already, or
// only the wait goes on) and waits for the server's answer, retransmitting
// on time-outs.  A datagram from elsewhere is refused and not waited for.
wait_result send_and_wait(int fd, uint8_t *pkt, size_t len, uint8_t *reply, ssize_t *reply_len,
                          struct sockaddr_in *server, bool send_first, wait_budget &budget)
{
	for (;;) {
		if (send_first &&
		    sendto(fd, pkt, len, 0, reinterpret_cast<struct sockaddr *>(server), sizeof *server) < 0) {
			vk_perror_msg("send");
			return wait_result::error;
		}
		send_first = true;
		if (!budget.waiting) {
			clock_gettime(CLOCK_MONOTONIC, &budget.start);
			budget.waiting = true;
		}
		const struct timespec &start = budget.start;
		long left = timeout_ms() - vk_tftp_ms_since(&start);
		for (;;) {
			if (left <= 0)
				break;
			set_wait(fd, left);
			struct sockaddr_in from = {};
			ssize_t n = receive(fd, reply, &from);
			if (n == timed_out)
				break;
			if (n < 0)
				return wait_result::error;
			if (n == 0)
				goto send_again;
			bool from_server = same_host(from, *server) &&
			                   (server->sin_port == htons(69) || from.sin_port == server->sin_port);
			if (from_server) {
				if (server->sin_port == htons(69))
					server->sin_port = from.sin_port;
				*reply_len = n;
				return wait_result::reply;
			}
			refuse_stranger(fd, from);
			left = timeout_ms() - vk_tftp_ms_since(&start);
			if (left <= 0)
				break;
		}
		budget.waiting = false;
		vk_error_msg("timeout");
		if (--budget.retries == 0) {
			vk_error_msg("last timeout");
			return wait_result::error;
		}
	send_again:;
	}
}

// Tells the server that the transfer ends here (RFC 1350: an ERROR ends
// it), once the server has answered from its transfer port.
void abort_transfer(int fd, const struct sockaddr_in &server, int port, uint16_t code)
{
	if (server.sin_port == htons(uint16_t(port)))
		return;
	uint8_t err[64];
	size_t len = tftp_build_error(err, sizeof err, code, error_texts[code]);
	sendto(fd, err, len, 0, reinterpret_cast<const struct sockaddr *>(&server), sizeof server);
}

int tftp(int command, const struct in_addr &host, const char *remote_file, int local_fd, int port,
         int block_size)
{
	(void)local_fd;
	(void)block_size;
	log_log(7, "tftp", __LINE__, "main command loop: cmd_get=%d cmd_put=%d remotefile=%s",
	        command & CMD_GET, command & CMD_PUT, remote_file);
	uint8_t *pkt = static_cast<uint8_t *>(xmalloc(TFTP_PACKET_SIZE));
	uint8_t *reply = static_cast<uint8_t *>(xmalloc(TFTP_PACKET_SIZE));
	vk_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
	if (!sock.valid()) {
		vk_perror_msg("socket");
		return 1;
	}
	int on = 1;
	setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
	struct sockaddr_in local = {};
	local.sin_family = AF_INET;
	if (bind(sock.get(), reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
		puts("Cannot bind socket.\n");
		return 1;
	}
	struct sockaddr_in server = {};
	server.sin_family = AF_INET;
	server.sin_addr = host;
	server.sin_port = htons(uint16_t(port));

	bool fetch = command & CMD_GET;
	// Sending, the first block is in hand before the request goes out: a
	// server truncates its file on the request, so a backup without data
	// must not make one.
	uint8_t first_block[TFTP_BLOCK_SIZE];
	int first_len = -1;
	if (!fetch) {
		first_len = myRead(first_block, int(TFTP_BLOCK_SIZE));
		if (first_len < 0) {
			vk_perror_msg("read");
			return 1;
		}
	}
	uint16_t opcode = fetch ? TFTP_RRQ : TFTP_WRQ;
	uint16_t block = 1;
	bool finished = false;
	for (;;) {
		size_t len;
		bool is_ack = false;
		if (opcode == TFTP_RRQ || opcode == TFTP_WRQ) {
			len = tftp_build_request(pkt, opcode, remote_file);
			if (!len) {
				vk_error_msg("too long remote-filename");
				return 1;
			}
		} else if (opcode == TFTP_ACK) {
			len = tftp_build_ack(pkt, block);
			block++;
			is_ack = true;
		} else {
			store_be16(pkt, TFTP_DATA);
			store_be16(pkt + 2, block);
			block++;
			int n;
			if (first_len >= 0) {
				n = first_len;
				memcpy(pkt + 4, first_block, size_t(n));
				first_len = -1;
			} else {
				n = myRead(pkt + 4, int(TFTP_BLOCK_SIZE));
			}
			if (n < 0) {
				vk_perror_msg("read");
				abort_transfer(sock.get(), server, port, 0);
				return 1;
			}
			if (n != int(TFTP_BLOCK_SIZE))
				finished = true;
			len = 4 + size_t(n);
		}

		// The final ACK is sent once; no reply is awaited.
		if (finished && is_ack) {
			if (sendto(sock.get(), pkt, len, 0, reinterpret_cast<struct sockaddr *>(&server),
			           sizeof server) < 0) {
				vk_perror_msg("send");
				return 1;
			}
			return 0;
		}
		ssize_t rlen = 0;
		bool send_first = true;
		wait_budget budget;
		for (;;) {
			wait_result w = send_and_wait(sock.get(), pkt, len, reply, &rlen, &server, send_first, budget);
			if (w == wait_result::error) {
				abort_transfer(sock.get(), server, port, 0);
				return 1;
			}
			send_first = true;
			uint16_t r_op = load_be16(reply), r_num = load_be16(reply + 2);
			// More than a whole packet: the server does not speak this
			// protocol's block size; nothing of it is kept.
			if (rlen > ssize_t(TFTP_PACKET_SIZE)) {
				vk_error_msg("oversized packet (opcode %u, %zd bytes)", r_op, rlen);
				abort_transfer(sock.get(), server, port, 4);
				return 1;
			}
			bool started = opcode == (fetch ? TFTP_ACK : TFTP_DATA);
			tftp_verdict v = tftp_client_verdict(reply, size_t(rlen), fetch, block, started);
			if (v == tftp_verdict::error) {
				char text[TFTP_PACKET_SIZE];
				tftp_error_text(reply, size_t(rlen), text, sizeof text);
				const char *msg = text;
				if (!*text)
					msg = r_num < 8 ? error_texts[r_num] : nullptr;
				if (msg)
					vk_error_msg("server says: %s", msg);
				return 1;
			}
			if (v == tftp_verdict::ignore) {
				send_first = false;
				continue;
			}
			if (v == tftp_verdict::block && fetch) {
				int n = int(rlen) - 4;
				if (image_buffer_append(reply + 4, n) < 0) {
					vk_perror_msg("write");
					abort_transfer(sock.get(), server, port, 3);
					return 1;
				}
				if (n != int(TFTP_BLOCK_SIZE))
					finished = true;
				opcode = TFTP_ACK;
				break;
			}
			if (v == tftp_verdict::block) {
				if (finished)
					return 0;
				opcode = TFTP_DATA;
				break;
			}
			// Fetching, the server sent the previous block again: our ACK
			// was lost, so it goes again and nothing is stored.  Sending, a
			// repeated ACK means the server saw a retransmission: sending
			// again would double every packet from here on, so only wait.
			// Either way the wait goes on with the budget it has.
			if (v == tftp_verdict::repeat) {
				send_first = fetch;
				continue;
			}
			vk_error_msg("unexpected packet (opcode %u, block %u)", r_op, r_num);
			abort_transfer(sock.get(), server, port, 4);
			return 1;
		}
	}
}

} // namespace

int tftp_main(int argc, char **argv)
{
	tralLog_init(TFTP_ENTITY);
	tralLog_setLevel(3);
	int command = 0;
	char upload_type = 'i';
	const char *remote_file = "zeta.config";
	int c;
	// The leading ':' keeps getopt quiet (setting opterr instead would cost
	// every applet's start a symbol lookup).
	while ((c = getopt(argc, argv, ":gpf:t:v:")) != -1) {
		switch (c) {
		case 'g': command = CMD_GET; break;
		case 'p':
			command = CMD_PUT;
			upload_type = 'f';
			break;
		case 'f': remote_file = optarg; break;
		case 't': upload_type = optarg[0]; break;
		case 'v': {
			int n = atoi(optarg);
			tralLog_setLevel(tralLog_levelFromVerbosity(n));
			break;
		}
		default: break; // a letter outside the list is ignored
		}
	}
	if (!command || optind >= argc || !strchr("icf", upload_type) || !upload_type) {
		log_log(7, "tftp_main", __LINE__, "cmd=%d optind=%d argc=%d", command, optind, argc);
		vk_show_usage();
	}
	log_log(7, "tftp_main", __LINE__, "mypid=%d glbUploadType=%c", int(getpid()), upload_type);
	struct hostent *h = xgethostbyname(argv[optind]);
	struct in_addr host;
	memcpy(&host, h->h_addr_list[0], sizeof host);

	if (tralMsg_init(TFTP_ENTITY, &manager_handle) != 0) {
		printf("failed to open comm link with pivotd, tftp failed.");
		return 1;
	}
	int result;
	if (upload_type == 'f') {
		log_log(7, "tftp_main", __LINE__, "sending config to remote file %s", remote_file);
		result = tftp(command, host, remote_file, -1, 69, int(TFTP_BLOCK_SIZE));
		if (result == 0)
			printf("backed up config file to %s (%d bytes)\n", remote_file, transfer_total);
		else
			printf("Could not back up config file.");
	} else {
		if (upload_type == 'i')
			tralImg_sendLoadStartingMsg(manager_handle);
		result = tftp(command, host, remote_file, -1, 69, int(TFTP_BLOCK_SIZE));
		if (result == 0) {
			printf("Got image via tftp, total image size: %d\n", transfer_total);
			if (image_base &&
			    image_write_report(tralImg_writeImage(reinterpret_cast<const char *>(image_base),
			                                             uint32_t(transfer_total), manager_handle)))
				result = 1;
		} else {
			printf("Tftp Image failed: tftp server OR file name not found.");
		}
		free(image_base);
		image_base = nullptr;
		// After a failure the notice is still sent; a link already reported
		// broken is not reported twice.
		if (upload_type == 'i') {
			TralRet done = tralImg_sendLoadDoneMsg(manager_handle);
			if (result == 0 && load_done_report(done))
				result = 1;
		}
	}
	tralMsg_cleanup(&manager_handle);
	return result;
}
