// Messages to and from the management daemons: one stream connection per
// handle to the services' bus socket, each message a 28-byte big-endian
// header and its body.  The event handle is an epoll descriptor that is
// readable while the connection has data or a message waits in the queue
// of messages kept back by tralMsg_sendAndGetReply.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "mgmt/tral_internal.h"

struct tral_msg_handle {
	int sock = -1;
	int queued_fd = -1;  // eventfd: non-zero while `queue` holds messages
	int event_fd = -1;   // epoll over sock and queued_fd
	uint32_t entity = 0;
	uint16_t next_sequence = 1;
	bool broken = false;
	std::string input;  // bytes read that do not yet make a whole message
	std::deque<TralMsgHeader *> queue;
};

namespace {

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

void mark_queue(tral_msg_handle *h)
{
	uint64_t v;
	if (h->queue.empty()) {
		while (read(h->queued_fd, &v, sizeof v) < 0 && errno == EINTR) {
		}
	} else {
		v = 1;
		while (write(h->queued_fd, &v, sizeof v) < 0 && errno == EINTR) {
		}
	}
}

// Moves every whole message of the input buffer to the queue.  False when
// the peer sent something no message can be.
bool take_messages(tral_msg_handle *h)
{
	size_t used = 0;
	bool ok = true;
	while (h->input.size() - used >= TRAL_MSG_HEADER_SIZE) {
		TralMsgHeader hdr;
		tralMsg_decodeHeader(reinterpret_cast<const unsigned char *>(h->input.data() + used), &hdr);
		if (hdr.dataLength > tral::max_body()) {
			ok = false;
			break;
		}
		if (h->input.size() - used - TRAL_MSG_HEADER_SIZE < hdr.dataLength)
			break;
		TralMsgHeader *m = tralMsg_alloc(hdr.dataLength);
		if (!m) {
			ok = false;
			break;
		}
		*m = hdr;
		memcpy(tralMsg_body(m), h->input.data() + used + TRAL_MSG_HEADER_SIZE, hdr.dataLength);
		h->queue.push_back(m);
		used += TRAL_MSG_HEADER_SIZE + hdr.dataLength;
	}
	h->input.erase(0, used);
	return ok;
}

// Reads what the connection has, waiting at most until deadline for the
// first byte.  False when the connection failed or the time ran out.
bool read_some(tral_msg_handle *h, uint64_t deadline)
{
	if (h->broken)
		return false;
	for (;;) {
		char buf[65536];
		ssize_t n = read(h->sock, buf, sizeof buf);
		if (n > 0) {
			h->input.append(buf, size_t(n));
			if (!take_messages(h)) {
				h->broken = true;
				return false;
			}
			return true;
		}
		if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
			h->broken = true;
			return false;
		}
		if (n < 0 && errno == EINTR)
			continue;
		int left = tral::left_ms(deadline);
		if (left == 0)
			return false;
		struct pollfd pfd = {h->sock, POLLIN, 0};
		if (poll(&pfd, 1, left) < 0 && errno != EINTR)
			return false;
	}
}

// A stream connect waits while the listener's backlog is full; the send
// time-out bounds that wait (EAGAIN when it ran out).
bool connect_until(int sock, const struct sockaddr_un &sa, uint64_t deadline)
{
	for (;;) {
		int left = tral::left_ms(deadline);
		if (left == 0)
			return false;
		struct timeval tv = {left / 1000, (left % 1000) * 1000};
		if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
			return false;
		if (connect(sock, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa) == 0)
			break;
		if (errno != EINTR)
			return false;
	}
	struct timeval none = {0, 0};
	setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
	return true;
}

TralMsgHeader *pop(tral_msg_handle *h)
{
	TralMsgHeader *m = h->queue.front();
	h->queue.pop_front();
	mark_queue(h);
	return m;
}

TralRet receive_until(tral_msg_handle *h, TralMsgHeader **msg, uint64_t deadline)
{
	if (!h || !msg)
		return TRAL_RET_INVALID_ARGUMENTS;
	*msg = nullptr;
	while (h->queue.empty()) {
		if (!read_some(h, deadline)) {
			if (!h->queue.empty())
				break;
			return h->broken ? TRAL_RET_COMM_ERROR : TRAL_RET_TIMED_OUT;
		}
	}
	*msg = pop(h);
	return TRAL_RET_SUCCESS;
}

// The body need not follow the header in memory: an image is sent from the
// caller's buffer, not from a copy of it.
TralRet send_until(tral_msg_handle *h, const TralMsgHeader *m, const void *body, uint64_t deadline)
{
	if (h->broken)
		return TRAL_RET_COMM_ERROR;
	if (m->dataLength > tral::max_body())
		return TRAL_RET_RESOURCE_EXCEEDED;
	unsigned char hdr[TRAL_MSG_HEADER_SIZE];
	tralMsg_encodeHeader(m, hdr);
	if (!tral::write_all(h->sock, hdr, sizeof hdr, deadline) ||
		!tral::write_all(h->sock, body, m->dataLength, deadline)) {
		// Part of a message may have gone out: the stream cannot be trusted.
		h->broken = true;
		return TRAL_RET_COMM_ERROR;
	}
	return TRAL_RET_SUCCESS;
}

