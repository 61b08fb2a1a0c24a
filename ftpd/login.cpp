// USER and PASS: system accounts (shadow hashes, login shells, the deny
// list) or the accounts of a FILE_AUTH password file; the change of root
// and of ids; the message of the day.  Every refusal ends the session.

#include "ftpd/quayd.h"
#include "ftpd/quayd_log.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <sys/stat.h>
#include "common/syslog_client.h"
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char login_error_line[] = "104051 FTP Server Login UserName or Password Error\n";

// The reply goes through "%s", so a percent sign in it is sent as it is. Since this never returns,
// the code after a call can rely on the check having passed.
[[noreturn]] void refuse(const char *reply)
{
	control_printf(REPLY_FAIL, "%s", reply);
	exit(0);
}

void log_failed_login()
{
	vk_syslog(LOG_WARNING, "%s", login_error_line);
}

// One word of the password file; false at the end of the file.  A word
// longer than 31 characters is read whole and marked too long.
bool read_word(FILE *f, std::string &word, bool &too_long)
{
	int c;
	while ((c = getc(f)) != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
	                                c == '\v' || c == '\f')) {
	}
	if (c == EOF)
		return false;
	word.clear();
	too_long = false;
	// Characters past the 31st are still consumed. Otherwise the rest would be taken for the next
	// word, and the four columns of check_file_password would shift.
	do {
		if (word.size() < 31)
			word += char(c);
		else
			too_long = true;
	} while ((c = getc(f)) != EOF && !(c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
	                                   c == '\v' || c == '\f'));
	return true;
}

// Goes through the whole shorter string without stopping at the first difference, so the time does
// not tell how many leading characters were right. Differing lengths set diff from the start:
// "abc" and "abcd" are unequal although the loop finds no difference.
bool equal_constant_time(const char *a, const char *b)
{
	size_t la = strlen(a), lb = strlen(b);
	unsigned char diff = la != lb;
	size_t n = la < lb ? la : lb;
	for (size_t i = 0; i < n; i++)
		diff |= (unsigned char)(a[i] ^ b[i]);
	return diff == 0;
}

// Supplementary groups, then the group, each checked: the account's
// groups with uname (read while the account files are still reachable),
// else only gid.
bool set_groups(const char *uname, gid_t gid)
{
	// Must run before set_user, since changing groups needs the privileges that the change of user
	// id gives up.
	if (uname ? initgroups(uname, gid) < 0 : setgroups(1, &gid) < 0)
		return false;
	return setgid(gid) == 0 && getgid() == gid && getegid() == gid;
}

// The user id, for good: no way back to the previous one.
bool set_user(uid_t uid)
{
	if (setuid(uid) < 0)
		return false;
	// Getting root back would mean that the saved id was not changed, so success of this call
	// counts as failure.
	if (uid != 0 && setuid(0) == 0)
		return false;
	return getuid() == uid && geteuid() == uid;
}

// Identity of the FILE_AUTH sessions, looked up before the change of root.
bool file_auth_identity(uid_t *uid, gid_t *gid)
{
	const char *n = config_getoption("FILE_AUTH_USER");
	if (!*n)
		n = "nobody";
	struct passwd *pw = getpwnam(n);
	// Root inside a changed root could leave it.
	if (!pw || pw->pw_uid == 0 || pw->pw_gid == 0)
		return false;
	*uid = pw->pw_uid;
	*gid = pw->pw_gid;
	return true;
}

} // namespace

// The stored hash also serves as the setting for crypt_r, which takes method and salt from its
// start and returns a complete hash. Equal strings therefore mean the right password.
bool password_matches(const char *password, const char *hash)
{
	// Empty, locked ("!", "*") and too short hashes never match.
	if (!hash || strlen(hash) < 2 || hash[0] == '!' || hash[0] == '*')
		return false;
	struct crypt_data data;
	memset(&data, 0, sizeof data);
	const char *result = crypt_r(password, hash, &data);
	// On failure crypt_r may return null or, depending on the library, a string that starts with
	// '*'. Neither may count as a match.
	bool ok = result && result[0] != '*' && equal_constant_time(result, hash);
	// The work area holds data derived from the password. explicit_bzero is used because a
	// compiler may drop a plain memset on memory that is not read again.
	explicit_bzero(&data, sizeof data);
	return ok;
}

// Replaces %u by the user name and %h by the home directory; any other percent sign is copied as
// it is. "/srv/%u" for the user guest gives "/srv/guest", which needs 11 bytes with its
// terminator. A result that does not fit returns false and leaves out untouched, so a path is
// never cut.
bool expand_rootdir(const char *pattern, const char *uname, const char *home, char *out,
                    size_t size)
{
	std::string r;
	for (const char *p = pattern; *p; p++) {
		if (p[0] == '%' && p[1] == 'u') {
			r += uname;
			p++;
		} else if (p[0] == '%' && p[1] == 'h') {
			r += home;
			p++;
		} else {
			r += *p;
		}
	}
	if (r.size() + 1 > size)
		return false;
	memcpy(out, r.c_str(), r.size() + 1);
	return true;
}

