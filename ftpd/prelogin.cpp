// The session before its login, split in two processes.  The part that
// reads the client runs as an unprivileged account in an empty root it
// cannot write, holding nothing but the control connection and one end of
// a socket pair.  The other part keeps root, reads only fixed-size records
// from the pair (log lines and, once, a user name and a password) and
// then ends the first part and logs the user in as a session always did.
// ftpd/README.md describes the design.

#include "ftpd/prelogin.h"
#include "ftpd/quayd.h"
#include "ftpd/quayd_log.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Where and as whom the unprivileged part runs; set at start-up.
const char *prelogin_root;
uid_t prelogin_uid;
gid_t prelogin_gid;
bool separate;

// In the unprivileged part: its end of the pair, else -1.
int channel = -1;

// The reader's pid stays its own until it is reaped: SIGCHLD, whose
// handler reaps it, is held back from the fork until the last kill().
volatile pid_t reader_pid;
sigset_t reader_unreaped_old;

void reap_reader(int)
{
	int saved = errno;
	if (reader_pid > 0 && waitpid(reader_pid, nullptr, WNOHANG) == reader_pid)
		reader_pid = 0;
	errno = saved;
}

bool write_record(const prelogin_record &r)
{
	ssize_t w;
	do
		w = write(channel, &r, sizeof r);
	while (w < 0 && errno == EINTR);
	return w == ssize_t(sizeof r);
}

void close_other_descriptors()
{
	// 0 and 2 are the control connection, 1 is the channel.
	if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
		return;
	for (int fd = 3; fd < 1024; fd++)
		close(fd);
}

// Becomes the unprivileged account inside the empty root, for good.
bool drop_to_prelogin_account()
{
	if (chroot(prelogin_root) < 0 || chdir("/") < 0)
		return false;
	if (setgroups(1, &prelogin_gid) < 0 || setgid(prelogin_gid) < 0 ||
	    setuid(prelogin_uid) < 0)
		return false;
	if (setuid(0) == 0 || getuid() != prelogin_uid || geteuid() != prelogin_uid ||
	    getgid() != prelogin_gid || getegid() != prelogin_gid)
		return false;
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	return true;
}

void copy_field(char *to, size_t size, const char *from)
{
	size_t n = strnlen(from, size - 1);
	memcpy(to, from, n);
	to[n] = 0;
}

// The privileged part: serves the records of the part that reads the
// client until that part sends the login or ends.  Returns with the
// login's user name and password, the other part ended.
void monitor(int fd, pid_t reader, char *user, size_t user_size, char *password,
             size_t password_size)
{
	prelogin_record r;
	for (;;) {
		// One byte more than a record: a longer one shows as too long.
		char buf[sizeof r + 1];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		uint32_t type = n < 0 ? 0 : prelogin_parse_record(buf, size_t(n), &r);
		if (type == PRELOGIN_LOG) {
			log_log(r.level, r.function, r.line, "%s", r.text);
			continue;
		}
		if (type != PRELOGIN_AUTH)
			break;
		// It reads nothing more: it waits to be ended.  The login does
		// not wait for its exit; it is reaped once SIGCHLD comes through.
		kill(reader, SIGKILL);
		sigprocmask(SIG_SETMASK, &reader_unreaped_old, nullptr);
		close(fd);
		copy_field(user, user_size, r.user);
		copy_field(password, password_size, r.text);
		explicit_bzero(&r, sizeof r);
		explicit_bzero(buf, sizeof buf);
		return;
	}
	// The other part ended (QUIT, end of input, a time-out, a fault) or
	// broke the protocol: the session is over.
	kill(reader, SIGKILL);
	_exit(0);
}

} // namespace

uint32_t prelogin_parse_record(const void *buf, size_t n, prelogin_record *r)
{
	if (n != sizeof *r)
		return 0;
	memcpy(r, buf, sizeof *r);
	r->function[sizeof r->function - 1] = 0;
	r->user[sizeof r->user - 1] = 0;
	r->text[sizeof r->text - 1] = 0;
	if (r->type != PRELOGIN_LOG && r->type != PRELOGIN_AUTH)
		return 0;
	r->level = r->level < 0 ? 0 : r->level > 7 ? 7 : r->level;
	return r->type;
}

