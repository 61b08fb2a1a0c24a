// Data connections (PORT, EPRT, PASV, EPSV), downloads, uploads, the abort
// check, and the listings sent over a data connection.

#include "common/fd.h"
#include "common/sleep.h"
#include "ftpd/quayd.h"
#include "ftpd/quayd_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

// Uploads are received in chunks of this size: smaller ones cost a fifth
// of the throughput in system calls.
constexpr size_t upload_chunk = 65536;

// The value -1 means that no socket is listening, so this can be called at any time and a second
// call does nothing. dataconn tests for the same value before it accepts.
void close_pasvsock()
{
	if (session.pasvsock >= 0)
		close(session.pasvsock);
	session.pasvsock = -1;
}

// Applied to listening, accepted and outgoing data sockets alike. The results are not checked,
// since a transfer also works with the kernel's defaults. The piece size used in retr_binary was
// measured against this send buffer, so changing one means measuring the other again.
void data_socket_options(int fd)
{
	int one = 1, sndbuf = 65536;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

bool fxp_allowed()
{
	return option_begins("ALLOW_FXP", "yes");
}

// True means that the 500 reply has already been sent and the caller must just return.
// command_epsv sets the flag for EPSV ALL, and PORT, EPRT and PASV ask here before they touch any
// state.
bool refuse_after_epsvall()
{
	if (!session.epsvall)
		return false;
	control_printf(REPLY_FAIL, "500 EPSV ALL has been called.");
	return true;
}

// The data peer of a passive connection must be the client itself.
bool peer_is_client(const struct sockaddr_storage &peer)
{
	// Only addresses are compared, not ports, as a client's data connection comes from another
	// port than its control connection. The address family must match that of the control
	// connection too, so an IPv4 peer never matches an IPv6 session.
	if (peer.ss_family == AF_INET)
		return !session.control_v6 && reinterpret_cast<const sockaddr_in &>(peer).sin_addr.s_addr ==
		                          session.remotename.sin_addr.s_addr;
	if (peer.ss_family == AF_INET6)
		return session.control_v6 &&
		       memcmp(&reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr,
		              &session.remotename6.sin6_addr, sizeof(struct in6_addr)) == 0;
	return false;
}

// Expects addr in network byte order and port in host order. The newest of PORT, EPRT, PASV and
// EPSV decides the mode: clearing pasv and closing the listener here makes dataconn connect out,
// even when a PASV came before.
void set_active_peer_v4(in_addr_t addr, unsigned port)
{
	memset(&session.sa, 0, sizeof session.sa);
	session.sa.sin_family = AF_INET;
	session.sa.sin_addr.s_addr = addr;
	session.sa.sin_port = htons(uint16_t(port));
	session.sa_is_v6 = false;
	session.pasv = 0;
	close_pasvsock();
}

// Arms the data alarm: when it strikes, fd is closed and the session ends
// with the data time-out reply.
void arm_data_alarm(int fd)
{
	// The descriptor is stored before the alarm is set, so that an alarm finds the one it belongs
	// to.
	session.alarm_type = fd;
	alarm(unsigned(session.data_timeout));
}

void disarm_data_alarm()
{
	// The descriptor is forgotten first, so that an alarm from here on is not taken for one on a
	// transfer that is over. The alarm then counts the idle time of the control connection again.
	session.alarm_type = 0;
	alarm(unsigned(session.control_timeout));
}

// A socket may take only part of a buffer, so the loop goes on from where the last write stopped.
// On false, errno still holds the reason and the callers put it into their reply; how much went
// out before is not reported.
bool send_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		p += w;
		n -= size_t(w);
	}
	return true;
}

// Where test_abort or fclose has already closed the descriptor, the callers set session.sock to -1
// themselves instead of calling this. A second close could hit an unrelated descriptor that got
// the same number.
void close_data()
{
	if (session.sock >= 0)
		close(session.sock);
	session.sock = -1;
}

// A binary download goes out in sendfile calls that a timer cuts short a
// few times a second: between calls the loop re-arms the data alarm and
// looks for ABOR, also while the peer is stalled.  How much one call asks
// for was measured against a local peer, with the 64 KiB send buffer of
// every data connection: where the peer runs on another CPU, a call larger
// than the buffer holds its data back until the buffer is full and costs
// a third of the throughput, so calls stay at xfer_bufsize; on a single
// CPU large calls save the switches and take 0.6 of the time.  Without a
// timer the calls stay at xfer_bufsize as well.
constexpr long send_tick_ns = 200 * 1000 * 1000;
constexpr size_t send_piece_max = size_t(1) << 30;

