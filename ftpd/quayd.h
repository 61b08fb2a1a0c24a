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

#define QUAYD_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- session state (one set per child process) --------------------------

extern int listensocket;
extern int sock;
extern int pasvsock;
extern unsigned char pasv;
extern int epsvall;
extern struct sockaddr_in sa;
extern struct sockaddr_in name;
extern struct sockaddr_in remotename;
extern char remotehostname[64];
extern int state;
extern char user[31];

struct account {
	std::string name, passwd, gecos, dir, shell;
	uid_t uid;
	gid_t gid;
};
extern account userinfo;
extern bool userinfo_found;
extern unsigned char userinfo_set;
extern short xfertype;
extern unsigned long long offset;
extern unsigned long long bytes_sent, bytes_recvd;
extern char *philename;
extern std::string cwd;
extern FILE *passwdfile, *groupfile;
extern int control_timeout, data_timeout, xfer_bufsize;
extern volatile int alarm_type;
extern int accessMode;

// A control connection over native IPv6 has no IPv4 ends; its data
// connections then use IPv6 (EPSV, EPRT with protocol 2).
extern bool control_v6;
extern struct sockaddr_in6 name6, remotename6;

// Descriptors of the control connection: commands are read from
// control_in, replies written to control_out.
extern int control_in, control_out;

// ---- replies and the control connection (session.cpp) -------------------

enum { REPLY_OK = 1, REPLY_FAIL = 2 };
void control_printf(int kind, const char *format, ...) QUAYD_PRINTF(2, 3);
// Writes raw bytes to the control connection.
void control_write(const char *text, size_t len);
// Reads one line of at most size-1 characters, as fgets does: up to and
// including the newline.  Returns its length, or -1 at end of input.
ssize_t control_getline(char *buf, size_t size);
// True when a line (or part of one) can be read without waiting.
bool control_pending(int timeout_ms);
void handler_sigalrm(int);
// The pause before the reply to a refused login.
void quayd_fail_delay();

// ---- configuration (config.cpp) -----------------------------------------

void config_init();
void config_parse(FILE *f);
void config_clear();
const char *config_getoption(const char *key);
char *config_read_line(FILE *f);
// Value of a setting read as a number, or def when empty or not a number.
long config_number(const char *key, long def);
// The value equals word, or begins with it, without regard to case.
bool option_is(const char *key, const char *word);
bool option_begins(const char *key, const char *word);

// ---- commands (commands.cpp) --------------------------------------------

void parsecmd(char *line);
void new_umask();

// ---- login (login.cpp) ----------------------------------------------------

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
void dirlist(const char *pattern, FILE *out, int longformat);
void dirlist_one_file(const char *name, FILE *out, int longformat);
// The long line of name, "213-Error: %s.\n" when it cannot be examined.
std::string quayd_stat_line(const char *name);
void quayd_stat(const char *name, FILE *out);
const char *mygetpwuid(long id, FILE *stream, char *buf);
long mygetpwnam(const char *n, FILE *stream);
void hidegroups_init();
void add_to_hidegroups(gid_t gid);
bool hidegroups_has(gid_t gid);