// Sends each line as "code-text", the form of a reply that goes on, so the caller has to finish
// with a line of the same code followed by a blank. An empty path or a file that cannot be opened
// sends nothing.
void print_file(int code, const char *path)
{
	if (!*path)
		return;
	FILE *f = fopen(path, "r");
	if (!f)
		return;
	char line[256];
	while (fgets(line, sizeof line, f)) {
		size_t n = strlen(line);
		if (n > 0 && line[n - 1] == '\n')
			line[--n] = 0;
		control_printf(REPLY_OK, "%i-%s", code, line);
	}
	fclose(f);
}

int checkuser()
{
	const char *list = config_getoption("PATH_FTPUSERS");
	if (!*list)
		return 0;
	FILE *f = fopen(list, "r");
	if (!f)
		return 0;
	char line[256];
	int refused = 0;
	while (!refused && fgets(line, sizeof line, f)) {
		size_t n = strlen(line);
		if (n == 0 || line[n - 1] != '\n' || line[0] == '#')
			continue;
		line[n - 1] = 0;
		if (strcasecmp(line, session.user) == 0)
			refused = 1;
	}
	fclose(f);
	return refused;
}

int checkshell()
{
	if (option_is("AUTH_ETCSHELLS", "no"))
		return 0;
	// Starts out as refused, so a shell missing from the system's list, an empty one included,
	// keeps the account out.
	int refused = 1;
	setusershell();
	while (const char *s = getusershell())
		if (session.userinfo.shell == s) {
			refused = 0;
			break;
		}
	endusershell();
	return refused;
}

int checkpass(const char *password)
{
	std::string hash = session.userinfo.passwd;
	// A shadow entry takes precedence over the password field. An "x" there only points to the
	// shadow file; without an entry the hash is emptied, and password_matches turns down an empty
	// hash.
	if (struct spwd *sp = getspnam(session.userinfo.name.c_str()))
		hash = sp->sp_pwdp ? sp->sp_pwdp : "";
	else if (hash == "x")
		hash.clear();
	bool ok = password_matches(password, hash.c_str());
	explicit_bzero(hash.data(), hash.size());
	if (!ok) {
		quayd_log(7, "checkpass_pwd", __LINE__, "password check failed for user %s", session.user);
		return 1;
	}
	return 0;
}

// Each account takes four words: the first is the name, the second the password and the fourth the
// root directory, while the third is not used. Returns a copy of the root that the caller frees,
// or null for every kind of refusal.
char *check_file_password(const char *file, const char *uname, const char *password)
{
	FILE *f = fopen(file, "r");
	if (!f)
		return nullptr;
	struct stat st;
	// Checks the file that is open, not its path, so the answer holds for the very file that is
	// read below.
	if (fstat(fileno(f), &st) < 0 || (st.st_mode & (S_IROTH | S_IWOTH))) {
		quayd_log(3, "check_file_password", __LINE__,
		          "password file %s can be read or written by others: refused", file);
		fclose(f);
		return nullptr;
	}
	std::string w[4];
	char *root = nullptr;
	bool done = false;
	while (!done) {
		bool long_word = false;
		for (int i = 0; i < 4; i++) {
			bool too_long;
			// The file ending within an account ends the search without a match, so an incomplete
			// last entry is never used.
			if (!read_word(f, w[i], too_long)) {
				done = true;
				break;
			}
			long_word |= too_long;
		}
		if (done || w[0] != uname)
			continue;
		// Only the first account of the name counts.
		done = true;
		// A word cut to 31 characters must not be compared, since its shortened form could match a
		// different password.
		if (!long_word && equal_constant_time(w[1].c_str(), password))
			root = strdup(w[3].c_str());
	}
	for (auto &s : w)
		explicit_bzero(s.data(), s.size());
	fclose(f);
	return root;
}

