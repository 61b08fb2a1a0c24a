// The command table, the dispatcher, and the commands that need nothing
// but the file system: informational replies, SITE, directories, renames,
// SIZE, MDTM and STAT.

#include "ftpd/quayd.h"
#include "ftpd/quayd_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Turns one line from the client into a call of its handler and sends the replies. parsecmd cleans
// the line, finds its row in the command table and runs the handler only if session.state has
// reached the row's level; SITE looks its argument up in a second table the same way. Handlers
// share the global session: they read and change its current directory, transfer type, restart
// offset and pending rename source. Client paths are mapped against session.cwd before any system
// call, and results go back through control_printf with a numeric reply code. RNFR must succeed
// before RNTO, because it raises the state to 3.
struct command {
	const char *name;
	const char *syntax;
	// Receives the text after the command word in a writable buffer; CHMOD and CHOWN cut it apart
	// in place.
	void (*function)(char *);
	// Lowest session.state that may run the command: 0 at once, 1 after USER, 2 once logged in, 3
	// after RNFR. Higher states keep the rights of lower ones.
	int state_needed;
	bool showinfeat;
};

// Declared ahead because the table needs their addresses, while HELP and FEAT in turn walk the
// table.
void command_pwd(char *);
void command_type(char *);
void command_allo(char *);
void command_syst(char *);
void command_mdtm(char *);
void command_cwd(char *);
void command_cdup(char *);
void command_dele(char *);
void command_mkd(char *);
void command_rmd(char *);
void command_noop(char *);
void command_rnfr(char *);
void command_rnto(char *);
void command_rest(char *);
void command_size(char *);
void command_quit(char *);
void command_help(char *);
void command_stat(char *);
void command_site(char *);
void command_feat(char *);
void command_chmod(char *);
void command_chown(char *);

// The row with a null name ends every walk, so it must stay last. Names are compared whole, which
// makes the order of the rows matter only for the output of HELP and FEAT. parsecmd recognises the
// password row by its command_pass pointer.
const command commands[] = {
	{"USER", "<sp> username", command_user, 0, false},
	{"PASS", "<sp> password", command_pass, 1, false},
	{"XPWD", "(returns cwd)", command_pwd, 2, true},
	{"PWD", "(returns cwd)", command_pwd, 2, false},
	{"TYPE", "<sp> type-code (A or I)", command_type, 2, false},
	{"PORT", "<sp> h1,h2,h3,h4,p1,p2", command_port, 2, false},
	{"EPRT", "<sp><d><net-prt><d><ip><d><tcp-prt><d>", command_eprt, 2, true},
	{"PASV", "(returns address/port)", command_pasv, 2, false},
	{"EPSV", "(returns address/post)", command_epsv, 2, true},
	{"ALLO", "<sp> size", command_allo, 2, true},
	{"STOR", "<sp> pathname", command_stor, 2, false},
	{"APPE", "<sp> pathname", command_appe, 2, true},
	{"RETR", "<sp> pathname", command_retr, 2, false},
	{"LIST", "[<sp> pathname]", command_list, 2, false},
	{"NLST", "[<sp> pathname]", command_nlst, 2, false},
	{"SYST", "(returns system type)", command_syst, 0, false},
	{"MDTM", "<sp> pathname", command_mdtm, 2, true},
	{"XCWD", "<sp> pathname", command_cwd, 2, true},
	{"CWD", "<sp> pathname", command_cwd, 2, false},
	{"XCUP", "(up one directory)", command_cdup, 2, true},
	{"CDUP", "(up one directory)", command_cdup, 2, false},
	{"DELE", "<sp> pathname", command_dele, 2, false},
	{"XMKD", "<sp> pathname", command_mkd, 2, true},
	{"MKD", "<sp> pathname", command_mkd, 2, false},
	{"XRMD", "<sp> pathname", command_rmd, 2, true},
	{"RMD", "<sp> pathname", command_rmd, 2, false},
	{"NOOP", "(no operation)", command_noop, 2, false},
	{"RNFR", "<sp> pathname", command_rnfr, 2, false},
	{"RNTO", "<sp> pathname", command_rnto, 3, false},
	{"REST", "<sp> byte-count", command_rest, 2, true},
	{"SIZE", "<sp> pathname", command_size, 2, true},
	{"QUIT", "(close control connection)", command_quit, 0, false},
	{"HELP", "[<sp> command]", command_help, 2, false},
	{"STAT", "<sp> pathname", command_stat, 2, false},
	{"SITE", "<sp> string", command_site, 2, false},
	{"FEAT", "(returns list of extensions)", command_feat, 2, false},
	{"MGET", "<sp> pathname", command_mget, 2, false},
	{"MPUT", "<sp> pathname", command_mput, 2, false},
	{nullptr, nullptr, nullptr, 0, false},
};