// Does nothing, but has to exist: the default action of SIGUSR1 would end the process, and an
// ignored signal would not interrupt sendfile.
void send_tick_handler(int)
{
}

// Counts the CPUs this process may run on, not those of the machine. If the query fails the answer
// is false, which keeps the smaller pieces.
bool single_cpu()
{
	cpu_set_t set;
	return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

// Owns the timer and the borrowed SIGUSR1 disposition for one download, which is why it cannot be
// copied. If either cannot be set up, armed_ stays false and every method turns into a no-op, so
// retr_binary needs no separate path for that case.
class send_tick {
public:
	send_tick()
	{
		struct sigaction act = {};
		act.sa_handler = send_tick_handler;
		sigemptyset(&act.sa_mask);
		// No SA_RESTART: the tick is there to end a blocked sendfile.
		if (sigaction(SIGUSR1, &act, &saved_) < 0)
			return;
		struct sigevent ev = {};
		ev.sigev_notify = SIGEV_SIGNAL;
		ev.sigev_signo = SIGUSR1;
		armed_ = timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
		if (!armed_)
			sigaction(SIGUSR1, &saved_, nullptr);
	}
	~send_tick() { end(); }
	send_tick(const send_tick &) = delete;
	send_tick &operator=(const send_tick &) = delete;

	// Deletes the timer; called before the transfer's reply, so that the
	// client that reads it finds the session without it.
	void end()
	{
		// Runs twice on the normal path, once by the explicit call and once from the destructor.
		// The flag makes the second run do nothing.
		if (!armed_)
			return;
		armed_ = false;
		// A tick that struck before the delete has been handled once
		// timer_delete returns; only then does the old disposition return.
		timer_delete(timer_);
		sigaction(SIGUSR1, &saved_, nullptr);
	}

	// How much one call may send.
	size_t piece(size_t fallback) const { return armed_ && single_cpu() ? send_piece_max : fallback; }
	void start() { set(send_tick_ns); }
	void stop() { set(0); }

private:
	// Only it_value is filled in and it_interval stays zero, so each start gives a single tick
	// after 200 ms. A value of zero disarms the timer, which is how stop works. tv_nsec must stay
	// below one second, a limit for any change of send_tick_ns.
	void set(long ns)
	{
		if (!armed_)
			return;
		struct itimerspec t = {};
		t.it_value.tv_nsec = ns;
		timer_settime(timer_, 0, &t, nullptr);
	}

	timer_t timer_{};
	struct sigaction saved_ = {};
	bool armed_ = false;
};

// Takes over fd and closes it on every path, through test_abort if the client aborts. The same
// holds for retr_text, so command_retr does not close it after calling either.
void retr_binary(int fd)
{
	// sendfile reads from this variable and advances it, leaving the file's own position alone. No
	// seek is needed, and a call cut short by the tick goes on at the right byte. An offset at or
	// beyond the end gives 0 at once and an empty, successful transfer.
	off_t off = off_t(session.offset);
	session.offset = 0;
	arm_data_alarm(fd);
	send_tick tick;
	size_t piece = tick.piece(size_t(session.xfer_bufsize));
	for (;;) {
		tick.start();
		ssize_t n = sendfile(session.sock, fd, &off, piece);
		// Saved before the timer is stopped, as timer_settime may overwrite errno.
		int err = errno;
		tick.stop();
		// EINTR is no failure here: the tick interrupted a call that had sent nothing. It falls
		// through to the abort check, which is how ABOR gets noticed while the peer is not
		// reading.
		if (n < 0 && err != EINTR) {
			tick.end();
			disarm_data_alarm();
			close(fd);
			close_data();
			control_printf(REPLY_FAIL, "426 Error: %s.", strerror(err));
			return;
		}
		if (n == 0)
			break;
		// Progress re-arms the data alarm; a call that the tick ended
		// before it sent anything is no progress.
		if (n > 0)
			alarm(unsigned(session.data_timeout));
		// After an abort both descriptors are closed, the replies are sent and the control alarm
		// is set. What is left is to forget the descriptors; the destructor of tick removes the
		// timer.
		if (test_abort(true, fd, session.sock)) {
			session.alarm_type = 0;
			session.sock = -1;
			return;
		}
	}
	// The timer goes first, then the data connection, then the reply: in stream mode the close is
	// what tells the client that the file has ended.
	tick.end();
	disarm_data_alarm();
	close(fd);
	close_data();
	control_printf(REPLY_OK, "226 File transmission successful.");
}

void retr_text(int fd)
{
	if (lseek(fd, off_t(session.offset), SEEK_SET) < 0) {
		// A descriptor that cannot seek is read from where it is.
	}
	session.offset = 0;
	std::unique_ptr<char[]> in(new char[size_t(session.xfer_bufsize)]);
	// Room for the worst case, a block made up of newlines only, where each byte becomes two.
	std::unique_ptr<char[]> out(new char[size_t(session.xfer_bufsize) * 2 + 1]);
	const char *failure = nullptr;
	int err = 0;
	for (;;) {
		// Armed anew for each block, so the time-out limits one read and the send that follows it,
		// not the whole download.
		arm_data_alarm(fd);
		ssize_t n = read(fd, in.get(), size_t(session.xfer_bufsize));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			failure = "451 Error: %s.";
			err = errno;
			break;
		}
		if (n == 0)
			break;
		if (test_abort(true, fd, session.sock)) {
			session.alarm_type = 0;
			session.sock = -1;
			return;
		}
		// Each newline gets a carriage return in front of it: the four bytes of "a\nb\n" leave as
		// the six bytes of "a\r\nb\r\n". bytes_sent counts the converted size, here 6.
		size_t o = 0;
		for (ssize_t i = 0; i < n; i++) {
			if (in[size_t(i)] == '\n')
				out[o++] = '\r';
			out[o++] = in[size_t(i)];
		}
		if (!send_all(session.sock, out.get(), o)) {
			failure = "426 Error: %s.";
			err = errno;
			break;
		}
		session.bytes_sent += o;
	}
	disarm_data_alarm();
	close(fd);
	close_data();
	if (failure)
		control_printf(REPLY_FAIL, failure, strerror(err));
	else
		control_printf(REPLY_OK, "226 File transmission successful.");
}

