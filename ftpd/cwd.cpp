// Paths named by the client, mapped textually against the session's
// current directory (never above "/"; the change of root at login confines
// what "/" is), and the listings of LIST, NLST and STAT.

#include "ftpd/quayd.h"

#include <dirent.h>
#include <fnmatch.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Made at the first use, not at every start of the binary that holds
// quayd: an object with a destructor at namespace scope costs each start
// of every applet an atexit call.
std::vector<gid_t> &hidegroups()
{
	static std::vector<gid_t> groups;
	return groups;
}

// A listing reads at most LIST_MAX_ENTRIES directory entries (default
// 20000), whatever the pattern asks for; glob_cut says that entries were
// left unread.
long glob_entries_left;
bool glob_cut;

struct dirent *capped_readdir(DIR *dir)
{
	if (glob_entries_left <= 0) {
		if (readdir(dir))
			glob_cut = true;
		return nullptr;
	}
	glob_entries_left--;
	return readdir(dir);
}

// Whether the first n bytes of s hold an unquoted wildcard.
bool has_wildcard(const char *s, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (s[i] == '\\' && i + 1 < n)
			i++;
		else if (s[i] == '*' || s[i] == '?' || s[i] == '[')
			return true;
	}
	return false;
}

// The expansion of glob(3) without flags (quoting by backslash, no
// wildcard matches a leading dot, names in order), with the directories
// read through capped_readdir.  prefix holds what is expanded so far.
void capped_glob(std::string &prefix, const char *rest, std::vector<std::string> &out)
{
	const char *slash = strchr(rest, '/');
	size_t n = slash ? size_t(slash - rest) : strlen(rest);
	size_t keep = prefix.size();
	if (!has_wildcard(rest, n)) {
		for (size_t i = 0; i < n; i++) {
			if (rest[i] == '\\' && i + 1 < n)
				i++;
			prefix += rest[i];
		}
		struct stat st;
		if (slash) {
			prefix += '/';
			capped_glob(prefix, slash + 1, out);
		} else if (lstat(prefix.c_str(), &st) == 0) {
			out.push_back(prefix);
		}
		prefix.resize(keep);
		return;
	}
	std::string pattern(rest, n);
	DIR *d = opendir(prefix.empty() ? "." : prefix.c_str());
	if (!d)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = capped_readdir(d))
		if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0)
			names.emplace_back(e->d_name);
	closedir(d);
	for (const std::string &name : names) {
		prefix += name;
		if (slash) {
			prefix += '/';
			capped_glob(prefix, slash + 1, out);
		} else {
			out.push_back(prefix);
		}
		prefix.resize(keep);
	}
}

// Applies one component to an absolute path. An empty piece only makes sure of a trailing slash,
// so "a//b" ends up with single slashes.
void apply_piece(std::string &path, const char *piece, size_t len)
{
	if (len == 1 && piece[0] == '.')
		return;
	if (len == 2 && piece[0] == '.' && piece[1] == '.') {
		// This is what keeps ".." from climbing above the root.
		if (path == "/")
			return;
		if (path.back() == '/')
			path.pop_back();
		// From "/pub/a" the erase leaves "/pub/" and the next step "/pub"; from "/pub" it leaves
		// "/", which the size test preserves.
		size_t slash = path.rfind('/');
		path.erase(slash == std::string::npos ? 0 : slash + 1);
		if (path.size() > 1 && path.back() == '/')
			path.pop_back();
		if (path.empty())
			path = "/";
		return;
	}
	if (path.empty() || path.back() != '/')
		path += '/';
	path.append(piece, len);
}

// out takes ten characters and the terminating null, which the 11-byte copies include. Types other
// than link and directory show "-".
void perm_text(const struct stat &st, char out[11])
{
	if (S_ISLNK(st.st_mode)) {
		memcpy(out, "lrwxrwxrwx", 11);
		return;
	}
	memcpy(out, "----------", 11);
	if (S_ISDIR(st.st_mode))
		out[0] = 'd';
	static const char letters[] = "rwx";
	// The mask runs from 0400 down to 0001 while i % 3 cycles through r, w and x: 0640 gives
	// "-rw-r-----".
	for (int i = 0; i < 9; i++)
		if (st.st_mode & (0400 >> i))
			out[1 + i] = letters[i % 3];
}