// Each name ends in a blank, so the prefix match in command_site also proves that the word is
// complete and leaves the handler's argument right behind it. The state column is not consulted
// here, since SITE itself already needs state 2. The syntax may be null because HELP reads only
// the main table.
const command site_commands[] = {
	{"chmod ", nullptr, command_chmod, 0, false},
	{"chown ", nullptr, command_chown, 0, false},
	{nullptr, nullptr, nullptr, 0, false},
};

// A mapped path that frees itself.
struct mapped {
	// Owned heap string, never null, as the mapping aborts when memory runs out. Copying is
	// deleted because two owners would free it twice.
	char *path;
	explicit mapped(const char *text) : path(quayd_cwd_mappath(text)) {}
	~mapped() { free(path); }
	mapped(const mapped &) = delete;
	mapped &operator=(const mapped &) = delete;
};

// Sends the refusal itself, so a caller that gets true must return without another reply. The test
// looks at the current directory, not at the path in the argument.
bool refuse_in_root()
{
	if (!quayd_in_root())
		return false;
	control_printf(REPLY_FAIL, "451 Error: %s.", "prohibit");
	return true;
}

void command_pwd(char *)
{
	control_printf(REPLY_OK, "257 \"%s\" is the current working directory.", session.cwd.c_str());
}

// Only the first letter counts, in either case; any other argument, even an empty one, selects
// ASCII.
void command_type(char *arg)
{
	if (arg[0] == 'I' || arg[0] == 'i') {
		session.xfertype = 1;
		control_printf(REPLY_OK, "200 Transfer type changed to BINARY");
	} else {
		session.xfertype = 0;
		control_printf(REPLY_OK, "200 Transfer type changed to ASCII");
	}
}

void command_allo(char *)
{
	control_printf(REPLY_OK, "200 OK");
}

void command_noop(char *)
{
	control_printf(REPLY_OK, "200 OK");
}

void command_syst(char *)
{
	control_printf(REPLY_OK, "215 UNIX Type: L8");
}

void command_rest(char *arg)
{
	// strtoull sets errno on overflow but does not clear it on success, so an old error would
	// otherwise turn a good offset into 0. Text without digits also gives 0.
	errno = 0;
	unsigned long long n = strtoull(arg, nullptr, 10);
	// strtoull accepts a sign; a negative count is no offset.
	if (strchr(arg, '-') || errno)
		n = 0;
	session.offset = n;
	control_printf(REPLY_OK, "350 Restarting at offset %llu.", session.offset);
}

void command_quit(char *)
{
	// An unset QUIT_MSG comes back as an empty string, not null, so it can go straight to %s.
	control_printf(REPLY_OK, "221 %s", config_getoption("QUIT_MSG"));
	exit(0);
}

void command_help(char *arg)
{
	if (!*arg) {
		// A hyphen after the code marks a reply that goes on; the code followed by a blank ends
		// it.
		control_printf(REPLY_OK, "214-The following commands are recognized.");
		for (const command *c = commands; c->name; c++)
			control_printf(REPLY_OK, "214-%s", c->name);
		control_printf(REPLY_OK, "214 End of help");
		return;
	}
	bool found = false;
	for (const command *c = commands; c->name; c++)
		if (strcasecmp(c->name, arg) == 0) {
			control_printf(REPLY_OK, "214 Syntax: %s", c->syntax);
			found = true;
		}
	if (!found)
		control_printf(REPLY_FAIL, "502 Unknown command \"%s\".", arg);
}

void command_feat(char *)
{
	control_printf(REPLY_OK, "211-Extensions supported:");
	for (const command *c = commands; c->name; c++)
		if (c->showinfeat)
			control_printf(REPLY_OK, " %s", c->name);
	control_printf(REPLY_OK, "211 End");
}

