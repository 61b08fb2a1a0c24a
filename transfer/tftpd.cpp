// tftpd: take one firmware image or configuration file that a TFTP client
// writes to the device, and hand it to the management services.  The
// parent hands over the bound UDP socket as descriptor 3; one request is
// served per process.

#include "common/libvk.h"
#include "transfer/tftp_packet.h"
#include "mgmt/tral.h"
#include "transfer/image_result.h"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

constexpr uint32_t TFTPD_ENTITY = TRAL_EID_TFTPD;
constexpr int request_fd = 3;
constexpr int max_fields = 64;

const char error_texts[][37] = {
	"Undefined error code",
	"File not found",
	"Access violation",
	"Disk full or allocation exceeded",
	"Illegal TFTP operation",
	"Unknown transfer ID",
	"File already exists",
	"No such user",
	"Failure to negotiate RFC2347 options",
};

TralMsgHandle manager_handle;
int session_fd = -1;
unsigned char is_config;
volatile sig_atomic_t term_signal;

[[noreturn]] void finish(int status = 0)
{
	if (session_fd >= 0)
		close(session_fd);
	session_fd = -1;
	exit(status);
}

[[noreturn]] void fatal(const char *text)
{
	printf("fatal: %s\n", text);
	finish();
}

void on_sigterm(int sig)
{
	term_signal = sig;
}

// The handler only notes the signal; the waits below end the process.
void check_term()
{
	if (term_signal) {
		log_log(5, "handler_sigterm", __LINE__, "received signal %d", int(term_signal));
		finish();
	}
}


// Waits up to `ms` for fd to become readable: 1 readable, 0 time-out, -1
// error.
int wait_readable(int fd, long ms)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		check_term();
		long left = ms - vk_tftp_ms_since(&start);
		if (left < 0)
			left = 0;
		fd_set r;
		FD_ZERO(&r);
		FD_SET(fd, &r);
		struct timeval tv = {left / 1000, (left % 1000) * 1000};
		int s = select(fd + 1, &r, nullptr, nullptr, &tv);
		if (s < 0 && errno == EINTR)
			continue;
		return s;
	}
}

void send_packet(const uint8_t *pkt, size_t len, const char *what)
{
	if (send(session_fd, pkt, len, 0) < 0)
		fatal(what);
}

void send_error(uint16_t code, const char *text)
{
	uint8_t pkt[TFTP_PACKET_SIZE];
	size_t len = tftp_build_error(pkt, sizeof pkt, code, text);
	send(session_fd, pkt, len, 0);
}

void send_ack(uint16_t block)
{
	uint8_t pkt[4];
	send_packet(pkt, tftp_build_ack(pkt, block), "tftpd_ack send");
}

// ---- server upload buffer ----------------------------------------------------

struct upload_buffer {
	uint8_t *upload_base = nullptr;
	uint8_t *upload_write_pos = nullptr;
	int upload_capacity = 0;
	int upload_total = 0;
};

int clamp_capacity(long long v)
{
	return v > 0x7fffffff ? 0x7fffffff : v < 0 ? 0 : int(v);
}

void upload_add(upload_buffer *u, const uint8_t *data, int length)
{
	// total + length < capacity, without overflowing an int.  The client
	// learns it at once instead of waiting out its time-out.
	if (length >= u->upload_capacity - u->upload_total) {
		printf("Image could not fit into %d byte buffer.\n", u->upload_capacity);
		send_error(3, error_texts[3]);
		finish();
	}
	memcpy(u->upload_write_pos, data, size_t(length));
	u->upload_write_pos += length;
	u->upload_total += length;
}