// Serves both STOR and APPE, which differ only in flags. All checks that can refuse the file come
// before dataconn, so a refused upload never opens a data connection.
void do_stor(const char *arg, int flags)
{
	char *path = quayd_cwd_mappath(arg);
	std::unique_ptr<char, decltype(&free)> path_owner(path, free);
	// Finds out whether the name already exists and can be read. If deleting is forbidden, such a
	// file may not be overwritten, resumed or appended to either. O_NONBLOCK keeps the open from
	// waiting on a FIFO.
	int probe = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (probe >= 0) {
		close(probe);
		if (option_is("ALLOWCOMMAND_DELE", "no")) {
			control_printf(REPLY_FAIL, "553 Error: Remote file is write protected.");
			return;
		}
	}
	// Microseconds to pause after each received chunk. Base 0 also accepts hexadecimal and octal
	// notation, and text without a number gives 0, meaning no pause.
	unsigned long delay = strtoul(config_getoption("XFER_DELAY"), nullptr, 0);
	// Truncation waits for the lock below, so that a second upload of the
	// same file never cuts the first one short.
	bool truncate = (flags & O_TRUNC) && session.offset == 0;
	int fd = open(path, (flags & ~O_TRUNC) | O_NOCTTY | O_NONBLOCK, 0666);
	if (fd < 0) {
		control_printf(REPLY_FAIL, "553 Error: %s.", strerror(errno));
		return;
	}
	vk_fd file(fd);
	// Non-blocking mode was wanted only for the open, which could otherwise hang on a FIFO without
	// a reader.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	struct stat st;
	if (fstat(fd, &st) < 0) {
		control_printf(REPLY_FAIL, "553 Error: %s.", strerror(errno));
		return;
	}
	if (!S_ISREG(st.st_mode)) {
		control_printf(REPLY_FAIL, "553 Error: %s.", strerror(EINVAL));
		return;
	}
	// Does not wait: if another process holds the lock, the client gets 450 at once. The lock
	// belongs to the open file and goes away when that is closed.
	if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
		control_printf(REPLY_FAIL, "450 Error: File is busy.");
		return;
	}
	printf("Client is storing file '%s'.\n", arg);
	fflush(stdout);
	if (dataconn())
		return;
	// No alarm runs during an upload; the time-out of poll in the loop takes its place.
	alarm(0);
	std::unique_ptr<char[]> buf(new (std::nothrow) char[upload_chunk]);
	if (!buf) {
		puts("Unable to create buffer to receive file.");
		control_printf(REPLY_FAIL, "553 Error: An unknown error occured on the server.");
		close_data();
		return;
	}
	// Done only with the lock held and the data connection up, so an upload that fails to connect
	// leaves the old contents in place.
	if (truncate ? ftruncate(fd, 0) < 0 : false) {
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
		close_data();
		return;
	}
	// With O_APPEND the kernel places each write at the end of the file, so a seek would have no
	// effect. Otherwise writing starts at the restart offset, or at 0.
	if (!(flags & O_APPEND) && lseek(fd, off_t(session.offset), SEEK_SET) < 0) {
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
		close_data();
		session.offset = 0;
		return;
	}
	session.offset = 0;
	const char *failure = nullptr;
	int err = 0;
	for (;;) {
		// One wait for both connections: the control one is only asked
		// apart when a line of it is already read in.
		bool control_ready = control_buffered();
		// poll sees only what is still in the kernel. A line already read into the control buffer
		// would go unnoticed, so the wait is skipped for it.
		if (!control_ready) {
			struct pollfd p[2] = {{session.sock, POLLIN, 0}, {session.control_in, POLLIN, 0}};
			// data_timeout is in seconds and poll takes milliseconds: 300 becomes 300000. The
			// count starts again with each round, so only a silent client runs into it, not a slow
			// one.
			int r = poll(p, 2, session.data_timeout * 1000);
			if (r < 0 && errno == EINTR)
				continue;
			if (r == 0) {
				close_data();
				close(file.release());
				control_printf(REPLY_FAIL, "426 Kicked dut to data transmission timeout.");
				puts("Kicked due to data transmission timeout.");
				exit(0);
			}
			// Any event counts, including a hangup, so losing the control connection ends the
			// upload too. When both connections are ready, the control one goes first.
			control_ready = p[1].revents != 0;
		}
		if (control_ready) {
			// Called without polling, since a line is known to be there. After an abort it has
			// closed both descriptors; releasing the file keeps its owner from closing that number
			// again.
			if (test_abort(false, file.get(), session.sock)) {
				file.release();
				session.sock = -1;
				return;
			}
			// Any other line ends the upload as well.
			failure = "426 Transfer aborted.";
			break;
		}
		ssize_t n = recv(session.sock, buf.get(), upload_chunk, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			failure = "426 Error: %s.";
			err = errno;
			break;
		}
		if (n == 0)
			break;
		session.bytes_recvd += size_t(n);
		size_t len = size_t(n);
		if (session.xfertype == 0) {
			char *nul = static_cast<char *>(memchr(buf.get(), 0, len));
			if (nul)
				len = size_t(nul - buf.get());
			// Carriage returns are dropped in place, which works because o never overtakes i: the
			// four bytes "a\r\nb" become the three of "a\nb". bytes_recvd has already counted the
			// bytes as received.
			size_t o = 0;
			for (size_t i = 0; i < len; i++)
				if (buf[i] != '\r')
					buf[o++] = buf[i];
			len = o;
		}
		if (!send_all(fd, buf.get(), len)) {
			failure = "451 Error: %s.";
			err = errno;
			break;
		}
		if (delay)
			vk_sleep_us(delay);
	}
	close_data();
	// Some file systems report a failed write only at close, so success is not announced before
	// it. An earlier failure is kept, as it is nearer to the cause.
	if (close(file.release()) < 0 && !failure) {
		failure = "451 Error: %s.";
		err = errno;
	}
	alarm(unsigned(session.control_timeout));
	session.offset = 0;
	// The text in failure is the format string. "426 Transfer aborted." has no %s, so the extra
	// argument is ignored there.
	if (failure)
		control_printf(REPLY_FAIL, failure, strerror(err));
	else
		control_printf(REPLY_OK, "226 File transmission successful.");
}