void command_site(char *arg)
{
	if (option_is("ENABLE_SITE", "no")) {
		control_printf(REPLY_FAIL, "550 SITE commands are disabled.");
		return;
	}
	for (const command *c = site_commands; c->name; c++) {
		size_t n = strlen(c->name);
		if (strncasecmp(arg, c->name, n) == 0) {
			c->function(arg + n);
			return;
		}
	}
	control_printf(REPLY_FAIL, "550 Unknown command: 'SITE %s'.", arg);
}

void command_chmod(char *arg)
{
	char *blank = strchr(arg, ' ');
	if (!blank) {
		control_printf(REPLY_FAIL, "550 Usage: SITE CHMOD <permissions> <filename>");
		return;
	}
	*blank = 0;
	char *end;
	// Read as octal: "755" gives 0755. "789" stops at the 8, which leaves *end nonzero and is
	// refused, as is an empty mode.
	unsigned long mode = strtoul(arg, &end, 8);
	if (end == arg || *end) {
		control_printf(REPLY_FAIL, "550 Error: %s.", strerror(EINVAL));
		return;
	}
	// Everything after the first blank is the file name, so it may itself contain blanks.
	mapped m(blank + 1);
	// Only the permission bits: a client never sets set-id or sticky bits.
	if (chmod(m.path, mode_t(mode & 0777)) < 0)
		control_printf(REPLY_FAIL, "550 Error: %s.", strerror(errno));
	else
		control_printf(REPLY_OK, "200 CHMOD successful.");
}

// A number as %i reads it (decimal, 0x hex or 0 octal), or a name in the
// account file.  -1 when neither.
long owner_id(const char *text, FILE *file)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 0);
	if (end != text && *end == 0 && !errno && n >= 0)
		return n;
	return mygetpwnam(text, file);
}

void command_chown(char *arg)
{
	char *blank = strchr(arg, ' ');
	if (!blank) {
		control_printf(REPLY_FAIL, "550 Usage: SITE CHOWN <owner>[.<group>] <filename>");
		return;
	}
	*blank = 0;
	// Searched after the blank was cut, so dots in the file name do not count: "1000.50 a.txt"
	// gives owner 1000, group 50 and file a.txt.
	char *group = strchr(arg, '.');
	if (group)
		*group++ = 0;
	long uid = owner_id(arg, session.passwdfile);
	if (uid < 0) {
		control_printf(REPLY_FAIL, "550 User '%s' not found.", arg);
		return;
	}
	long gid = -1;
	if (group) {
		gid = owner_id(group, session.groupfile);
		if (gid < 0) {
			control_printf(REPLY_FAIL, "550 Group '%s' not found.", group);
			return;
		}
	}
	mapped m(blank + 1);
	// Without a group part the group stays what it is.
	if (chown(m.path, uid_t(uid), group ? gid_t(gid) : gid_t(-1)) < 0)
		control_printf(REPLY_FAIL, "550 Error: %s.", strerror(errno));
	else
		control_printf(REPLY_OK, "200 CHOWN successful.");
}

void command_cwd(char *arg)
{
	// Returns 0 or an errno value. On success it has also updated session.cwd and set the umask
	// again.
	int err = quayd_cwd_chdir(arg);
	if (err)
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(err));
	else
		control_printf(REPLY_OK, "250 OK");
}

void command_cdup(char *)
{
	quayd_cwd_chdir("..");
	control_printf(REPLY_OK, "250 OK");
}

void command_dele(char *arg)
{
	if (refuse_in_root())
		return;
	mapped m(arg);
	if (unlink(m.path) < 0)
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
	else
		control_printf(REPLY_OK, "200 OK");
}

void command_mkd(char *arg)
{
	if (refuse_in_root())
		return;
	mapped m(arg);
	if (mkdir(m.path, 0755) < 0)
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
	else
		control_printf(REPLY_OK, "257 \"%s\" has been created.", arg);
}

void command_rmd(char *arg)
{
	if (refuse_in_root())
		return;
	mapped m(arg);
	if (rmdir(m.path) < 0)
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
	else
		control_printf(REPLY_OK, "250 OK");
}

