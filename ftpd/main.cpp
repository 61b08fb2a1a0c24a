// quayd: waits on the listening socket it was given as descriptor 3, forks
// one child per control connection, and in the child greets the client and
// hands each command line to the dispatcher.

#include "common/runtime.h"
#include "common/sleep.h"
#include "ftpd/quayd.h"
#include "ftpd/quayd_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The server or a session cannot go on: said in the log, and it ends.
void report_runtime_failure(const char *what)
{
	quayd_log(3, "main", __LINE__, "%s", what);
}

// The listener's own: the inherited listening socket, the management
// handle and the side of the last client accepted.
int listensocket = 3;
TralMsgHandle msgHandle;
int accessMode;

// The sessions running now, for the caps on sessions in all and per client
// address.  Slots are freed by the SIGCHLD handler; the accept loop fills
// them with SIGCHLD blocked.
struct session_slot {
	volatile pid_t pid;
	struct in6_addr addr;
};
session_slot *sessions;
long max_sessions, max_per_host;

void handler_sigterm(int)
{
	_exit(0);
}

void handler_sigchld(int)
{
	int saved = errno;
	pid_t pid;
	while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
		for (long i = 0; i < max_sessions; i++)
			if (sessions[i].pid == pid)
				sessions[i].pid = 0;
	errno = saved;
}

void set_handler(int sig, void (*handler)(int))
{
	struct sigaction act = {};
	act.sa_handler = handler;
	sigemptyset(&act.sa_mask);
	sigaction(sig, &act, nullptr);
}

// A free slot for a session from addr, or -1 when a cap is reached.
long session_slot_for(const struct in6_addr &addr)
{
	long free_slot = -1, same = 0;
	for (long i = 0; i < max_sessions; i++) {
		if (sessions[i].pid == 0) {
			if (free_slot < 0)
				free_slot = i;
		} else if (memcmp(&sessions[i].addr, &addr, sizeof addr) == 0) {
			same++;
		}
	}
	if (same >= max_per_host)
		return -1;
	return free_slot;
}

void usage(const char *prog)
{
	printf("Usage: %s [-v verbosity_level]\n-h print this help\n-v verbosity level (2-max, "
	       "1-terse, 0-errors only)\n",
	       prog);
	exit(0);
}