void date_text(time_t mtime, char out[32])
{
	struct tm m, now;
	time_t t = time(nullptr);
	localtime_r(&mtime, &m);
	localtime_r(&t, &now);
	if (m.tm_year == now.tm_year) {
		char c[32];
		asctime_r(&m, c);
		// asctime gives "Tue Mar  5 07:08:09 2024"; twelve characters from offset 4 are "Mar  5
		// 07:08". Other years show the year in place of the time.
		memcpy(out, c + 4, 12);
		out[12] = 0;
	} else {
		strftime(out, 32, "%b %d  %Y", &m);
	}
}

} // namespace

// Resolves ".." in the text without asking the file system, so symbolic links play no part. With
// base "/pub", "../a" gives "/a" and "/x/./y" gives "/x/y".
std::string quayd_mappath(const std::string &base, const char *text)
{
	std::string path = text[0] == '/' ? std::string("/") : base;
	if (path.empty())
		path = "/";
	const char *p = text;
	for (;;) {
		const char *slash = strchr(p, '/');
		size_t len = slash ? size_t(slash - p) : strlen(p);
		if (!(p == text && text[0] == '/' && len == 0))
			apply_piece(path, p, len);
		if (!slash)
			break;
		p = slash + 1;
	}
	return path;
}

char *quayd_cwd_mappath(const char *text)
{
	std::string p = quayd_mappath(session.cwd, text);
	char *s = strdup(p.c_str());
	if (!s)
		abort();
	return s;
}

int quayd_cwd_chdir(const char *text)
{
	std::string p = quayd_mappath(session.cwd, text);
	if (chdir(p.c_str()) < 0)
		return errno;
	session.cwd = p;
	new_umask();
	return 0;
}

char *quayd_cwd_getcwd()
{
	char *s = strdup(session.cwd.c_str());
	if (!s)
		abort();
	return s;
}

bool quayd_in_root()
{
	return session.cwd == "/";
}

void quayd_cwd_init()
{
	char buf[256];
	if (getcwd(buf, sizeof buf))
		session.cwd = buf;
	else
		session.cwd = "/";
}

// ---- name lookups ---------------------------------------------------------

// Walks an account file in /etc/passwd form; calls match(name, id) for each
// usable line until it returns true.
template <class F> static bool scan_account_file(FILE *stream, F match)
{
	rewind(stream);
	char line[256];
	while (fgets(line, sizeof line, stream)) {
		bool whole = strchr(line, '\n') != nullptr;
		if (!whole) {
			int c;
			// Discards the rest of an overlong line, so that its tail is not read as a new entry.
			// The part already in the buffer is still used.
			while ((c = getc(stream)) != EOF && c != '\n') {
			}
		}
		char *word = line;
		word[strcspn(word, " \t\r\n")] = 0;
		if (word[0] == '#')
			continue;
		char *colon = strchr(word, ':');
		if (!colon || colon - word > 29)
			continue;
		char *second = strchr(colon + 1, ':');
		if (!second)
			continue;
		*colon = 0;
		char *end;
		errno = 0;
		// The id is the third field: "bob:x:1000:100" yields "bob" and 1000. The first three
		// fields of a group file have the same layout.
		long id = strtol(second + 1, &end, 10);
		if (end == second + 1 || errno)
			continue;
		if (match(word, id))
			return true;
	}
	return false;
}

// buf must hold 32 bytes. An id without an entry, or a null stream, gives the number as text.
const char *mygetpwuid(long id, FILE *stream, char *buf)
{
	if (stream && scan_account_file(stream, [&](const char *n, long i) {
		    if (i != id)
			    return false;
		    size_t k = strnlen(n, 31);
		    // The name points into the scan's own line buffer, so it has to be copied before the
		    // scan returns.
		    memcpy(buf, n, k);
		    buf[k] = 0;
		    return true;
	    }))
		return buf;
	snprintf(buf, 32, "%ld", id);
	return buf;
}

