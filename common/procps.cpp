// The process table: one record per /proc/<pid> directory.

#include "common/procps.h"

#include "common/grow_array.h"
#include "common/ids.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

DIR *scan_dir;
process_record scan_record;

// A number from a directory name of digits only; -1 for anything else.
int pid_of_name(const char *name)
{
	if (*name < '0' || *name > '9')
		return -1;
	int v = 0;
	for (const char *s = name; *s; s++) {
		if (*s < '0' || *s > '9' || v > (INT_MAX - (*s - '0')) / 10)
			return -1;
		v = v * 10 + (*s - '0');
	}
	return v;
}

// Reads up to size-1 bytes of the file `name` under the directory `dir`
// and terminates them; the byte count, or -1.
ssize_t read_small_file(int dir, const char *name, char *buf, size_t size)
{
	int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t got = 0;
	while (got < size - 1) {
		ssize_t n = safe_read(fd, buf + got, size - 1 - got);
		if (n <= 0)
			break;
		got += size_t(n);
	}
	close(fd);
	buf[got] = '\0';
	return ssize_t(got);
}

// The next blank-separated word at *s, or null at the end.
const char *next_word(char **s)
{
	char *p = *s;
	while (*p == ' ' || *p == '\t' || *p == '\n')
		p++;
	if (!*p)
		return nullptr;
	char *w = p;
	while (*p && *p != ' ' && *p != '\t' && *p != '\n')
		p++;
	if (*p)
		*p++ = '\0';
	*s = p;
	return w;
}

bool word_to_long(const char *w, long *out)
{
	char *end;
	*out = strtol(w, &end, 10);
	return end != w;
}

bool word_to_ulong(const char *w, unsigned long *out)
{
	char *end;
	*out = strtoul(w, &end, 10);
	return end != w;
}

// The command name sits in parentheses and may itself hold blanks and
// parentheses: it ends at the last ')' of the text, which is followed by a
// blank.  Returns the text after that blank, or null.
char *split_comm(char *text, size_t len, char comm[16])
{
	char *close = static_cast<char *>(memrchr(text, ')', len));
	if (!close || close[1] != ' ')
		return nullptr;
	*close = '\0';
	const char *open = strchr(text, '(');
	if (!open)
		return nullptr;
	safe_strncpy(comm, open + 1, 16);
	return close + 2;
}

} // namespace

// The whole stat text is used, not only its first line, so a command name
// holding a newline does not hide its process.
bool procps_parse_stat(char *text, size_t len, process_record *p)
{
	char *rest = split_comm(text, len, p->comm);
	if (!rest)
		return false;
	const char *w = next_word(&rest);
	if (!w)
		return false;
	char state = w[0];
	long ppid = 0, nice = 0, pages = 0;
	unsigned long utime = 0, stime = 0;
	for (int field = 1; field <= 21; field++) {
		w = next_word(&rest);
		if (!w)
			return false;
		bool ok = true;
		switch (field) {
		case 1: ok = word_to_long(w, &ppid); break;
		case 11: ok = word_to_ulong(w, &utime); break;
		case 12: ok = word_to_ulong(w, &stime); break;
		case 16: ok = word_to_long(w, &nice); break;
		case 21: ok = word_to_long(w, &pages); break;
		default: break;
		}
		if (!ok)
			return false;
	}
	static const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
	p->state[0] = state;
	p->state[1] = (pages == 0 && state != 'Z') ? 'W' : ' ';
	p->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
	p->state[3] = '\0';
	p->ppid = int(ppid);
	p->utime = utime;
	p->stime = stime;
	p->rss = (unsigned long)pages * (unsigned long)page_kib;
	return true;
}

process_record *procps_scan(int with_cmdline)
{
	if (!scan_dir) {
		scan_dir = opendir("/proc");
		if (!scan_dir)
			vk_error_msg_and_die("Can't open /proc");
	}
	int proc_fd = dirfd(scan_dir);
	char buf[1024];
	for (;;) {
		struct dirent *e = readdir(scan_dir);
		if (!e) {
			closedir(scan_dir);
			scan_dir = nullptr;
			return nullptr;
		}
		int pid = pid_of_name(e->d_name);
		if (pid < 0)
			continue;
		process_record p{};
		p.pid = pid;

		int dir = openat(proc_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0)
			continue;
		struct stat st;
		ssize_t n;
		if (fstat(dir, &st) < 0 || (n = read_small_file(dir, "stat", buf, sizeof buf)) <= 0 ||
		    !procps_parse_stat(buf, size_t(n), &p)) {
			close(dir);
			continue;
		}
		my_getpwuid(p.user, long(st.st_uid), sizeof p.user);
		// Any process may name itself: a control character (an escape
		// sequence for the terminal of whoever lists it) shows as '?'.
		for (char *c = p.comm; *c; c++)
			if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
				*c = '?';

		if (with_cmdline) {
			n = read_small_file(dir, "cmdline", buf, sizeof buf);
			if (n < 0) {
				close(dir);
				continue;
			}
			if (n > 0) {
				if (buf[n - 1] == '\n')
					buf[--n] = '\0';
				for (ssize_t i = 0; i < n; i++)
					if (static_cast<unsigned char>(buf[i]) < 0x20)
						buf[i] = ' ';
				if (n > 0)
					p.cmdline = vk_xstrdup(buf);
			}
		}
		close(dir);
		scan_record = p;
		return &scan_record;
	}
}

// A scan of its own, reading only the stat files: it neither disturbs a
// procps_scan in progress nor asks the user database.
long *find_pid_by_name(const char *name)
{
	DIR *d = opendir("/proc");
	if (!d)
		vk_error_msg_and_die("Can't open /proc");
	grow_array<long> pids;
	char buf[1024];
	int proc_fd = dirfd(d);
	while (struct dirent *e = readdir(d)) {
		int pid = pid_of_name(e->d_name);
		if (pid < 0)
			continue;
		char path[32];
		snprintf(path, sizeof path, "%d/stat", pid);
		ssize_t n = read_small_file(proc_fd, path, buf, sizeof buf);
		char comm[16] = {};
		if (n <= 0 || !split_comm(buf, size_t(n), comm) || strncmp(comm, name, 15) != 0)
			continue;
		pids.add(pid);
	}
	closedir(d);
	if (pids.count == 0)
		pids.add(-1);
	pids.add(0);
	return pids.release();
}
