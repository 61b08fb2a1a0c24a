// Scratch folders, files, a fed standard input and runs as an unprivileged
// user, for the tests of the file-system helpers.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// For a test that gives files to other owners or runs as nobody: skipped,
// and said so, when the tests do not run as root.
#define VK_NEEDS_ROOT()                                                        \
	do {                                                                   \
		if (geteuid() != 0)                                            \
			GTEST_SKIP() << "needs root: files of other owners";   \
	} while (0)

// For a test that makes device nodes of its own rather than use this
// machine's /dev: skipped, and said so, when the tests do not run as root.
#define VK_NEEDS_ROOT_FOR_DEVICES()                                            \
	do {                                                                   \
		if (geteuid() != 0)                                            \
			GTEST_SKIP() << "needs root: device nodes of its own"; \
	} while (0)

// For a test that lays account files of its own over /etc.
#define VK_NEEDS_ROOT_FOR_ACCOUNTS()                                           \
	do {                                                                   \
		if (geteuid() != 0)                                            \
			GTEST_SKIP() << "needs root: account files of its own"; \
	} while (0)

// A fresh folder below $TMPDIR (or /tmp), removed with all it holds.
class temp_dir {
public:
	temp_dir()
	{
		const char *base = getenv("TMPDIR");
		std::string pattern = std::string(base && *base ? base : "/tmp") + "/vkfsXXXXXX";
		path_ = pattern;
		if (!mkdtemp(path_.data()))
			abort();
		chmod(path_.c_str(), 0755);
	}
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	~temp_dir()
	{
		// Unreadable folders left by a test must not stop the clean-up.
		nftw(path_.c_str(), [](const char *p, const struct stat *, int type, struct FTW *) {
			if (type == FTW_D || type == FTW_DNR)
				chmod(p, 0700);
			return 0;
		}, 16, FTW_PHYS);
		nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
			return remove(p);
		}, 16, FTW_DEPTH | FTW_PHYS);
	}
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// The kernel's always-full device (character 1,7) as a node named `full` in
// dir: every write to it fails with ENOSPC.  A test that needs a write to
// fail for want of space uses this, never the machine's /dev/full.
inline std::string make_full_device(const temp_dir &dir)
{
	std::string path = dir / "full";
	struct statvfs fs;
	if (statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NODEV)) {
		fprintf(stderr, "%s: mounted nodev, so its device nodes cannot be opened: "
				"point TMPDIR at a folder that allows them\n",
			dir.path().c_str());
		abort();
	}
	if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
	    chmod(path.c_str(), 0666) != 0) {
		perror(path.c_str());
		abort();
	}
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0) {
		perror(path.c_str());
		abort();
	}
	errno = 0;
	if (write(fd, "x", 1) != -1 || errno != ENOSPC) {
		fprintf(stderr, "%s: a write did not fail for want of space\n", path.c_str());
		abort();
	}
	close(fd);
	return path;
}

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()))
		abort();
	close(fd);
	chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return "(absent)";
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, size_t(n));
	close(fd);
	return s;
}

inline struct stat lstat_of(const std::string &path)
{
	struct stat st = {};
	lstat(path.c_str(), &st);
	return st;
}

inline bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// While it lives, this process sees the given texts as /etc/passwd and
// /etc/group (and looks names up in those files alone): they are bound over
// the machine's in a mount namespace of the process's own, so what a test
// finds by id never depends on this machine's accounts.
class private_accounts {
public:
	private_accounts(const std::string &passwd, const std::string &group)
	{
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			perror("a mount namespace of its own");
			abort();
		}
		lay("passwd", passwd);
		lay("group", group);
		if (exists("/etc/nsswitch.conf"))
			lay("nsswitch.conf", "passwd: files\ngroup: files\n");
	}
	private_accounts(const private_accounts &) = delete;
	private_accounts &operator=(const private_accounts &) = delete;
	~private_accounts()
	{
		for (auto it = laid_.rbegin(); it != laid_.rend(); ++it)
			umount2(it->c_str(), MNT_DETACH);
	}

private:
	temp_dir dir_;
	std::vector<std::string> laid_;

	void lay(const std::string &name, const std::string &text)
	{
		std::string target = "/etc/" + name;
		write_file(dir_ / name, text);
		if (mount((dir_ / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			perror(target.c_str());
			abort();
		}
		laid_.push_back(target);
	}
};

// Runs body with standard input reading `text` (then end of input).
template <class F> auto with_stdin(const std::string &text, F body)
{
	int p[2];
	if (pipe(p) < 0 || write(p[1], text.data(), text.size()) != ssize_t(text.size()))
		abort();
	close(p[1]);
	int saved = dup(0);
	dup2(p[0], 0);
	close(p[0]);
	auto r = body();
	dup2(saved, 0);
	close(saved);
	return r;
}

// Runs body in a child process as the user nobody; the child's exit status
// is body's result (0 for success).
template <class F> int as_nobody(F body)
{
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
			_exit(99);
		int r = body();
		fflush(stdout);
		fflush(stderr);
		_exit(r);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