// Records both ends of the control connection; IPv4 clients on the
// dual-stack socket come as IPv4-mapped addresses.
void record_addresses()
{
	struct sockaddr_storage peer, local;
	socklen_t plen = sizeof peer, llen = sizeof local;
	if (getpeername(session.control_in, reinterpret_cast<sockaddr *>(&peer), &plen) < 0) {
		control_printf(REPLY_FAIL, "421-Could not get peer IP address.\r\n421 %s.",
		               strerror(errno));
		exit(0);
	}
	if (getsockname(session.control_in, reinterpret_cast<sockaddr *>(&local), &llen) < 0)
		memset(&local, 0, sizeof local);
	int one = 1;
	setsockopt(session.control_in, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
	setsockopt(session.control_in, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
	// A reply is written whole; held back for the client's acknowledgement
	// of the one before, the 226 after a small download waits a delayed ACK.
	setsockopt(session.control_in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

	auto to_v4 = [](const sockaddr_storage &s, sockaddr_in &out) {
		memset(&out, 0, sizeof out);
		out.sin_family = AF_INET;
		if (s.ss_family == AF_INET) {
			out = reinterpret_cast<const sockaddr_in &>(s);
			return true;
		}
		const auto &s6 = reinterpret_cast<const sockaddr_in6 &>(s);
		if (s.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
			memcpy(&out.sin_addr, &s6.sin6_addr.s6_addr[12], 4);
			out.sin_port = s6.sin6_port;
			return true;
		}
		return false;
	};
	if (to_v4(peer, session.remotename)) {
		to_v4(local, session.name);
		inet_ntop(AF_INET, &session.remotename.sin_addr, session.remotehostname,
		          sizeof session.remotehostname);
	} else {
		session.control_v6 = true;
		session.remotename6 = reinterpret_cast<sockaddr_in6 &>(peer);
		session.name6 = reinterpret_cast<sockaddr_in6 &>(local);
		inet_ntop(AF_INET6, &session.remotename6.sin6_addr, session.remotehostname,
		          sizeof session.remotehostname);
	}
}

[[noreturn]] void serve_control_connection()
{
	session.control_timeout = 300;
	session.data_timeout = 300;
	session.xfer_bufsize = 40960;
	// Test settings shorten the time-outs; the device runs with the above.
	if (long t = config_number("CONTROL_TIMEOUT", 0))
		session.control_timeout = int(t);
	if (long t = config_number("DATA_TIMEOUT", 0))
		session.data_timeout = int(t);
	record_addresses();
	// The greeting does not wait for the split of the session.
	control_printf(REPLY_OK, "220 %s", "Ftp firmware update utility");
	prelogin_start();
	// A client that never speaks is dropped as well.
	alarm(unsigned(session.control_timeout));
	control_loop();
}

// Errors of accept that say nothing about the listening socket.
bool accept_error_passes(int err)
{
	switch (err) {
	case EINTR:
	case ECONNABORTED:
	case EPROTO:
	case EPERM:
	case ENETDOWN:
	case ENOPROTOOPT:
	case EHOSTDOWN:
	case ENONET:
	case EHOSTUNREACH:
	case EOPNOTSUPP:
	case ENETUNREACH:
	case ETIMEDOUT:
		return true;
	default:
		return false;
	}
}

bool accept_error_is_shortage(int err)
{
	return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void refuse_connection(int fd)
{
	static const char text[] = "421 Too many sessions, try again later.\r\n";
	ssize_t r = send(fd, text, sizeof text - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
	(void)r;
	close(fd);
}

} // namespace

int quayd_main(int argc, char **argv)
{
	quayd_session_make();
	vk_runtime_report = report_runtime_failure;
	tralLog_init(25);
	int opt;
	opterr = 0;
	while ((opt = getopt(argc, argv, "v:h")) != -1) {
		if (opt == 'h')
			usage(argv[0]);
		if (opt == 'v') {
			int v = atoi(optarg);
			tralLog_setLevel(v == 0 ? 3 : v == 1 ? 5 : 7);
		}
	}
	int ret = tralMsg_init(25, &msgHandle);
	if (ret != 0) {
		log_log(3, "main", __LINE__, "Could not initialize msgHandle, ret=%d", ret);
		exit(1);
	}
	if (!config_init()) {
		control_printf(REPLY_FAIL, "421 Unable to open configuration file.");
		exit(1);
	}
	if (chdir("/") < 0)
		exit(1);
	hidegroups_init();
	if (!prelogin_init())
		exit(1);
	// Time zone data is read now: a session looks at no file outside its
	// root.
	tzset();

	max_sessions = config_number("MAX_SESSIONS", 32);
	max_per_host = config_number("MAX_SESSIONS_PER_HOST", 8);
	if (max_sessions < 1)
		max_sessions = 1;
	sessions = static_cast<session_slot *>(calloc(size_t(max_sessions), sizeof *sessions));
	if (!sessions)
		exit(1);

	set_handler(SIGTERM, handler_sigterm);
	set_handler(SIGALRM, handler_sigalrm);
	set_handler(SIGPIPE, SIG_IGN);
	set_handler(SIGCHLD, handler_sigchld);

	struct pollfd p = {listensocket, POLLIN, 0};
	int r;
	do
		r = poll(&p, 1, -1);
	while (r < 0 && errno == EINTR);
	if (r <= 0)
		exit(0);

	sigset_t chld, old;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	long backoff_ms = 0;
	for (;;) {
		struct sockaddr_in6 client;
		socklen_t len = sizeof client;
		int fd = accept4(listensocket, reinterpret_cast<sockaddr *>(&client), &len, SOCK_CLOEXEC);
		if (fd < 0) {
			int err = errno;
			if (accept_error_passes(err))
				continue;
			if (accept_error_is_shortage(err)) {
				// Out of descriptors or memory: wait for sessions to end.
				backoff_ms = backoff_ms ? (backoff_ms * 2 > 1000 ? 1000 : backoff_ms * 2) : 10;
				vk_sleep_us((unsigned long long)backoff_ms * 1000);
				continue;
			}
			log_log(3, "main", __LINE__, "accept of connection failed, exit server.");
			exit(0);
		}
		backoff_ms = 0;

		char text[INET6_ADDRSTRLEN + 1] = "";
		struct in6_addr key = {};
		if (client.sin6_family == AF_INET6) {
			inet_ntop(AF_INET6, &client.sin6_addr, text, sizeof text);
			key = client.sin6_addr;
		} else if (client.sin6_family == AF_INET) {
			auto &c4 = reinterpret_cast<sockaddr_in &>(client);
			inet_ntop(AF_INET, &c4.sin_addr, text, sizeof text);
			memcpy(&key.s6_addr[12], &c4.sin_addr, 4);
		}
		log_log(7, "main", __LINE__, "client ip=%s", text);
		char address[128];
		const char *shown = text;
		if (strchr(text, '.') && strstr(text, ":ffff:"))
			shown = strrchr(text, ':') + 1;
		snprintf(address, sizeof address, "%s", shown);
		log_log(7, "main", __LINE__, "checking accessMode for %s", address);
		accessMode = tralNet_isAddressOnLanSide(address) ? 1 : 2;
		log_log(7, "main", __LINE__, "accessMode=%d", accessMode);

		sigprocmask(SIG_BLOCK, &chld, &old);
		long slot = session_slot_for(key);
		if (slot < 0) {
			sigprocmask(SIG_SETMASK, &old, nullptr);
			log_log(5, "main", __LINE__, "session limit reached, %s refused", address);
			refuse_connection(fd);
			continue;
		}
		pid_t pid = fork();
		if (pid > 0) {
			sessions[slot].pid = pid;
			sessions[slot].addr = key;
		}
		sigprocmask(SIG_SETMASK, &old, nullptr);
		if (pid != 0) {
			close(fd);
			continue;
		}

		// The child: the connection becomes descriptors 0 and 2; nothing
		// of the parent's listening stays open.
		set_handler(SIGCHLD, SIG_DFL);
		free(sessions);
		sessions = nullptr;
		max_sessions = 0;
		if (dup2(fd, 0) < 0 || dup2(fd, 2) < 0)
			_exit(0);
		close(fd);
		close(listensocket);
		tralMsg_cleanup(&msgHandle);
		serve_control_connection();
	}
}
