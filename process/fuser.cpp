// fuser: the processes that use given files, file systems or local ports,
// printed or killed; -x kills the processes working below a directory.

#include "common/fs.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

enum : unsigned {
	OPT_MOUNT = 0x01,
	OPT_KILL = 0x02,
	OPT_SILENT = 0x04,
	OPT_SKIP_IPV4 = 0x08, // -6
	OPT_SKIP_IPV6 = 0x10, // -4
	OPT_CWD_KILL = 0x20,
};

// A file is known by inode and device together, as inode numbers repeat across file systems; with
// -m, matches looks at the device alone.
struct target_node {
	uint64_t inode, dev;
	target_node *next;
};

struct pid_node {
	int pid;
	pid_node *next;
};

target_node *targets;
pid_node *found;
// Appending at the tail keeps the processes in the order /proc listed them.
pid_node *found_tail;
unsigned options;

void add_target(uint64_t inode, uint64_t dev)
{
	for (target_node *t = targets; t; t = t->next)
		if (t->inode == inode && t->dev == dev)
			return;
	auto *t = static_cast<target_node *>(xmalloc(sizeof(target_node)));
	*t = {inode, dev, targets};
	targets = t;
}

bool matches(uint64_t inode, uint64_t dev)
{
	for (const target_node *t = targets; t; t = t->next)
		if (t->dev == dev && ((options & OPT_MOUNT) || t->inode == inode))
			return true;
	return false;
}

void add_found(int pid)
{
	for (const pid_node *p = found; p; p = p->next)
		if (p->pid == pid)
			return;
	auto *p = static_cast<pid_node *>(xmalloc(sizeof(pid_node)));
	*p = {pid, nullptr};
	if (found_tail)
		found_tail->next = p;
	else
		found = p;
	found_tail = p;
}

// "PORT/PROTO" with a readable /proc/net/PROTO: every socket bound to that
// local port becomes a target.  False when the text is no such target.
bool add_port_target(const char *text)
{
	int port;
	char proto[5];
	// "80/tcp" gives 80 and "tcp". The width 4 and the terminator fill proto, and still admit
	// "tcp6" and "udp6".
	if (sscanf(text, "%d/%4s", &port, proto) != 2)
		return false;
	char path[32];
	snprintf(path, sizeof path, "%s/net/%s", "/proc", proto);
	FILE *f = fopen(path, "r");
	if (!f)
		return false;
	// Sockets live on a kernel-internal file system with one device number, which the table read
	// below does not give. A throwaway socket reveals it, so that the inodes can match what a
	// process's fd links lead to.
	uint64_t socket_dev = 0;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct stat st;
	if (s >= 0) {
		if (fstat(s, &st) == 0)
			socket_dev = st.st_dev;
		close(s);
	}
	char line[255];
	while (fgets(line, sizeof line, f)) {
		char addr[65];
		unsigned local_port;
		unsigned long long inode;
		// The heading fails this pattern and is skipped. The local port is hexadecimal, 0050 for
		// port 80; remote address, state, queues, timers and owner are read past to reach the
		// inode.
		if (sscanf(line, "%*d: %64[0-9A-Fa-f]:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %llu",
		           addr, &local_port, &inode) != 3)
			continue;
		// IPv4 addresses are printed as 8 hexadecimal digits, IPv6 ones as 32.
		bool ipv4 = strlen(addr) == 8;
		if ((ipv4 && (options & OPT_SKIP_IPV4)) || (!ipv4 && (options & OPT_SKIP_IPV6)))
			continue;
		if (int(local_port) == port)
			add_target(inode, socket_dev);
	}
	fclose(f);
	return true;
}

// Flags of 0 make fstatat follow the link, so this compares the file behind cwd or a descriptor,
// not the link in /proc.
bool uses_file(int dir, const char *name)
{
	struct stat st;
	return fstatat(dir, name, &st, 0) == 0 && matches(st.st_ino, st.st_dev);
}

bool uses_entry_of(int dir, const char *name)
{
	int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// On success the stream owns fd and closedir closes it; only a failure here leaves it to
	// close.
	DIR *d = fdopendir(fd);
	if (!d) {
		close(fd);
		return false;
	}
	bool used = false;
	while (struct dirent *e = readdir(d)) {
		if (!vk_is_dot_or_dotdot(e->d_name) && uses_file(fd, e->d_name)) {
			used = true;
			break;
		}
	}
	closedir(d);
	return used;
}

bool uses_mapping(int dir)
{
	int fd = openat(dir, "maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	FILE *f = fdopen(fd, "r");
	if (!f) {
		close(fd);
		return false;
	}
	char line[512];
	bool used = false;
	while (!used && fgets(line, sizeof line, f)) {
		unsigned major, minor;
		unsigned long long inode;
		bool whole = strchr(line, '\n') != nullptr;
		// Range, permissions and offset are skipped; the device is hexadecimal and the inode
		// decimal. Anonymous memory shows 00:00 and 0 and is left out before matching.
		if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
		    (major || minor || inode) && matches(inode, makedev(major, minor)))
			used = true;
		// A long path: drop the rest of the line.
		while (!whole && fgets(line, sizeof line, f))
			whole = strchr(line, '\n') != nullptr;
	}
	fclose(f);
	return used;
}

