// mgmt-standin: plays the device management daemons (the system manager
// and the service keeper) on a machine that has none.  It serves the bus
// socket that the binding connects to, answers interest registrations,
// configuration requests and image writes, records every message it
// receives, routes messages addressed to other programs and, on request,
// sends the flash-save and clear events.

#include "common/runtime.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "mgmt/tral_internal.h"

namespace {

const char usage_text[] =
	"Usage: mgmt-standin [--die-after N | --stall-after N]\n"
	"       mgmt-standin [--event save|clear|TYPE [--to ENTITY]] [--get-config] [--write-image FILE]\n"
	"\n"
	"Plays the device management daemons: serves the bus socket, answers\n"
	"interest registrations, configuration requests and image writes,\n"
	"records what it receives and sends events on request.  Without options\n"
	"it serves in the foreground until SIGTERM or SIGINT.\n"
	"\n"
	"Faults (serving):\n"
	"\t--die-after N\texit (status 3, the socket left behind) once the Nth\n"
	"\t\t\tmessage is recorded, before answering it\n"
	"\t--stall-after N\tonce the Nth message is recorded (0: at once), read,\n"
	"\t\t\tanswer and accept nothing more, holding every connection\n"
	"\n"
	"Options (each talks to a running stand-in and exits):\n"
	"\t--event E\tsend event E (save = 0x10000862, clear = 0x10000863,\n"
	"\t\t\tor a number) to every program of ENTITY (default 30, syslogd)\n"
	"\t--get-config\tprint the stored configuration\n"
	"\t--write-image F\twrite file F to flash as an image or configuration\n"
	"\n"
	"Settings (environment):\n"
	"\tTRAL_RUN_DIR\t\tsockets and the message record (/var/run/mgmt)\n"
	"\tTRAL_FLASH_DIR\t\tflash: image.bin, config.bin, log.bin (/var/flash)\n"
	"\tTRAL_IMAGE_FLASH_SIZE\timage flash bytes (4194304)\n"
	"\tTRAL_CONFIG_FLASH_SIZE\tconfiguration flash bytes (65536)\n"
	"\tTRAL_IMAGE_TAG_SIZE\timage tag bytes (256)\n"
	"\tTRAL_TIMEOUT_MS\t\tlongest wait of a client for a reply (10000)\n";

// One accepted connection. `in` holds received bytes not yet cut into messages and `out` holds
// wire bytes not yet sent. `entity` and `pid` stay 0 until the program's HELLO arrives. Setting
// `dead` only marks the client: serve() closes and erases it at the end of the round, so indexes
// and references into `clients` stay valid while messages are handled.
struct Client {
	int fd = -1;
	uint32_t entity = 0;
	uint32_t pid = 0;
	std::string in;
	std::string out;
	bool dead = false;
};

std::vector<Client> clients;
// Stays -1 when the record cannot be opened; record() then does nothing and serving goes on.
int record_fd = -1;
volatile sig_atomic_t stop_requested = 0;

// The faults a test asks for: counts of recorded messages, -1 for none.
long die_after = -1;
long stall_after = -1;
long recorded = 0;
bool stalled;

void on_stop(int) { stop_requested = 1; }

void queue_message(Client &c, const TralMsgHeader &h, const void *body)
{
	unsigned char wire[TRAL_MSG_HEADER_SIZE];
	tralMsg_encodeHeader(&h, wire);
	// A client that stops reading is dropped before it can exhaust memory.
	if (c.out.size() > 2 * size_t(tral::max_body()) + 65536) {
		// The test looks at what was queued earlier, so the queue can pass the bound by one
		// message. The message at hand is discarded.
		c.dead = true;
		return;
	}
	c.out.append(reinterpret_cast<char *>(wire), sizeof wire);
	c.out.append(static_cast<const char *>(body), h.dataLength);
}

// Answers with source and destination swapped and the sequence number copied, so the sender can
// pair the reply with its request. A request without a destination is answered in the name of
// TRAL_EID_PIVOTD.
void reply(Client &c, const TralMsgHeader &req, uint32_t result, const void *body = nullptr, uint32_t len = 0)
{
	TralMsgHeader r = {};
	r.type = req.type;
	r.src = req.dst ? req.dst : TRAL_EID_PIVOTD;
	r.dst = req.src;
	r.flags = TRAL_MSG_FLAG_RESPONSE;
	r.sequenceNumber = req.sequenceNumber;
	r.wordData = result;
	r.dataLength = len;
	queue_message(c, r, body);
}

void record(const TralMsgHeader &h, const unsigned char *body)
{
	if (record_fd < 0)
		return;
	// Each entry: the number of body bytes kept (u32, big-endian), the
	// header as received, those body bytes.  Image bodies are not kept.
	uint32_t kept = h.type == TRAL_MSG_WRITE_IMAGE ? 0 : h.dataLength;
	// A 10-byte body gives an entry of 4 + 28 + 10 = 42 bytes starting 00 00 00 0A. For an image
	// write the prefix is 0 while the header keeps its original dataLength, so a reader must step
	// by the prefix and not by the header.
	std::string entry(4 + TRAL_MSG_HEADER_SIZE, '\0');
	entry[0] = char(kept >> 24);
	entry[1] = char(kept >> 16);
	entry[2] = char(kept >> 8);
	entry[3] = char(kept);
	tralMsg_encodeHeader(&h, reinterpret_cast<unsigned char *>(&entry[4]));
	entry.append(reinterpret_cast<const char *>(body), kept);
	(void)!write(record_fd, entry.data(), entry.size());
}

// What is queued goes out as far as the sockets take it at once.
void flush_clients()
{
	for (Client &c : clients) {
		while (!c.dead && !c.out.empty()) {
			ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n > 0) {
				c.out.erase(0, size_t(n));
				continue;
			}
			if (n < 0 && errno != EAGAIN && errno != EINTR)
				c.dead = true;
			break;
		}
	}
}