void command_rnfr(char *arg)
{
	if (refuse_in_root())
		return;
	// Kept as a plain pointer rather than a mapped, because on success the session takes it over.
	// It is already mapped here, so a CWD before RNTO does not change which file is meant.
	char *path = quayd_cwd_mappath(arg);
	// The open only tests that the source exists and can be read. Without O_NONBLOCK a FIFO with
	// no writer would hang the session; O_NOCTTY keeps a terminal device from becoming the
	// controlling one.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
		free(path);
		return;
	}
	close(fd);
	// An earlier RNFR without its RNTO may have left a path here.
	free(session.philename);
	session.philename = path;
	session.state = 3;
	control_printf(REPLY_OK, "350 File exists, ready for destination name");
}

void command_rnto(char *arg)
{
	if (refuse_in_root())
		return;
	mapped m(arg);
	// The source can be null in state 3, since a failed RNTO frees it without lowering the state.
	// ENOENT is then set by hand so that the reply below has an error to print.
	int r = session.philename ? rename(session.philename, m.path) : (errno = ENOENT, -1);
	free(session.philename);
	session.philename = nullptr;
	if (r < 0) {
		control_printf(REPLY_FAIL, "451 Error: %s.", strerror(errno));
		return;
	}
	session.state = 2;
	control_printf(REPLY_OK, "250 OK");
}

void command_size(char *arg)
{
	mapped m(arg);
	struct stat st;
	// stat follows symbolic links, so the size is that of the target.
	if (stat(m.path, &st) < 0)
		control_printf(REPLY_FAIL, "550 Error: %s.", strerror(errno));
	else
		control_printf(REPLY_OK, "213 %lld", (long long)st.st_size);
}

void command_mdtm(char *arg)
{
	mapped m(arg);
	struct stat st;
	struct tm t;
	if (stat(m.path, &st) < 0) {
		control_printf(REPLY_FAIL, "550 Error while determining the modification time: %s",
		               strerror(errno));
		return;
	}
	// The time is given in UTC. tm_year counts from 1900 and tm_mon from 0, so an mtime of 0
	// prints as 19700101000000.
	gmtime_r(&st.st_mtime, &t);
	control_printf(REPLY_OK, "213 %04i%02i%02i%02i%02i%02i", t.tm_year + 1900, t.tm_mon + 1,
	               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

void command_stat(char *arg)
{
	control_printf(REPLY_OK, "213-Status of %s:", arg);
	// An empty argument means the current directory. A directory gets one line about itself, not a
	// list of its contents.
	mapped m(*arg ? arg : ".");
	std::string line = quayd_stat_line(m.path);
	control_write(line.data(), line.size());
	control_printf(REPLY_OK, "213 End of Status.");
}

} // namespace

// Called after each successful change of directory, because UMASK may be set per directory. The
// value is octal, 022 when unset; with 027, the 0755 that MKD asks for becomes 0750.
void new_umask()
{
	const char *v = config_getoption("UMASK");
	umask(*v ? mode_t(strtoul(v, nullptr, 8) & 0777) : 022);
}

void parsecmd(char *line)
{
	// Drops control characters, including the line end, in place; w never passes r. The unsigned
	// cast keeps bytes from 128 up, which would be negative where char is signed.
	char *w = line;
	for (char *r = line; *r; r++)
		if ((unsigned char)*r >= 32)
			*w++ = *r;
	*w = 0;

	// The command word ends at the first blank: it names a row exactly.
	size_t word = strcspn(line, " ");
	for (const command *c = commands; c->name; c++) {
		size_t n = strlen(c->name);
		if (n != word || strncasecmp(line, c->name, n) != 0)
			continue;
		// The password never reaches a log.
		quayd_log(7, "parsecmd", __LINE__, "command: %s",
		          c->function == command_pass ? "PASS ****" : line);
		char *arg = line + n;
		while (*arg == ' ' || *arg == '\t')
			arg++;
		// At most one row matches, so the search ends here either way: the handler runs, or the
		// reply names the step that is still due.
		if (session.state >= c->state_needed) {
			c->function(arg);
			return;
		}
		if (session.state == 0)
			control_printf(REPLY_FAIL, "503 USER expected.");
		else if (session.state == 1)
			control_printf(REPLY_FAIL, "503 PASS expected.");
		else
			control_printf(REPLY_FAIL, "503 RNFR before RNTO expected.");
		return;
	}
	control_printf(REPLY_FAIL, "500 Unknown command: \"%s\"", line);
}
