// quayd, the device's FTP server: the session state shared by its parts
// and the functions they call in one another.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "ftpd/config.h"

#define QUAYD_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- session state (one per child process) -------------------------------

struct account {
	std::string name, passwd, gecos, dir, shell;
	uid_t uid;
	gid_t gid;
};

// Everything one control connection has: the data connection, the login,
// the transfer settings, the current directory.
struct quayd_session {
	int sock = -1;
	int pasvsock = -1;
	unsigned char pasv = 0;
	int epsvall = 0;
	struct sockaddr_in sa = {};
	struct sockaddr_in name = {};
	struct sockaddr_in remotename = {};
	char remotehostname[64] = "";
	int state = 0;
	char user[31] = "";
	account userinfo = {};
	bool userinfo_found = false;
	unsigned char userinfo_set = 0;
	short xfertype = 1;
	unsigned long long offset = 0;
	unsigned long long bytes_sent = 0, bytes_recvd = 0;
	char *philename = nullptr;
	std::string cwd;
	FILE *passwdfile = nullptr, *groupfile = nullptr;
	int control_timeout = 300, data_timeout = 300, xfer_bufsize = 40960;
	// Read by the SIGALRM handler.
	volatile int alarm_type = 0;

	// A control connection over native IPv6 has no IPv4 ends; its data
	// connections then use IPv6 (EPSV, EPRT with protocol 2).
	bool control_v6 = false;
	struct sockaddr_in6 name6 = {}, remotename6 = {};
	// The active-mode peer over native IPv6.
	struct sockaddr_in6 sa6 = {};
	bool sa_is_v6 = false;

	// Descriptors of the control connection: commands are read from
	// control_in, replies written to control_out.
	int control_in = 0, control_out = 2;
};

extern quayd_session &session;
// Makes the session state: the first thing quayd's start does (programs
// that use the server's parts without it link session_at_start.cpp).
void quayd_session_make();

// ---- replies and the control connection (session.cpp) -------------------

enum { REPLY_OK = 1, REPLY_FAIL = 2 };
void control_printf(int kind, const char *format, ...) QUAYD_PRINTF(2, 3);
// Writes raw bytes to the control connection.
void control_write(const char *text, size_t len);
// Reads one line, up to and including its newline, of at most size-1
// characters.  Returns its length, -1 at end of input, or
// CONTROL_LINE_TOO_LONG when the line did not fit (it has been read to its
// end and dropped).
enum { CONTROL_LINE_TOO_LONG = -2 };
ssize_t control_getline(char *buf, size_t size);
// Removes the line's end: a CR LF or a bare LF, nothing else.
void control_chomp(char *line);
// True when a line (or part of one) can be read without waiting.
bool control_pending(int timeout_ms);
// Whether a control line is already read in (no system call).
bool control_buffered();
void handler_sigalrm(int);
// Reads and dispatches command lines until the session ends.
[[noreturn]] void control_loop();
// With on, the line reader never takes more from the connection than the
// line it returns: what follows stays for whoever reads next.
void control_read_exactly(bool on);
// The pause before the reply to a refused login.
void quayd_fail_delay();

// ---- commands (commands.cpp) --------------------------------------------

void parsecmd(char *line);
void new_umask();

// ---- login (login.cpp) ----------------------------------------------------

// The session before its login (prelogin.cpp).  prelogin_init checks the
// empty root and the account at start-up (false: the server cannot
// start).  prelogin_start, in a new session, splits it: it returns in the
// unprivileged part that reads the client; the privileged part never
// returns from it.  prelogin_login hands the login to the privileged part
// and ends.
bool prelogin_init();
void prelogin_start();
[[noreturn]] void prelogin_login(const char *password);
bool prelogin_active();

void command_user(char *arg);
void command_pass(char *arg);
int quayd_login(const char *password);
int checkuser();
int checkshell();
int checkpass(const char *password);
char *check_file_password(const char *file, const char *user, const char *password);
// 1 when hash may be used for a login and crypt of password gives exactly
// hash (compared in constant time).
bool password_matches(const char *password, const char *hash);
void print_file(int code, const char *path);
// Replaces %u and %h in pattern; false when the result does not fit size-1
// characters.
bool expand_rootdir(const char *pattern, const char *uname, const char *home, char *out,
                    size_t size);

// ---- data connections and transfers (data.cpp, dataaddr.cpp) -------------

void command_port(char *arg);
void command_eprt(char *arg);
void command_pasv(char *arg);
void command_epsv(char *arg);
void command_retr(char *arg);
void command_stor(char *arg);
void command_appe(char *arg);
void command_mget(char *arg);
void command_mput(char *arg);
int dataconn();
int test_abort(bool poll_first, int fd1, int fd2);
int int_from_list(const char *list, int n);

// PORT: six numbers h1..h4,p1,p2.  Returns 0, or PORTARG_SYNTAX,
// PORTARG_LOWPORT.
enum { PORTARG_OK = 0, PORTARG_SYNTAX, PORTARG_LOWPORT, PORTARG_PROTOCOL };
int parse_port_arg(const char *arg, unsigned char addr[4], unsigned *port);
// EPRT: |proto|address|port| with any printable delimiter.  The address
// text (at most 50 characters) goes to addr, the protocol to *proto.
int parse_eprt_arg(const char *arg, unsigned *proto, char addr[51], unsigned *port);

// ---- paths and listings (cwd.cpp) -----------------------------------------

char *quayd_cwd_mappath(const char *text);
std::string quayd_mappath(const std::string &base, const char *text);
int quayd_cwd_chdir(const char *text);
char *quayd_cwd_getcwd();
void quayd_cwd_init();
bool quayd_in_root();
void command_list(char *arg);
void command_nlst(char *arg);
void do_dirlist(char *arg, int longformat);
// Lists what pattern matches; false when the listing was cut at
// LIST_MAX_ENTRIES directory entries.
bool dirlist(const char *pattern, FILE *out, int longformat);
void dirlist_one_file(const char *name, FILE *out, int longformat);
// The long line of name, "213-Error: %s.\n" when it cannot be examined.
std::string quayd_stat_line(const char *name);
void quayd_stat(const char *name, FILE *out);
const char *mygetpwuid(long id, FILE *stream, char *buf);
long mygetpwnam(const char *n, FILE *stream);
void hidegroups_init();
void add_to_hidegroups(gid_t gid);
bool hidegroups_has(gid_t gid);