// Counts a recorded message against the faults asked for.  Dying, the
// answers to earlier messages still go out; this one gets none.
void count_recorded()
{
	recorded++;
	if (recorded == die_after) {
		flush_clients();
		_exit(3);
	}
	if (recorded == stall_after)
		stalled = true;
}

// Appends the file to `out` and succeeds only on reaching the end of the file with at most `limit`
// bytes in `out`. After a read error or an oversized file, `out` may hold the part read so far. An
// empty file succeeds.
bool read_file(const std::string &path, std::string &out, size_t limit)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0 || out.size() + size_t(n) > limit) {
			close(fd);
			return n == 0;
		}
		out.append(buf, size_t(n));
	}
}

// Decides from the first 64 bytes whether the data is a configuration or an image, checks it
// against the limits of that kind and stores it. The return value becomes the result in the reply.
uint32_t write_image(const unsigned char *body, uint32_t len)
{
	if (len == 0)
		return TRAL_RET_REFUSED;
	// One byte more than is copied, so the block handed to the check is zero-terminated even when
	// all 64 bytes are used.
	char first[65] = {};
	memcpy(first, body, len < 64 ? len : 64);
	if (tralImg_isConfigFileLikely(first)) {
		if (len > tralImg_getConfigFlashSize())
			return TRAL_RET_RESOURCE_EXCEEDED;
		return tral::store_file(tral::flash_dir() + "/config.bin", body, len) ? 0 : TRAL_RET_INTERNAL_ERROR;
	}
	// Added in 64 bits so that large settings cannot wrap the sum. With the defaults in the usage
	// text the capacity is 4194304 + 256 = 4194560, and an image must have 257 to 4194560 bytes.
	uint64_t capacity = uint64_t(tralImg_getImageFlashSize()) + tralImg_getZentrixImageTagSize();
	if (len <= tralImg_getZentrixImageTagSize() || len > capacity)
		return TRAL_RET_REFUSED;
	return tral::store_file(tral::flash_dir() + "/image.bin", body, len) ? 0 : TRAL_RET_INTERNAL_ERROR;
}