TralRet send_and_get_reply(tral_msg_handle *h, TralMsgHeader *msg, const void *body)
{
	if (msg->sequenceNumber == 0) {
		msg->sequenceNumber = h->next_sequence++;
		if (h->next_sequence == 0)
			h->next_sequence = 1;
	}
	uint64_t deadline = tral::now_ms() + uint64_t(tral::timeout_ms());
	TralRet ret = send_until(h, msg, body, deadline);
	if (ret != TRAL_RET_SUCCESS)
		return ret;
	// Messages that are not the reply stay queued, in order, for the next
	// receive; the queue is searched before each read.
	size_t seen = 0;
	for (;;) {
		for (; seen < h->queue.size(); seen++) {
			TralMsgHeader *m = h->queue[seen];
			if ((m->flags & TRAL_MSG_FLAG_RESPONSE) && m->sequenceNumber == msg->sequenceNumber &&
				m->type == msg->type) {
				uint32_t result = m->wordData;
				h->queue.erase(h->queue.begin() + long(seen));
				tralMem_free(m);
				mark_queue(h);
				if (result > 0x7FFFFFFF)
					return TRAL_RET_INTERNAL_ERROR;
				return static_cast<TralRet>(result);
			}
		}
		mark_queue(h);
		if (!read_some(h, deadline))
			return h->broken ? TRAL_RET_COMM_ERROR : TRAL_RET_TIMED_OUT;
	}
}

}  // namespace

TralRet tralMsg_init(uint32_t entity, TralMsgHandle *handle)
{
	if (!handle)
		return TRAL_RET_INVALID_ARGUMENTS;
	*handle = nullptr;
	std::string path = tral::bus_path();
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof sa.sun_path)
		return TRAL_RET_INVALID_ARGUMENTS;
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);

	auto *h = new tral_msg_handle;
	h->entity = tral_generic_eid(entity);
	h->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	h->queued_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	h->event_fd = epoll_create1(EPOLL_CLOEXEC);
	TralRet ret = TRAL_RET_INTERNAL_ERROR;
	if (h->sock >= 0 && h->queued_fd >= 0 && h->event_fd >= 0) {
		ret = TRAL_RET_COMM_ERROR;
		uint64_t deadline = tral::now_ms() + uint64_t(tral::timeout_ms());
		if (connect_until(h->sock, sa, deadline)) {
			fcntl(h->sock, F_SETFL, fcntl(h->sock, F_GETFL) | O_NONBLOCK);
			struct epoll_event ev = {};
			ev.events = EPOLLIN;
			ev.data.fd = h->sock;
			epoll_ctl(h->event_fd, EPOLL_CTL_ADD, h->sock, &ev);
			ev.data.fd = h->queued_fd;
			epoll_ctl(h->event_fd, EPOLL_CTL_ADD, h->queued_fd, &ev);
			TralMsgHeader hello = {};
			hello.type = TRAL_MSG_HELLO;
			hello.src = tral_specific_eid(uint32_t(getpid()), h->entity);
			hello.flags = TRAL_MSG_FLAG_EVENT;
			ret = send_until(h, &hello, nullptr, deadline);
		}
	}
	if (ret != TRAL_RET_SUCCESS) {
		TralMsgHandle tmp = h;
		tralMsg_cleanup(&tmp);
		return ret;
	}
	*handle = h;
	return TRAL_RET_SUCCESS;
}

void tralMsg_cleanup(TralMsgHandle *handle)
{
	if (!handle || !*handle)
		return;
	tral_msg_handle *h = *handle;
	close_fd(h->event_fd);
	close_fd(h->queued_fd);
	close_fd(h->sock);
	for (TralMsgHeader *m : h->queue)
		tralMem_free(m);
	delete h;
	*handle = nullptr;
}

TralRet tralMsg_send(TralMsgHandle h, const TralMsgHeader *msg)
{
	if (!h || !msg)
		return TRAL_RET_INVALID_ARGUMENTS;
	return send_until(h, msg, tralMsg_body(msg), tral::now_ms() + uint64_t(tral::timeout_ms()));
}

TralRet tralMsg_receive(TralMsgHandle h, TralMsgHeader **msg)
{
	return receive_until(h, msg, tral::now_ms() + uint64_t(tral::timeout_ms()));
}

TralRet tralMsg_receiveWithTimeout(TralMsgHandle h, TralMsgHeader **msg, uint32_t timeout_ms)
{
	return receive_until(h, msg, tral::now_ms() + timeout_ms);
}

TralRet tralMsg_sendAndGetReply(TralMsgHandle h, TralMsgHeader *msg)
{
	if (!h || !msg)
		return TRAL_RET_INVALID_ARGUMENTS;
	return send_and_get_reply(h, msg, tralMsg_body(msg));
}

TralRet tralMsg_getEventHandle(TralMsgHandle h, int *fd)
{
	if (!h || !fd)
		return TRAL_RET_INVALID_ARGUMENTS;
	*fd = h->event_fd;
	return TRAL_RET_SUCCESS;
}

// The stand-in's control request and the image write share this: a request
// with a body, answered by a reply whose word data is the result.
TralRet tral_request(TralMsgHandle h, uint32_t type, uint32_t word, const void *body, uint32_t length)
{
	if (!h)
		return TRAL_RET_INVALID_ARGUMENTS;
	TralMsgHeader m = {};
	m.type = type;
	m.src = tral_specific_eid(uint32_t(getpid()), h->entity);
	m.dst = TRAL_EID_PIVOTD;
	m.flags = TRAL_MSG_FLAG_REQUEST;
	m.wordData = word;
	m.dataLength = length;
	return send_and_get_reply(h, &m, body);
}

uint32_t tral_handle_entity(TralMsgHandle h) { return h ? h->entity : 0; }
