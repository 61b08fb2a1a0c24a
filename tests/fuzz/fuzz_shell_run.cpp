// The shell's executor over any text: each input runs, line after line, in
// a sandbox of its own (a new mount and process namespace, an empty file
// system on a fresh tmpfs as its root, an unprivileged user with a limit
// on processes, a time limit), so nothing it runs reaches this machine.
// A crash in the sandbox is a crash of the target, and so is a descriptor
// of the shell's own left open once the input has run.

#include "fuzz_harness.h"

#include "tests/unit/shell_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

constexpr size_t max_input = 4096;
constexpr uid_t nobody = 65534;

static char sandbox[] = "/tmp/vk_fuzz_run_XXXXXX";

extern "C" void __sanitizer_set_death_callback(void (*callback)());

static void die_by_signal()
{
	signal(SIGABRT, SIG_DFL);
	raise(SIGABRT);
}

[[noreturn]] static void refuse(const char *what)
{
	const char msg[] = "fuzz_shell_run: cannot make the sandbox: ";
	if (write(2, msg, sizeof msg - 1) < 0 || write(2, what, strlen(what)) < 0 ||
	    write(2, "\n", 1) < 0) {
	}
	abort();
}

// The target's own mount namespace, so the sandbox mounts stay in it.
static void make_sandbox_root()
{
	static bool made;
	if (made)
		return;
	made = true;
	if (unshare(CLONE_NEWNS) < 0)
		refuse("unshare");
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
		refuse("private mounts");
	// A /tmp of the target's own: the sandbox's folder leaves nothing
	// behind, however the target ends (so a corpus for this target must
	// not live under /tmp).
	if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,mode=1777") < 0)
		refuse("tmpfs");
	if (!mkdtemp(sandbox))
		refuse("mkdtemp");
}

// In the sandbox, as its first process: run every line of the text.
[[noreturn]] static void run_text(const std::string &text)
{
	using namespace msh;
	if (mount("tmpfs", sandbox, "tmpfs", 0, "size=1m,mode=1777") < 0 || chroot(sandbox) < 0 ||
	    chdir("/") < 0)
		_exit(111);
	mkdir("/tmp", 01777);
	chmod("/tmp", 01777);
	int in = open("/", O_RDONLY | O_DIRECTORY);
	dup2(in, 0);
	for (int fd = 3; fd < 1024; fd++)
		close(fd);
	struct rlimit procs = {32, 32};
	setrlimit(RLIMIT_NPROC, &procs);
	struct rlimit files = {64, 64};
	setrlimit(RLIMIT_NOFILE, &files);
	struct rlimit size = {1 << 20, 1 << 20};
	setrlimit(RLIMIT_FSIZE, &size);
	if (setgroups(0, nullptr) < 0 || setgid(nobody) < 0 || setuid(nobody) < 0)
		_exit(111);
	struct itimerval limit = {{0, 0}, {1, 0}};
	setitimer(ITIMER_REAL, &limit, nullptr);

	// An applet that a child of the shell runs ends that child here.
	vk_fuzz_armed = true;
	if (setjmp(vk_fuzz_exit)) {
		fflush(stdout);
		_exit(vk_fuzz_exit_status & 0xff);
	}
	shell_test::reset_shell(text);
	opt('n') = 0;
	// Interactive: a diagnostic drops the line, not the run.
	is_interactive = 1;
	set_special("PATH", "");
	static char name[] = "sh";
	static char *params[] = {name, nullptr};
	arg_vector = params;
	arg_count = 0;
	set_special("#", "0");
	set_special("$", format_number(unsigned(getpid())));
	start_line_numbers();
	jmp_buf point;
	recovery_point = &point;
	volatile int lines = 0;
	setjmp(point);
	pop_all_levels();
	drop_pending_heres();
	interrupted = 0;
	while (!input_ended && lines < 1000) {
		lines = lines + 1;
		current_area = 1;
		release_here_files(1);
		release_line();
		parser_reset();
		in_compound = 0;
		parse_errors = 0;
		level.error_return = nullptr;
		level.text_cursor = line_buffer;
		if (parse_line() == 0) {
			level.text_cursor = line_buffer;
			run_node(parse_tree, nullptr, nullptr, 0);
		}
	}
	release_here_files(1);
	drop_pending_heres();
	// A function's here-document keeps its descriptor while it is defined.
	drop_all_functions();
	for (int fd = 10; fd < 64; fd++)
		if (fcntl(fd, F_GETFD) >= 0) {
			if (getenv("VK_FUZZ_DEBUG"))
				fprintf(stderr, "open: %d\n", fd);
			abort();
		}
	_exit(0);
}

// The sandbox's first process waits for the one that runs the text: a
// crash is a death by a signal that the limits do not explain.
[[noreturn]] static void sandbox_init(const std::string &text, int null)
{
	pid_t worker = fork();
	if (worker == 0) {
		dup2(null, 1);
		// VK_FUZZ_DEBUG=1 keeps the shell's diagnostics and tells why
		// a run counts as a crash.
		if (!getenv("VK_FUZZ_DEBUG"))
			dup2(null, 2);
		// A sanitizer's report ends the worker by a signal, as a fault does.
		__sanitizer_set_death_callback(die_by_signal);
		for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
			signal(sig, SIG_DFL);
		run_text(text);
	}
	int st = 0;
	while (worker > 0 && waitpid(worker, &st, 0) < 0) {
	}
	if (worker < 0)
		_exit(112);
	if (WIFEXITED(st))
		_exit(WEXITSTATUS(st) == 111 ? 111 : 0);
	switch (WTERMSIG(st)) {
	case SIGALRM: case SIGKILL: case SIGPIPE: case SIGXFSZ: case SIGXCPU:
		_exit(0);
	default:
		if (getenv("VK_FUZZ_DEBUG"))
			fprintf(stderr, "signal: %d\n", WTERMSIG(st));
		_exit(113);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > max_input)
		return 0;
	make_sandbox_root();
	std::string text(reinterpret_cast<const char *>(data), size);
	pid_t keeper = fork();
	if (keeper < 0)
		return 0;
	if (keeper == 0) {
		// Its own mounts and processes: everything the text started ends
		// with the sandbox's first process.
		int null = open("/dev/null", O_RDWR);
		if (null < 0 || unshare(CLONE_NEWNS | CLONE_NEWPID) < 0)
			_exit(112);
		pid_t first = fork();
		if (first == 0)
			sandbox_init(text, null);
		int st = 0;
		while (first > 0 && waitpid(first, &st, 0) < 0) {
		}
		_exit(first > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 112);
	}
	int st;
	while (waitpid(keeper, &st, 0) < 0) {
	}
	if (!WIFEXITED(st) || WEXITSTATUS(st) == 113)
		abort();
	if (WEXITSTATUS(st) == 111 || WEXITSTATUS(st) == 112)
		refuse("namespaces");
	return 0;
}