void handle(size_t from, const TralMsgHeader &h, const unsigned char *body)
{
	if (h.type != TRAL_MSG_HELLO && h.type != TRAL_MSG_STANDIN_SEND_EVENT) {
		record(h, body);
		count_recorded();
		if (stalled)
			return;
	}
	Client &c = clients[from];
	bool request = h.flags & TRAL_MSG_FLAG_REQUEST;
	switch (h.type) {
	case TRAL_MSG_HELLO:
		c.entity = tral_generic_eid(h.src);
		c.pid = h.src >> 16;
		return;
	case TRAL_MSG_REGISTER_EVENT_INTEREST:
		if (request)
			reply(c, h, 0);
		return;
	case TRAL_MSG_GET_CONFIG_FILE: {
		std::string config;
		bool ok = read_file(tral::flash_dir() + "/config.bin", config, tralImg_getConfigFlashSize());
		if (!ok)
			config.clear();
		reply(c, h, ok ? 0 : TRAL_RET_NOT_FOUND, config.data(), uint32_t(config.size()));
		return;
	}
	case TRAL_MSG_WRITE_IMAGE:
		reply(c, h, write_image(body, h.dataLength));
		return;
	case TRAL_MSG_STANDIN_SEND_EVENT: {
		uint32_t to = TRAL_EID_SYSLOGD;
		if (h.dataLength >= 4)
			to = load_be32(body);
		uint32_t sent = 0;
		for (Client &o : clients) {
			if (o.dead || o.entity != tral_generic_eid(to))
				continue;
			TralMsgHeader ev = {};
			ev.type = h.wordData;
			ev.src = TRAL_EID_PIVOTD;
			ev.dst = tral_specific_eid(o.pid, o.entity);
			ev.flags = TRAL_MSG_FLAG_EVENT;
			queue_message(o, ev, nullptr);
			sent++;
		}
		unsigned char count[4] = {(unsigned char)(sent >> 24), (unsigned char)(sent >> 16),
								  (unsigned char)(sent >> 8), (unsigned char)sent};
		reply(clients[from], h, sent ? 0 : TRAL_RET_NOT_FOUND, count, 4);
		return;
	}
	case TRAL_MSG_LOAD_STARTING:
	case TRAL_MSG_LOAD_DONE:
	case TRAL_MSG_PING_STATE_CHANGED:
		return;
	default:
		break;
	}
	uint32_t dst = tral_generic_eid(h.dst);
	if (dst != TRAL_EID_PIVOTD && dst != TRAL_EID_WARDEN) {
		for (size_t i = 0; i < clients.size(); i++) {
			Client &o = clients[i];
			if (i != from && !o.dead && o.entity == dst && (h.dst >> 16 == 0 || h.dst >> 16 == o.pid))
				queue_message(o, h, body);
		}
		return;
	}
	if (request)
		reply(c, h, TRAL_RET_INVALID_ARGUMENTS);
}

void take_input(size_t i)
{
	Client &c = clients[i];
	size_t used = 0;
	while (!c.dead && !stalled && c.in.size() - used >= TRAL_MSG_HEADER_SIZE) {
		TralMsgHeader h;
		tralMsg_decodeHeader(reinterpret_cast<const unsigned char *>(c.in.data() + used), &h);
		if (h.dataLength > tral::max_body()) {
			c.dead = true;
			return;
		}
		if (c.in.size() - used - TRAL_MSG_HEADER_SIZE < h.dataLength)
			break;
		// A copy: handle() may queue to this client, and the body must not
		// depend on c.in staying where it is.
		std::string body = c.in.substr(used + TRAL_MSG_HEADER_SIZE, h.dataLength);
		used += TRAL_MSG_HEADER_SIZE + h.dataLength;
		handle(i, h, reinterpret_cast<const unsigned char *>(body.data()));
	}
	clients[i].in.erase(0, used);
}