// false when the first block is short: nothing is kept of it.
bool upload_open(upload_buffer *u, const uint8_t *data, int length)
{
	if (length < int(TFTP_BLOCK_SIZE)) {
		log_log(3, "tftpd_receive", __LINE__,
		        "first packet too short, byteRd=%d default block size=%d", length,
		        int(TFTP_BLOCK_SIZE));
		return false;
	}
	is_config = tralImg_isConfigFileLikely(reinterpret_cast<const char *>(data)) ? 1 : 0;
	log_log(7, "tftpd_receive", __LINE__, "isConfigFile = %d", int(is_config));
	TralRet link = manager_handle ? TRAL_RET_SUCCESS : TRAL_RET_INVALID_ARGUMENTS;
	if (is_config) {
		u->upload_capacity = clamp_capacity(tralImg_getConfigFlashSize());
	} else {
		u->upload_capacity = clamp_capacity((long long)tralImg_getImageFlashSize() +
		                                    tralImg_getZentrixImageTagSize());
		TralRet ret = tralImg_sendLoadStartingMsg(manager_handle);
		if (ret == TRAL_RET_COMM_ERROR)
			link = ret;
	}
	// Without the services nothing can be stored: the client learns it
	// now, not after the whole upload.
	if (link != TRAL_RET_SUCCESS) {
		image_write_report(link);
		fflush(stdout);
		send_error(0, image_failure_reason(link));
		finish(1);
	}
	u->upload_base = static_cast<uint8_t *>(u->upload_capacity > 0 ? malloc(size_t(u->upload_capacity))
	                                                                 : nullptr);
	if (!u->upload_base) {
		printf("Not enough memory error (%d bytes needed).\n", u->upload_capacity);
		finish();
	}
	printf("%d bytes allocated for image\n", u->upload_capacity);
	u->upload_write_pos = u->upload_base;
	return true;
}

// Hands the upload to the services before the last block is acknowledged,
// so the client learns whether it was taken: the final ACK, or an ERROR
// with the reason.  Returns the exit status: 1 when the services did not
// answer, went away or could not write (a refused image is 0).
int upload_finish(upload_buffer *u, uint16_t last_block)
{
	printf("Total upload size: %d bytes\n", u->upload_total);
	TralRet ret = manager_handle ? tralImg_writeImage(reinterpret_cast<const char *>(u->upload_base),
	                                                  uint32_t(u->upload_total), manager_handle)
	                             : TRAL_RET_INVALID_ARGUMENTS;
	int status = image_write_report(ret);
	fflush(stdout);
	if (ret == TRAL_RET_SUCCESS) {
		send_ack(last_block);
	} else {
		bool space = ret == TRAL_RET_RESOURCE_EXCEEDED || ret == TRAL_RET_INTERNAL_ERROR;
		send_error(space ? 3 : 0, image_failure_reason(ret));
	}
	if (!is_config) {
		TralRet done = tralImg_sendLoadDoneMsg(manager_handle);
		if (status == 0 && ret == TRAL_RET_SUCCESS)
			status = load_done_report(done);
	}
	free(u->upload_base);
	u->upload_base = nullptr;
	return status;
}

// ---- one write request -----------------------------------------------------

constexpr int max_attempts = 3;
constexpr int max_waits = 4;

// Waits for DATA of block k; returns its length (4 or more).  Every other
// outcome ends the process.
ssize_t receive_block(uint8_t *pkt, uint16_t k)
{
	for (int attempt = 0; attempt < max_attempts; attempt++) {
		int waits = 0;
		for (;;) {
			// The socket's receive time-out (set once per session) is the
			// wait: one call per packet instead of a select and a read.
			ssize_t n = recv(session_fd, pkt, TFTP_PACKET_SIZE, 0);
			if (n < 0) {
				if (errno == EAGAIN || errno == EWOULDBLOCK) {
					if (++waits == max_waits) {
						vk_error_msg("last timeout");
						finish();
					}
					continue;
				}
				if (errno == EINTR) {
					check_term();
					continue;
				}
				// ECONNREFUSED too: the client's host said its port is
				// closed, so no block will come; the launcher is freed now.
				fatal("failed to read (data)");
			}
			tftp_verdict v = tftp_server_verdict(pkt, size_t(n), k);
			if (v == tftp_verdict::error) {
				char text[TFTP_PACKET_SIZE];
				tftp_error_text(pkt, size_t(n), text, sizeof text);
				vk_error_msg("%s", text);
				finish();
			}
			if (v == tftp_verdict::block)
				return n;
			// The client sent the previous block again: our ACK was lost.
			// Acknowledge it again; nothing is stored twice.
			if (v == tftp_verdict::repeat) {
				send_ack(uint16_t(k - 1));
				waits = 0;
				continue;
			}
			if (v == tftp_verdict::out_of_step)
				break; // this attempt brought the wrong thing
		}
	}
	// Three attempts without the block: the client is out of step.
	send_error(4, error_texts[4]);
	finish();
}