// The links, then the descriptors and mappings; the first use found is
// enough.
bool uses_targets(int dir)
{
	for (const char *name : {"cwd", "exe", "root"})
		if (uses_file(dir, name))
			return true;
	for (const char *name : {"fd", "lib", "mmap"})
		if (uses_entry_of(dir, name))
			return true;
	return uses_mapping(dir);
}

void scan_processes()
{
	DIR *proc = opendir("/proc");
	if (!proc)
		vk_perror_msg_and_die("/proc");
	while (struct dirent *e = readdir(proc)) {
		char *end;
		long pid = strtol(e->d_name, &end, 10);
		// strtol alone would accept a sign or leading space; the first-character test and the
		// empty rest leave only names made of digits.
		if (*e->d_name < '0' || *e->d_name > '9' || *end)
			continue;
		// Later lookups go through this descriptor, so they stay with this process even if its id
		// is reused. One that has already ended is passed over.
		int dir = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0)
			continue;
		if (uses_targets(dir))
			add_found(int(pid));
		close(dir);
	}
	closedir(proc);
}

// A working directory is under P when it is P or begins with P and "/":
// /mnt/usb1 does not take /mnt/usb10 along.  /mnt itself stands only for
// the directory /mnt.
bool cwd_under(const char *cwd, const char *path, size_t len)
{
	// For a path of "/" the length is 0: the comparison holds at once and the leading slash of any
	// absolute directory satisfies the last test.
	if (strncmp(cwd, path, len) != 0)
		return false;
	if (cwd[len] == '\0')
		return true;
	return cwd[len] == '/' && strcmp(path, "/mnt") != 0;
}

// Never the running process or its parent (the caller, a script working
// under the directory it wants free).
void kill_by_cwd(const char *path)
{
	DIR *proc = opendir("/proc");
	if (!proc) {
		fputs("pum:Cannot open /proc", stdout);
		return;
	}
	size_t len = strlen(path);
	// "/mnt/usb/" becomes "/mnt/usb"; without this the character after the prefix would not be the
	// slash cwd_under looks for.
	while (len > 1 && path[len - 1] == '/')
		len--;
	if (len == 1 && path[0] == '/')
		len = 0;
	char *wanted = vk_xstrndup(path, len);
	pid_t self = getpid(), parent = getppid();
	while (struct dirent *e = readdir(proc)) {
		if (*e->d_name < '0' || *e->d_name > '9')
			continue;
		char link[300], cwd[4096];
		snprintf(link, sizeof link, "/proc/%s/cwd", e->d_name);
		ssize_t n = readlink(link, cwd, sizeof cwd - 1);
		if (n < 0) {
			puts("find failed");
			continue;
		}
		cwd[n] = '\0';
		if (!cwd_under(cwd, wanted, len))
			continue;
		int pid = atoi(e->d_name);
		if (pid >= 2 && pid != self && pid != parent && kill(pid, SIGKILL) != 0)
			vk_perror_msg("Could not kill pid '%d'", pid);
		// The 30 ms pause follows each match, spared processes included.
		struct timespec pause = {0, 30 * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
	closedir(proc);
	free(wanted);
}

} // namespace

int fuser_main(int argc, char **argv)
{
	if (argc < 2)
		vk_show_usage();
	// The targets are gathered at the front of argv.
	char **names = argv + 1;
	// count stays below i, so a name is written only to a slot already read.
	int count = 0;
	for (int i = 1; i < argc; i++) {
		char *a = argv[i];
		if (a[0] != '-' || !a[1]) {
			if (a[0] == '-')
				continue; // a lone "-" changes nothing
			names[count++] = a;
			continue;
		}
		for (const char *c = a + 1; *c; c++) {
			switch (*c) {
			case 'm': options |= OPT_MOUNT; break;
			case 'k': options |= OPT_KILL; break;
			case 's': options |= OPT_SILENT; break;
			case '6': options |= OPT_SKIP_IPV4; break;
			case '4': options |= OPT_SKIP_IPV6; break;
			case 'x': options |= OPT_CWD_KILL; break;
			default: vk_error_msg_and_die("Unsupported option '%c'", *c);
			}
		}
	}
	if (count == 0)
		return 1;
	if (options & OPT_CWD_KILL) {
		kill_by_cwd(names[0]);
		vk_fflush_stdout_and_exit(0);
	}
	// Options are complete by now, which matters because add_port_target reads -4 and -6. A port
	// reading is tried first; a name that is none must exist as a file.
	for (int i = 0; i < count; i++) {
		if (add_port_target(names[i]))
			continue;
		struct stat st;
		if (stat(names[i], &st) != 0)
			vk_perror_msg_and_die("Could not open '%s'", names[i]);
		add_target(st.st_ino, st.st_dev);
	}
	scan_processes();
	if (!found)
		return 1;
	int status = 0;
	if (options & OPT_KILL) {
		pid_t self = getpid();
		for (const pid_node *p = found; p; p = p->next) {
			// The scan covers this process too, for example when its own working directory is a
			// target.
			if (p->pid == self)
				continue;
			if (kill(p->pid, SIGKILL) != 0) {
				vk_perror_msg("Could not kill pid '%d'", p->pid);
				status = 1;
			}
		}
	} else if (!(options & OPT_SILENT)) {
		for (const pid_node *p = found; p; p = p->next)
			printf("%d ", p->pid);
		putchar('\n');
	}
	vk_fflush_stdout_and_exit(status);
}