int serve()
{
	std::string run = tral::run_dir();
	std::string flash = tral::flash_dir();
	mkdir(run.c_str(), 0755);
	mkdir(flash.c_str(), 0700);
	std::string bus = tral::bus_path();
	std::string tmp = run + "/bus.tmp" + std::to_string(getpid());
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (tmp.size() >= sizeof sa.sun_path) {
		fprintf(stderr, "mgmt-standin: run folder path too long: %s\n", run.c_str());
		return 1;
	}
	memcpy(sa.sun_path, tmp.c_str(), tmp.size() + 1);
	int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	unlink(tmp.c_str());
	if (lfd < 0 || bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0 ||
		chmod(tmp.c_str(), 0666) != 0) {
		fprintf(stderr, "mgmt-standin: cannot serve %s: %s\n", bus.c_str(), strerror(errno));
		return 1;
	}
	record_fd = open(tral::record_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

	struct sigaction act = {};
	act.sa_handler = on_stop;
	sigaction(SIGTERM, &act, nullptr);
	sigaction(SIGINT, &act, nullptr);
	signal(SIGPIPE, SIG_IGN);
	sigset_t block, during_wait;
	sigemptyset(&block);
	sigaddset(&block, SIGTERM);
	sigaddset(&block, SIGINT);
	sigprocmask(SIG_BLOCK, &block, &during_wait);
	sigdelset(&during_wait, SIGTERM);
	sigdelset(&during_wait, SIGINT);

	// Ready once the socket has its name: a client never meets a socket that
	// is bound but not yet listening.
	if (rename(tmp.c_str(), bus.c_str()) != 0) {
		fprintf(stderr, "mgmt-standin: cannot serve %s: %s\n", bus.c_str(), strerror(errno));
		return 1;
	}

	if (stall_after == 0)
		stalled = true;
	std::vector<struct pollfd> fds;
	while (!stop_requested) {
		if (stalled) {
			// Nothing more is read, answered or accepted: the clients meet
			// services that hang.
			ppoll(nullptr, 0, nullptr, &during_wait);
			continue;
		}
		fds.clear();
		fds.push_back({lfd, POLLIN, 0});
		for (Client &c : clients)
			fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
		if (ppoll(fds.data(), fds.size(), nullptr, &during_wait) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (size_t i = 0; i < clients.size(); i++) {
			short re = fds[i + 1].revents;
			Client &c = clients[i];
			if (re & (POLLIN | POLLHUP | POLLERR)) {
				char buf[65536];
				ssize_t n = read(c.fd, buf, sizeof buf);
				if (n > 0) {
					c.in.append(buf, size_t(n));
					take_input(i);
				} else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
					clients[i].dead = true;
				}
			}
		}
		flush_clients();
		for (size_t i = clients.size(); i-- > 0;) {
			if (clients[i].dead) {
				close(clients[i].fd);
				clients.erase(clients.begin() + long(i));
			}
		}
		if (fds[0].revents & POLLIN) {
			for (;;) {
				int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
				if (cfd < 0)
					break;
				Client c;
				c.fd = cfd;
				clients.push_back(std::move(c));
			}
		}
	}
	unlink(bus.c_str());
	return 0;
}

// Accepts a name or a number in C notation, so "save" and "0x10000862" are the same. Returns 0,
// which control() treats as invalid, for an empty word, trailing characters or a value above 32
// bits.
uint32_t event_type(const char *word)
{
	if (strcmp(word, "save") == 0)
		return TRAL_MSG_WRITE_SYSLOG_TO_FLASH;
	if (strcmp(word, "clear") == 0)
		return TRAL_MSG_CLEAR_SYSLOG;
	char *end;
	unsigned long v = strtoul(word, &end, 0);
	if (!*word || *end || v > 0xFFFFFFFFul)
		return 0;
	return uint32_t(v);
}

// Runs the chosen commands over one connection, in the order event, image, configuration, whatever
// the order of the options. A failed command does not stop the later ones, but makes the exit
// status 1.
int control(int argc, char **argv)
{
	const char *event = nullptr, *image = nullptr;
	uint32_t to = TRAL_EID_SYSLOGD;
	bool get_config = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--event" && i + 1 < argc)
			event = argv[++i];
		else if (a == "--to" && i + 1 < argc)
			to = uint32_t(strtoul(argv[++i], nullptr, 0));
		else if (a == "--write-image" && i + 1 < argc)
			image = argv[++i];
		else if (a == "--get-config")
			get_config = true;
		else {
			fputs(usage_text, stderr);
			return 1;
		}
	}
	TralMsgHandle h = nullptr;
	TralRet ret = tralMsg_init(0, &h);
	if (ret != TRAL_RET_SUCCESS) {
		fprintf(stderr, "mgmt-standin: no stand-in at %s (%d)\n", tral::bus_path().c_str(), ret);
		return 1;
	}
	int status = 0;
	if (event) {
		uint32_t type = event_type(event);
		unsigned char dest[4] = {(unsigned char)(to >> 24), (unsigned char)(to >> 16), (unsigned char)(to >> 8),
								 (unsigned char)to};
		ret = type ? tral_request(h, TRAL_MSG_STANDIN_SEND_EVENT, type, dest, 4) : TRAL_RET_INVALID_ARGUMENTS;
		printf("event 0x%x: %d\n", type, ret);
		status |= ret != TRAL_RET_SUCCESS;
	}
	if (image) {
		std::string data;
		// The file travels as the body of a single message, and the server drops a client that
		// announces more than max_body().
		if (!read_file(image, data, tral::max_body())) {
			fprintf(stderr, "mgmt-standin: cannot read %s\n", image);
			status = 1;
		} else {
			ret = tralImg_writeImage(data.data(), uint32_t(data.size()), h);
			printf("write image: %d\n", ret);
			status |= ret != TRAL_RET_SUCCESS;
		}
	}
	if (get_config) {
		TralMsgHeader req = {};
		req.type = TRAL_MSG_GET_CONFIG_FILE;
		req.src = TRAL_EID_TFTPD;
		req.dst = TRAL_EID_PIVOTD;
		req.flags = TRAL_MSG_FLAG_REQUEST;
		TralMsgHeader *rep = nullptr;
		ret = tralMsg_send(h, &req);
		if (ret == TRAL_RET_SUCCESS)
			ret = tralMsg_receive(h, &rep);
		if (ret == TRAL_RET_SUCCESS) {
			fwrite(tralMsg_body(rep), 1, rep->dataLength, stdout);
			// The exchange can succeed while the reply reports a failure: without a stored
			// configuration nothing is printed and the status is 1.
			status |= rep->wordData != 0;
		} else {
			status = 1;
		}
		tralMem_free(rep);
	}
	tralMsg_cleanup(&h);
	return status;
}

}  // namespace

// The own allocation functions and container hooks (common/runtime.cpp):
// a failure ends the stand-in with a message.
void vk_runtime_out_of_memory()
{
	fputs("mgmt-standin: memory exhausted\n", stderr);
	exit(1);
}

void vk_runtime_misuse(const char *what)
{
	fprintf(stderr, "mgmt-standin: %s\n", what);
	abort();
}

int main(int argc, char **argv)
{
	if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs(usage_text, stdout);
		return 0;
	}
	int i = 1;
	for (; i + 1 < argc; i += 2) {
		long *fault = strcmp(argv[i], "--die-after") == 0   ? &die_after
		              : strcmp(argv[i], "--stall-after") == 0 ? &stall_after
		                                                      : nullptr;
		if (!fault)
			break;
		char *end;
		*fault = strtol(argv[i + 1], &end, 10);
		if (*end || !*argv[i + 1] || *fault < 0) {
			fputs(usage_text, stderr);
			return 1;
		}
	}
	if (i > 1) {
		if (i < argc) {
			fputs(usage_text, stderr);
			return 1;
		}
		return serve();
	}
	if (argc > 1)
		return control(argc, argv);
	return serve();
}