// MGET and MPUT: names separated by blanks, up to the first byte of 128 or
// more.
void for_each_name(char *arg, void (*command)(char *))
{
	// Works inside the caller's buffer: the byte after each name is replaced by a terminator for
	// the call and put back afterwards, so the scan can go on from it. For "a  b" the command runs
	// with "a" and then with "b", and each run sends its own replies.
	char *p = arg;
	for (;;) {
		while (*p == ' ')
			p++;
		if (!*p || (unsigned char)*p >= 128)
			return;
		char *end = p;
		while (*end && *end != ' ' && (unsigned char)*end < 128)
			end++;
		char saved = *end;
		*end = 0;
		// Names of up to 253 bytes are passed on. A longer one is refused by itself, and the names
		// after it are still handled.
		if (end - p > 253)
			control_printf(REPLY_FAIL, "553 Error: %s.", strerror(ENAMETOOLONG));
		else
			command(p);
		*end = saved;
		if ((unsigned char)saved >= 128)
			return;
		p = end;
	}
}

} // namespace

void command_port(char *arg)
{
	if (refuse_after_epsvall())
		return;
	unsigned char a[4];
	unsigned port;
	// The last two numbers form the port, high byte first: 19,137 gives 19 * 256 + 137 = 5001.
	// Ports below 1024 come back as PORTARG_LOWPORT.
	switch (parse_port_arg(arg, a, &port)) {
	case PORTARG_OK:
		break;
	case PORTARG_LOWPORT:
		control_printf(REPLY_FAIL, "504 Command not implemented for that parameter.");
		return;
	default:
		control_printf(REPLY_FAIL, "500 Syntax error.");
		return;
	}
	in_addr_t addr;
	// The four numbers arrive in network order, so copying the bytes gives an in_addr_t that can
	// be compared with the peer's address as it stands.
	memcpy(&addr, a, 4);
	// On an IPv6 control connection there is no IPv4 address of the client to compare with, so
	// PORT then works only with ALLOW_FXP.
	if ((session.control_v6 || addr != session.remotename.sin_addr.s_addr) && !fxp_allowed()) {
		control_printf(REPLY_FAIL, "500 The given address is not yours.");
		return;
	}
	set_active_peer_v4(addr, port);
	control_printf(REPLY_OK, "200 PORT %lu.%lu.%lu.%lu:%lu OK", (unsigned long)a[0],
	               (unsigned long)a[1], (unsigned long)a[2], (unsigned long)a[3],
	               (unsigned long)port);
}