// Serves one write request; returns the exit status.
int tftpd_receive(int session, const uint8_t *request, size_t request_len)
{
	(void)session;
	const char *fields[max_fields];
	bool unterminated;
	int n = tftp_request_fields(request, request_len, fields, max_fields, &unterminated);
	// The file name and the mode must both end within the datagram.
	if (n < 2) {
		send_error(4, error_texts[4]);
		finish();
	}
	if (strcasecmp(fields[1], "octet") != 0) {
		puts("Only support 'bin' mode. Type 'bin' at tftp client");
		send_error(4, error_texts[4]);
		finish();
	}
	// The file name is never used: the upload stays in memory.

	long ms = vk_tftp_setting_ms("VK_TFTP_TIMEOUT_MS", 5000);
	struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
	if (setsockopt(session_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
		fatal("select failed");
	send_ack(0);
	upload_buffer u;
	uint8_t *pkt = static_cast<uint8_t *>(xmalloc(TFTP_PACKET_SIZE));
	for (uint16_t k = 1;; k++) {
		ssize_t len = receive_block(pkt, k);
		int data_len = int(len) - 4;
		// A file shorter than one block is refused at once: an ACK would
		// tell the client it was taken.
		if (!u.upload_base && !upload_open(&u, pkt + 4, data_len)) {
			send_error(0, "File too short");
			printf("Total upload size: %d bytes\n", data_len);
			tralImg_sendLoadDoneMsg(manager_handle);
			finish();
		}
		upload_add(&u, pkt + 4, data_len);
		if (len < ssize_t(TFTP_PACKET_SIZE))
			return upload_finish(&u, k);
		send_ack(k);
	}
}

// The account the server runs as once it has its root: TFTPD_USER, else
// nobody; ids 65534 when the database has no such account (never root's).
void unprivileged_account(uid_t *uid, gid_t *gid)
{
	const char *n = getenv("TFTPD_USER");
	struct passwd *pw = getpwnam(n && *n ? n : "nobody");
	*uid = pw && pw->pw_uid != 0 ? pw->pw_uid : 65534;
	*gid = pw && pw->pw_gid != 0 ? pw->pw_gid : 65534;
	endpwent();
}

// Takes the ids for good: every call checked, and no way back to root.
bool become(uid_t uid, gid_t gid)
{
	if (setgroups(1, &gid) < 0 || setgid(gid) < 0 || setuid(uid) < 0)
		return false;
	return setuid(0) < 0 && getuid() == uid && geteuid() == uid && getgid() == gid &&
	       getegid() == gid;
}

} // namespace

int tftpd_main(int argc, char **argv)
{
	tralLog_init(TFTPD_ENTITY);
	int c;
	while ((c = getopt(argc, argv, "v:")) != -1) {
		if (c == 'v') {
			int v = atoi(optarg);
			tralLog_setLevel(tralLog_levelFromVerbosity(v));
		}
	}
	tralMsg_init(TFTPD_ENTITY, &manager_handle);

	struct sigaction sa = {};
	sa.sa_handler = on_sigterm;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);

	static uint8_t request[TFTP_PACKET_SIZE];
	struct sockaddr_in6 client;
	ssize_t len;
	do {
		memset(request, 0, sizeof request);
		memset(&client, 0, sizeof client);
		if (wait_readable(request_fd, vk_tftp_setting_ms("VK_TFTPD_IDLE_MS", 300000)) <= 0)
			fatal("error during select, exit");
		struct iovec iov = {request, sizeof request};
		struct msghdr msg = {};
		msg.msg_name = &client;
		msg.msg_namelen = sizeof client;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		len = recvmsg(request_fd, &msg, 0);
		if (len < 0)
			fatal("*** error recvmsg < 0\n");
	} while (len == 0);

	session_fd = socket(AF_INET6, SOCK_DGRAM, 0);
	if (session_fd < 0)
		fatal("socket");
	int off = 0;
	// IPv4 clients arrive as mapped addresses.
	setsockopt(session_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
	// No packet is looked at as root: the account is found while the
	// account database is still in reach, and taken inside the new root.
	uid_t uid;
	gid_t gid;
	unprivileged_account(&uid, &gid);
	if (chroot(".") < 0)
		fatal("chroot");
	if (chdir("/") < 0)
		fatal("chdir");
	if (!become(uid, gid))
		fatal("setuid");
	struct sockaddr_in6 any = {};
	any.sin6_family = AF_INET6;
	if (bind(session_fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) < 0)
		fatal("daemon-child bind");
	if (connect(session_fd, reinterpret_cast<struct sockaddr *>(&client), sizeof client) < 0)
		fatal("daemon-child connect");

	uint16_t opcode = len >= 2 ? load_be16(request) : 0;
	if (opcode == TFTP_RRQ)
		send_error(0, "Get not supported");
	else if (opcode == TFTP_WRQ)
		finish(tftpd_receive(session_fd, request, size_t(len)));
	finish();
}