long mygetpwnam(const char *n, FILE *stream)
{
	long found = -1;
	if (stream)
		scan_account_file(stream, [&](const char *w, long i) {
			if (strcmp(w, n) != 0)
				return false;
			found = i;
			return true;
		});
	return found;
}

// ---- hidden groups ----------------------------------------------------------

void add_to_hidegroups(gid_t gid)
{
	hidegroups().push_back(gid);
}

bool hidegroups_has(gid_t gid)
{
	for (gid_t g : hidegroups())
		if (g == gid)
			return true;
	return false;
}

void hidegroups_init()
{
	std::string list = config_getoption("HIDE_GROUP");
	size_t start = 0;
	while (start <= list.size()) {
		size_t comma = list.find(',', start);
		std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos
		                                                                   : comma - start);
		if (!piece.empty()) {
			char *end;
			errno = 0;
			unsigned long n = strtoul(piece.c_str(), &end, 10);
			if (*end == 0 && !errno) {
				// Group 0 given as a number is left out; names go through getgrnam, so "100,staff"
				// adds 100 and the id of staff.
				if (n != 0)
					add_to_hidegroups(gid_t(n));
			} else if (struct group *g = getgrnam(piece.c_str())) {
				add_to_hidegroups(g->gr_gid);
			}
		}
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
}

// ---- listings ----------------------------------------------------------------

std::string quayd_stat_line(const char *n)
{
	struct stat st;
	char line[1024];
	if (lstat(n, &st) < 0) {
		snprintf(line, sizeof line, "213-Error: %s.\n", strerror(errno));
		return line;
	}
	char perm[11];
	perm_text(st, perm);
	char target[258] = "";
	std::string suffix;
	if (S_ISLNK(st.st_mode)) {
		ssize_t r = readlink(n, target, 257);
		if (r >= 0) {
			target[r] = 0;
			suffix = std::string(" -> ") + target;
		}
	}
	char date[32];
	date_text(st.st_mtime, date);
	char owner[32], group[32];
	mygetpwuid(long(st.st_uid), session.passwdfile, owner);
	mygetpwuid(long(st.st_gid), session.groupfile, group);
	std::string out;
	int len = snprintf(line, sizeof line, "%s %3i %-8.8s %-8.8s %9lld %s ", perm,
	                   int(st.st_nlink), owner, group, (long long)st.st_size, date);
	out.assign(line, size_t(len));
	out += n;
	out += suffix;
	out += "\r\n";
	return out;
}

void quayd_stat(const char *n, FILE *out)
{
	std::string line = quayd_stat_line(n);
	fwrite(line.data(), 1, line.size(), out);
}

void dirlist_one_file(const char *n, FILE *out, int longformat)
{
	struct stat st;
	// stat follows links, so the target's group decides whether a link is hidden. An entry that
	// stat cannot reach is still listed.
	if (stat(n, &st) == 0 && hidegroups_has(st.st_gid))
		return;
	if (longformat) {
		quayd_stat(n, out);
		return;
	}
	const char *slash = strrchr(n, '/');
	fprintf(out, "%s\r\n", slash ? slash + 1 : n);
}

bool dirlist(const char *pattern, FILE *out, int longformat)
{
	if (strstr(pattern, "/.") && strchr(pattern, '*'))
		return true;
	std::string back;
	bool moved = false;
	struct stat st;
	if (stat(pattern, &st) == 0 && S_ISDIR(st.st_mode)) {
		if (DIR *d = opendir(pattern)) {
			closedir(d);
			if (chdir(pattern) == 0) {
				moved = true;
				back = session.cwd;
				pattern = "*";
			}
		}
	}
	glob_entries_left = config_number("LIST_MAX_ENTRIES", 20000);
	glob_cut = false;
	std::vector<std::string> names;
	std::string prefix;
	capped_glob(prefix, pattern, names);
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		// A listing under the data alarm gets it afresh for each entry.
		if (session.alarm_type)
			alarm(unsigned(session.data_timeout));
		dirlist_one_file(name.c_str(), out, longformat);
	}
	if (moved && chdir(back.c_str()) < 0) {
		// The directory went away under the listing; stay where we are.
	}
	return !glob_cut;
}