bool prelogin_init()
{
	// Without root there is nothing to keep from the client.
	if (geteuid() != 0)
		return true;
	const char *n = config_getoption("PRELOGIN_USER");
	struct passwd *pw = getpwnam(*n ? n : "nobody");
	prelogin_uid = pw && pw->pw_uid != 0 ? pw->pw_uid : 65534;
	prelogin_gid = pw && pw->pw_gid != 0 ? pw->pw_gid : 65534;
	// The group lookup of every login (initgroups) loads the system
	// library's account modules once here, not once per session.
	gid_t groups[8];
	int ngroups = 8;
	getgrouplist(pw ? pw->pw_name : "nobody", prelogin_gid, groups, &ngroups);
	const char *root = config_getoption("PRELOGIN_ROOT");
	prelogin_root = strdup(*root ? root : "/var/empty");
	if (!prelogin_root)
		return false;
	if (mkdir(prelogin_root, 0555) == 0)
		chmod(prelogin_root, 0555);
	struct stat st;
	bool empty = false;
	if (lstat(prelogin_root, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
	    !(st.st_mode & 0022)) {
		if (DIR *d = opendir(prelogin_root)) {
			empty = true;
			while (struct dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
					empty = false;
			closedir(d);
		}
	}
	if (!empty) {
		quayd_log(3, "main", __LINE__,
		          "%s must be an empty directory of root's that others cannot write",
		          prelogin_root);
		return false;
	}
	separate = true;
	return true;
}

void prelogin_start()
{
	if (!separate)
		return;
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
		_exit(0);
	pid_t monitor_pid = getpid();
	struct sigaction act = {};
	act.sa_handler = reap_reader;
	act.sa_flags = SA_RESTART;
	sigemptyset(&act.sa_mask);
	sigaction(SIGCHLD, &act, nullptr);
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &reader_unreaped_old);
	pid_t pid = fork();
	if (pid < 0)
		_exit(0);
	if (pid > 0) {
		reader_pid = pid;
		close(pair[1]);
		char user[31], password[256];
		monitor(pair[0], pid, user, sizeof user, password, sizeof password);
		// The login, as the one process of an undivided session did it.
		snprintf(session.user, sizeof session.user, "%s", user);
		session.userinfo_set = 1;
		config_set_user(session.user);
		session.state = 1;
		command_pass(password);
		explicit_bzero(password, sizeof password);
		control_loop();
	}

	// The part that reads the client.
	signal(SIGCHLD, SIG_DFL);
	sigprocmask(SIG_SETMASK, &reader_unreaped_old, nullptr);
	prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
	if (getppid() != monitor_pid)
		_exit(0);
	close(pair[0]);
	if (dup2(pair[1], 1) < 0)
		_exit(0);
	close(pair[1]);
	close_other_descriptors();
	if (!drop_to_prelogin_account())
		_exit(0);
	channel = 1;
	control_read_exactly(true);
}

void prelogin_login(const char *password)
{
	prelogin_record r = {};
	r.type = PRELOGIN_AUTH;
	copy_field(r.user, sizeof r.user, session.user);
	copy_field(r.text, sizeof r.text, password);
	bool sent = write_record(r);
	explicit_bzero(&r, sizeof r);
	if (!sent)
		_exit(0);
	// The privileged part ends this process now.
	for (;;)
		pause();
}

bool prelogin_active()
{
	return channel >= 0;
}

void quayd_log(int level, const char *function, int line, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	if (channel < 0) {
		vlog_log(level, function, line, format, ap);
	} else if (level <= tralLog_getLevel()) {
		prelogin_record r = {};
		r.type = PRELOGIN_LOG;
		r.level = level;
		r.line = line;
		copy_field(r.function, sizeof r.function, function);
		vsnprintf(r.text, sizeof r.text, format, ap);
		write_record(r);
	}
	va_end(ap);
}