void command_eprt(char *arg)
{
	if (refuse_after_epsvall())
		return;
	unsigned proto, port;
	// Holds the 50 characters that parse_eprt_arg accepts at most, plus the terminator.
	char text[51];
	int r = parse_eprt_arg(arg, &proto, text, &port);
	// Has to be tested before proto is looked at, because a syntax error can leave proto unset.
	if (r == PORTARG_SYNTAX) {
		control_printf(REPLY_FAIL, "500 Syntax error.");
		return;
	}
	if (r == PORTARG_PROTOCOL || (proto == 2 && !session.control_v6)) {
		control_printf(REPLY_FAIL, "522 Protocol unsupported, use (1)");
		return;
	}
	if (r == PORTARG_LOWPORT) {
		control_printf(REPLY_FAIL, "504 Command not implemented for that parameter.");
		return;
	}
	if (proto == 1) {
		struct in_addr a;
		if (inet_pton(AF_INET, text, &a) != 1) {
			control_printf(REPLY_FAIL, "500 Syntax error.");
			return;
		}
		if ((session.control_v6 || a.s_addr != session.remotename.sin_addr.s_addr) &&
		    !fxp_allowed()) {
			control_printf(REPLY_FAIL, "500 The given address is not yours.");
			return;
		}
		set_active_peer_v4(a.s_addr, port);
	} else {
		struct in6_addr a;
		if (inet_pton(AF_INET6, text, &a) != 1) {
			control_printf(REPLY_FAIL, "500 Syntax error.");
			return;
		}
		if (memcmp(&a, &session.remotename6.sin6_addr, sizeof a) != 0 && !fxp_allowed()) {
			control_printf(REPLY_FAIL, "500 The given address is not yours.");
			return;
		}
		memset(&session.sa6, 0, sizeof session.sa6);
		session.sa6.sin6_family = AF_INET6;
		session.sa6.sin6_addr = a;
		session.sa6.sin6_port = htons(uint16_t(port));
		// The EPRT argument has no field for a scope, yet a link-local address cannot be reached
		// without one. The client's control connection supplies it.
		session.sa6.sin6_scope_id = session.remotename6.sin6_scope_id;
		session.sa_is_v6 = true;
		session.pasv = 0;
		close_pasvsock();
	}
	control_printf(REPLY_OK, "200 EPRT %s:%i OK", text, int(port));
}