// Returns 0 once the session is logged in and 1 only for a wrong system password, which
// command_pass answers. Every other refusal replies and exits in here. Whether file_root is set
// decides between the two kinds of account from here on.
int quayd_login(const char *password)
{
	const char *file_auth = config_getoption("FILE_AUTH");
	char *file_root = nullptr;
	if (*file_auth) {
		file_root = check_file_password(file_auth, session.user, password);
		if (!file_root) {
			quayd_fail_delay();
			refuse("421 Authentication incorrect.");
		}
	} else if (!session.userinfo_found) {
		log_failed_login();
		quayd_fail_delay();
		refuse("421 Login incorrect.");
	}

	const char *deny = config_getoption("DENY_LOGIN");
	// An empty value or one starting with "no" lets logins through, and "yes" refuses them without
	// a reason. Any other text is sent to the client as the reason.
	if (*deny && strncasecmp(deny, "no", 2) != 0) {
		if (strncasecmp(deny, "yes", 3) == 0)
			refuse("421 Login incorrect.");
		control_printf(REPLY_FAIL, "421-Server disabled.\r\n421 Reason: %s", deny);
		exit(0);
	}

	if (!file_root) {
		if (checkuser() || checkshell()) {
			log_failed_login();
			quayd_log(7, "quayd_login", __LINE__, "checkuser or checkshell failed");
			quayd_fail_delay();
			refuse("421 Login incorrect.");
		}
		if (checkpass(password))
			return 1;

		char root[256];
		const char *pattern = config_getoption("ROOTDIR");
		if (!expand_rootdir(*pattern ? pattern : "%h", session.userinfo.name.c_str(),
		                    session.userinfo.dir.c_str(), root, sizeof root)) {
			control_printf(REPLY_FAIL, "421 Unable to change root directory.\r\n%s.",
			               strerror(ENAMETOOLONG));
			exit(0);
		}
		// Opened before chroot, after which these paths would lead into the new root. Open streams
		// stay usable there.
		if (option_is("RESOLVE_UIDS", "yes")) {
			session.passwdfile = fopen("/etc/passwd", "r");
			session.groupfile = fopen("/etc/group", "r");
		}
		// The order is fixed: groups first, while the account files can still be reached, then
		// chroot, which needs root, and only then the user id.
		if (!set_groups(session.userinfo.name.c_str(), session.userinfo.gid))
			refuse("421 Unable to change uid.");
		if (!option_is("DO_CHROOT", "no")) {
			if (chroot(root) < 0) {
				control_printf(REPLY_FAIL, "421 Unable to change root directory.\r\n%s.",
				               strerror(errno));
				exit(0);
			}
			if (!set_user(session.userinfo.uid))
				refuse("421 Unable to change uid.");
			// chroot leaves the working directory where it was, outside the new root, so this step
			// completes the change.
			if (chdir("/") < 0) {
				control_printf(REPLY_FAIL, "421 Unable to change working directory.\r\n%s.",
				               strerror(errno));
				exit(0);
			}
		} else {
			if (!set_user(session.userinfo.uid))
				refuse("421 Unable to change uid.");
			if (chdir(root) < 0) {
				control_printf(REPLY_OK, "230 Couldn't change cwd to '%s': %s.", root,
				               strerror(errno));
				if (chdir("/") < 0)
					refuse("421 Unable to change working directory.");
			}
		}
	} else {
		uid_t uid;
		gid_t gid;
		// Looked up before chroot, as the account files cannot be reached afterwards. A failed
		// lookup is answered below, together with the change of ids.
		bool known = file_auth_identity(&uid, &gid);
		if (chroot(file_root) < 0) {
			control_printf(REPLY_FAIL, "421 Unable to change root directory.\r\n%s.",
			               strerror(errno));
			exit(0);
		}
		if (chdir("/") < 0) {
			control_printf(REPLY_FAIL, "421 Unable to change working directory.\r\n%s.",
			               strerror(errno));
			exit(0);
		}
		if (!known || !set_groups(nullptr, gid) || !set_user(uid))
			refuse("421 Unable to change uid.");
		free(file_root);
	}

	new_umask();
	// Runs after the change of root, so the path of the message is looked up inside it. The 230
	// line that follows closes the multi-line reply.
	print_file(230, config_getoption("MOTD_USER"));
	control_printf(REPLY_OK, "230 User logged in.");
	const char *autodir = config_getoption("AUTO_CHDIR");
	if (*autodir && chdir(autodir) < 0) {
		// Not checked: the session starts where it is.
	}
	session.state = 2;
	quayd_cwd_init();
	return 0;
}

void command_user(char *arg)
{
	// state goes from 0 to 1 here and to 2 at the end of quayd_login. A second USER is refused, so
	// the name cannot change between the two commands.
	if (session.state != 0) {
		control_printf(REPLY_FAIL, "503 Username already given.");
		return;
	}
	snprintf(session.user, sizeof session.user, "%s", arg);
	session.userinfo_set = 1;
	config_set_user(session.user);
	session.state = 1;
	// Sent without looking the name up, so the reply does not tell whether the account exists.
	control_printf(REPLY_OK, "331 Password please.");
}

void command_pass(char *arg)
{
	if (session.state > 1) {
		control_printf(REPLY_FAIL, "503 Already logged in.");
		return;
	}
	// Before the login the account database is out of reach: the part
	// that may read it looks the user up.
	if (prelogin_active())
		prelogin_login(arg);
	// getpwnam returns storage that its next call reuses, and file_auth_identity calls it again,
	// so the fields are copied. An unknown name is not refused yet, because a FILE_AUTH account
	// needs no system account.
	if (struct passwd *pw = getpwnam(session.user)) {
		session.userinfo.name = pw->pw_name;
		session.userinfo.passwd = pw->pw_passwd ? pw->pw_passwd : "";
		session.userinfo.uid = pw->pw_uid;
		session.userinfo.gid = pw->pw_gid;
		session.userinfo.gecos = pw->pw_gecos ? pw->pw_gecos : "";
		session.userinfo.dir = pw->pw_dir ? pw->pw_dir : "";
		session.userinfo.shell = pw->pw_shell ? pw->pw_shell : "";
		session.userinfo_found = true;
	}
	if (quayd_login(arg) != 0) {
		quayd_fail_delay();
		control_printf(REPLY_FAIL, "421 Login incorrect.");
		log_failed_login();
		exit(0);
	}
}