void command_pasv(char *)
{
	if (refuse_after_epsvall())
		return;
	// The 227 reply has room for four address bytes only, so an IPv6 session is pointed to EPSV.
	if (session.control_v6) {
		control_printf(REPLY_FAIL, "425 Error: Passive mode needs IPv4, use EPSV.");
		return;
	}
	close_pasvsock();
	session.pasvsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (session.pasvsock < 0) {
		control_printf(REPLY_FAIL, "425-Error: Unable to bind data socket.\r\n425 %s",
		               strerror(errno));
		return;
	}
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	const char *list = config_getoption("PASSIVE_PORTS");
	if (*list) {
		bool bound = false;
		// Tries the ports in the order of the list until one is free. With "5000-5002,6000", n
		// from 0 to 3 gives 5000, 5001, 5002 and 6000, and n = 4 gives -1, which ends the search.
		// Without a list the port stays 0 and the kernel picks one.
		for (int n = 0;; n++) {
			int port = int_from_list(list, n);
			if (port < 0)
				break;
			a.sin_port = htons(uint16_t(port));
			if (bind(session.pasvsock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
				bound = true;
				break;
			}
		}
		if (!bound) {
			close_pasvsock();
			control_printf(REPLY_FAIL, "425 Error: Unable to bind data socket.");
			return;
		}
		data_socket_options(session.pasvsock);
	} else if (bind(session.pasvsock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
		// errno is saved before the close, which may change it. The same pattern recurs at the
		// other failures that close a socket first.
		int err = errno;
		close_pasvsock();
		control_printf(REPLY_FAIL, "425-Error: Unable to bind data socket.\r\n425 %s",
		               strerror(err));
		return;
	}
	if (listen(session.pasvsock, 1) < 0) {
		int err = errno;
		close_pasvsock();
		control_printf(REPLY_FAIL, "425-Error: Unable to make socket listen.\r\n425 %s",
		               strerror(err));
		return;
	}
	// Asks for the port really in use, which matters when the kernel picked it. The address in the
	// reply comes from session.name, because this socket is bound to all addresses and would
	// report zeros. Port 5001 is sent as 19,137.
	socklen_t len = sizeof a;
	getsockname(session.pasvsock, reinterpret_cast<sockaddr *>(&a), &len);
	unsigned char *h = reinterpret_cast<unsigned char *>(&session.name.sin_addr.s_addr);
	unsigned port = ntohs(a.sin_port);
	control_printf(REPLY_OK, "227 Entering Passive Mode (%i,%i,%i,%i,%i,%i)", h[0], h[1], h[2],
	               h[3], int(port >> 8), int(port & 255));
	session.pasv = 1;
}

void command_epsv(char *arg)
{
	if (*arg) {
		if (strncasecmp(arg, "ALL", 3) == 0) {
			// From now on PORT, EPRT and PASV are refused. The command then goes on and opens a
			// listener like a plain EPSV.
			session.epsvall = 1;
		} else {
			int n;
			if (sscanf(arg, "%i", &n) != 1) {
				control_printf(REPLY_FAIL, "500 Syntax error.");
				return;
			}
			// The protocol numbers are those of EPRT, 1 for IPv4 and 2 for IPv6, and the one asked
			// for must be that of the control connection.
			if (n != (session.control_v6 ? 2 : 1)) {
				control_printf(REPLY_FAIL, "522 Protocol unsupported, use (1)");
				return;
			}
		}
	}
	close_pasvsock();
	int family = session.control_v6 ? AF_INET6 : AF_INET;
	session.pasvsock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_storage a = {};
	socklen_t alen;
	if (session.control_v6) {
		auto &a6 = reinterpret_cast<sockaddr_in6 &>(a);
		a6.sin6_family = AF_INET6;
		a6.sin6_addr = in6addr_any;
		alen = sizeof a6;
	} else {
		auto &a4 = reinterpret_cast<sockaddr_in &>(a);
		a4.sin_family = AF_INET;
		a4.sin_addr.s_addr = htonl(INADDR_ANY);
		alen = sizeof a4;
	}
	// If socket failed, the first test ends the condition and bind is not tried. Both failures
	// share the reply, with errno from whichever call failed.
	if (session.pasvsock < 0 ||
	    bind(session.pasvsock, reinterpret_cast<sockaddr *>(&a), alen) < 0) {
		int err = errno;
		close_pasvsock();
		control_printf(REPLY_FAIL, "500-Error: Unable to bind data socket.\r\n425 %s",
		               strerror(err));
		return;
	}
	if (listen(session.pasvsock, 1) < 0) {
		int err = errno;
		close_pasvsock();
		control_printf(REPLY_FAIL, "500-Error: Unable to make socket listen.\r\n425 %s",
		               strerror(err));
		return;
	}
	alen = sizeof a;
	getsockname(session.pasvsock, reinterpret_cast<sockaddr *>(&a), &alen);
	unsigned port = ntohs(session.control_v6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port
	                                 : reinterpret_cast<sockaddr_in &>(a).sin_port);
	control_printf(REPLY_OK, "229 Entering extended passive mode (|||%i|)", int(port));
	session.pasv = 1;
}

// Returns 0 with session.sock connected and the 150 reply sent, or 1 after an error reply, so
// callers just return on 1. On success no alarm is running, and each transfer has to arm its own.
int dataconn()
{
	if (session.pasv) {
		// Happens when a transfer follows a passive one without a new PASV or EPSV: pasv stays 1,
		// but the listener was closed after its single connection.
		if (session.pasvsock < 0) {
			control_printf(REPLY_FAIL, "425-Unable to accept data connection.\r\n425 %s.",
			               strerror(EBADF));
			return 1;
		}
		// One data time-out for the whole wait: connections from others do
		// not prolong it.
		arm_data_alarm(session.pasvsock);
		for (;;) {
			struct sockaddr_storage peer;
			socklen_t len = sizeof peer;
			int fd = accept4(session.pasvsock, reinterpret_cast<sockaddr *>(&peer), &len,
			                 SOCK_CLOEXEC);
			if (fd < 0) {
				if (errno == EINTR || errno == ECONNABORTED)
					continue;
				int err = errno;
				session.alarm_type = 0;
				alarm(0);
				close_pasvsock();
				control_printf(REPLY_FAIL, "425-Unable to accept data connection.\r\n425 %s.",
				               strerror(err));
				return 1;
			}
			if (!peer_is_client(peer) && !fxp_allowed()) {
				quayd_log(5, "dataconn", __LINE__,
				          "data connection from another address than %s refused",
				          session.remotehostname);
				close(fd);
				continue;
			}
			// One listener serves one transfer. Closing it as soon as the right peer is in keeps
			// further connections from queueing on it.
			close_pasvsock();
			session.sock = fd;
			break;
		}
		session.alarm_type = 0;
		alarm(0);
		data_socket_options(session.sock);
	} else {
		int family = session.sa_is_v6 ? AF_INET6 : AF_INET;
		session.sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (session.sock < 0) {
			control_printf(REPLY_FAIL, "425-Unable to bind data socket.\r\n425 %s.",
			               strerror(errno));
			return 1;
		}
		data_socket_options(session.sock);
		int r;
		if (session.sa_is_v6) {
			// Connects from the address the client already talks to, as a host with several
			// addresses might otherwise use another one. Port 0 lets the kernel choose the source
			// port.
			struct sockaddr_in6 local = session.name6;
			local.sin6_port = 0;
			r = bind(session.sock, reinterpret_cast<sockaddr *>(&local), sizeof local);
		} else {
			struct sockaddr_in local = session.name;
			local.sin_family = AF_INET;
			local.sin_port = 0;
			r = bind(session.sock, reinterpret_cast<sockaddr *>(&local), sizeof local);
		}
		if (r < 0) {
			int err = errno;
			close_data();
			control_printf(REPLY_FAIL, "425-Unable to bind data socket.\r\n425 %s.",
			               strerror(err));
			return 1;
		}
		arm_data_alarm(session.sock);
		if (session.sa_is_v6)
			r = connect(session.sock, reinterpret_cast<sockaddr *>(&session.sa6),
			            sizeof session.sa6);
		else
			r = connect(session.sock, reinterpret_cast<sockaddr *>(&session.sa), sizeof session.sa);
		// Saved at once, because the calls before the check may change errno.
		int err = errno;
		session.alarm_type = 0;
		alarm(0);
		if (r < 0) {
			close_data();
			control_printf(REPLY_FAIL, "425-Unable to establish data connection.\r\n425 %s.",
			               strerror(err));
			return 1;
		}
	}
	control_printf(REPLY_OK, "150 %s data connection established.",
	               session.xfertype == 1 ? "BINARY" : "ASCII");
	return 0;
}

// Returns 1 only for ABOR, after closing both descriptors, sending both replies and setting the
// control alarm; the caller must then forget the descriptors and send nothing more. With
// poll_first it returns at once if no input is waiting, which lets the download loops call it in
// each round.
int test_abort(bool poll_first, int fd1, int fd2)
{
	if (poll_first && !control_pending(0))
		return 0;
	char line[256];
	// ABOR is searched for anywhere in the line, because clients may send Telnet control bytes in
	// front of it.
	if (control_getline(line, sizeof line) < 0 || !strstr(line, "ABOR"))
		return 0;
	control_printf(REPLY_FAIL, "426 Transfer aborted.");
	close(fd1);
	close(fd2);
	control_printf(REPLY_OK, "226 Aborted.");
	printf("Client aborted file transmission. ");
	fflush(stdout);
	alarm(unsigned(session.control_timeout));
	return 1;
}

void command_retr(char *arg)
{
	char *path = quayd_cwd_mappath(arg);
	int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
	free(path);
	if (fd < 0) {
		int err = errno;
		printf("Error: '%s' while trying to receive file '%s'.\n", strerror(err), arg);
		fflush(stdout);
		control_printf(REPLY_FAIL, "553 Error: %s.", strerror(err));
		return;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	struct stat st;
	// A directory can be opened for reading without an error, so it has to be refused here, before
	// a data connection is made.
	if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		close(fd);
		control_printf(REPLY_FAIL, "550 Error: Is a directory.");
		return;
	}
	if (dataconn()) {
		close(fd);
		return;
	}
	alarm(0);
	if (session.xfertype == 1)
		retr_binary(fd);
	else
		retr_text(fd);
	session.offset = 0;
}

void command_stor(char *arg)
{
	if (quayd_in_root()) {
		control_printf(REPLY_FAIL, "451 Error: %s.", "prohibit");
		return;
	}
	do_stor(arg, O_WRONLY | O_CREAT | O_TRUNC);
}

void command_appe(char *arg)
{
	if (quayd_in_root()) {
		control_printf(REPLY_FAIL, "451 Error: %s.", "prohibit");
		return;
	}
	// Appending ignores a restart offset.
	session.offset = 0;
	do_stor(arg, O_WRONLY | O_CREAT | O_APPEND);
}

void command_mget(char *arg)
{
	for_each_name(arg, command_retr);
}

void command_mput(char *arg)
{
	for_each_name(arg, command_stor);
}

void do_dirlist(char *arg, int longformat)
{
	// Skips one leading option word, as clients send "LIST -la". "-la docs" leaves "docs", and
	// "-la" alone leaves an empty string, which lists the current directory.
	if (arg[0] == '-') {
		char *blank = strchr(arg, ' ');
		arg = blank ? blank + 1 : arg + strlen(arg);
	}
	if (dataconn())
		return;
	alarm(0);
	int fd = session.sock;
	// From here on the stream owns the descriptor: fclose closes it, and session.sock is only set
	// to -1 afterwards.
	FILE *out = fdopen(fd, "w");
	if (!out) {
		close_data();
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
		return;
	}
	// Armed once for the whole listing, unlike a download, where progress renews it.
	arm_data_alarm(fd);
	bool whole;
	if (!*arg) {
		whole = dirlist("*", out, longformat);
	} else {
		char *pattern = quayd_cwd_mappath(arg);
		whole = dirlist(pattern, out, longformat);
		free(pattern);
	}
	// Flushes the buffered end of the listing and closes the connection, so it has to come before
	// the final reply.
	fclose(out);
	session.sock = -1;
	disarm_data_alarm();
	if (whole)
		control_printf(REPLY_OK, "226 Directory list has been submitted.");
	else
		control_printf(REPLY_FAIL, "451 Error: Listing cut after %ld directory entries.",
		               config_number("LIST_MAX_ENTRIES", 20000));
}

void command_list(char *arg)
{
	do_dirlist(arg, 1);
}

void command_nlst(char *arg)
{
	do_dirlist(arg, 0);
}
