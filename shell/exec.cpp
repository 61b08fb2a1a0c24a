// The shell's execution: the command loop, the tree walk, simple commands
// in children or in the shell, the program search with the multi-call
// binary's own applets, redirections and here-documents, waiting, loops,
// signals and traps.

#include "shell/msh.h"

#include "common/libvk.h"
#include "core/applets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <alloca.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msh {

int exit_status;
int is_interactive;
volatile int interrupted;
int exit_on_interrupt = 1;
int in_exec_builtin;
bool is_child;
bool in_background;
int option_flags[26];

// Running loops, innermost first. The records live in run_loop's stack frames, so each must be
// unlinked before its frame ends.
loop_point *loop_points;
int loop_jump_breaks;

// Indexed by signal number, with 0 for the shell's exit. Null means no trap; an empty text
// outlives become_child, while other texts are dropped there.
char *trap_text[129];
unsigned char trap_owned[129];
volatile int trap_pending;
char *self_path;

// ---- waiting --------------------------------------------------------------

// What a death by each of the first 16 signals is reported as, one text
// after another; an empty one goes unreported.
static const char signal_texts[] = "Signal 0\0Hangup\0\0Quit\0Illegal instruction\0"
                                   "Trace/BPT trap\0Abort\0Bus error\0Floating Point Exception\0"
                                   "Killed\0SIGUSR1\0SIGSEGV\0SIGUSR2\0\0Alarm clock\0Terminated";

static const char *signal_text(int s)
{
	const char *t = signal_texts;
	while (s-- > 0)
		t += strlen(t) + 1;
	return t;
}

int reap_children(pid_t pid, int can_interrupt)
{
	int saved = exit_on_interrupt;
	exit_on_interrupt = 0;
	int result = -1;
	for (;;) {
		int st;
		pid_t got = wait(&st);
		if (got < 0) {
			if (errno != EINTR || can_interrupt)
				break;
			continue;
		}
		if (WIFSIGNALED(st)) {
			int s = WTERMSIG(st);
			const char *text = s < 16 && *signal_text(s) ? signal_text(s) : nullptr;
			if (s >= 16 || text) {
				if (got != pid) {
					shell_print_number(unsigned(got));
					shell_print(": ");
				}
				if (s >= 16) {
					shell_print("Signal ");
					shell_print_number(unsigned(s));
					shell_print(" ");
				} else {
					shell_print(text);
				}
			}
			if (WCOREDUMP(st))
				shell_print(" - core dumped");
			if (s >= 16 || text)
				shell_print("\n");
			result = -1;
		} else {
			result = WEXITSTATUS(st);
		}
		if (got == pid)
			break;
	}
	exit_on_interrupt = saved;
	if (interrupted) {
		if (is_interactive) {
			if (can_interrupt)
				interrupted = 0;
		} else {
			if (exit_status == 0)
				exit_status = result;
			if (exit_on_interrupt)
				shell_exit();
		}
	}
	return result;
}

// ---- program search -------------------------------------------------------

bool path_candidate(char *buf, size_t size, const char *dir, size_t dlen, const char *name,
                    size_t nlen)
{
	if (dlen + 1 + nlen + 1 > size)
		return false;
	size_t n = 0;
	if (dlen) {
		memcpy(buf, dir, dlen);
		buf[dlen] = '/';
		n = dlen + 1;
	}
	memcpy(buf + n, name, nlen + 1);
	return true;
}

// Runs in a child that may share the shell's memory (vfork): it touches
// nothing but its own stack.
const char *exec_program(const char *name, char **argv, char **envp)
{
	if (find_applet_by_name(name)) {
		execve("/proc/self/exe", argv, envp);
		if (self_path)
			execve(self_path, argv, envp);
	}
	const char *list = strchr(name, '/') ? "" : value_if_set("PATH");
	size_t nlen = strlen(name);
	int last_errno = ENOENT;
	const char *p = list;
	for (;;) {
		const char *e = strchr(p, ':');
		size_t dlen = e ? size_t(e - p) : strlen(p);
		char cand[PATH_MAX];
		if (path_candidate(cand, sizeof cand, p, dlen, name, nlen)) {
			execve(cand, argv, envp);
			last_errno = errno;
			if (errno == E2BIG)
				return "argument list too long";
			if (errno == ENOMEM)
				return vk_msg_memory_exhausted;
			if (errno == ENOEXEC) {
				// A file without a known format is a script for the shell.
				size_t argc = 0;
				while (argv[argc])
					argc++;
				auto **nargv = static_cast<char **>(alloca((argc + 2) * sizeof(char *)));
				nargv[0] = const_cast<char *>(vk_default_login_shell + 1);
				nargv[1] = cand;
				for (size_t i = 1; i <= argc; i++)
					nargv[i + 1] = argv[i];
				execve(vk_default_login_shell + 1, nargv, envp);
				return "no Shell";
			}
		} else {
			last_errno = ENAMETOOLONG;
		}
		if (!e)
			break;
		p = e + 1;
	}
	return last_errno == ENOENT ? "not found" : "cannot execute";
}

// ---- redirections -----------------------------------------------------------

// A redirection with its target evaluated (or its here-document opened) in
// the shell, ready to be performed in a child with nothing but system calls.
struct ready_redir {
	// -1 asks for the default, chosen in apply_redir: 0 for reading, 1 for writing.
	int unit;
	int flags;
	const char *target;
	// A here-document's descriptor, owned by this record until apply_redir takes it or close_ready
	// closes it; -1 when there is none.
	int fd;
};

// Opening through /proc gives a new descriptor with its own offset at the start, so a
// here-document can be read again on each turn of a loop. The duplicate used as fallback shares
// its offset, hence the rewind.
static int reopen_fd(int fd)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	int r = open(path, O_RDONLY | O_CLOEXEC);
	if (r >= 0)
		return r;
	r = fcntl(fd, F_DUPFD_CLOEXEC, 10);
	if (r >= 0)
		lseek(r, 0, SEEK_SET);
	return r;
}

// Returns a descriptor positioned at the start of the text, which the caller must close, or -1.
// With expand set, the text passes through subst_char into a temporary file, and that file's
// descriptor is returned.
int open_here(int fd, int expand)
{
	if (fd < 0)
		return -1;
	// volatile: kept across the recovery point below.
	volatile int in = reopen_fd(fd);
	if (in < 0 || !expand)
		return in;
	int out = make_temp_file();
	if (out < 0) {
		close(in);
		return -1;
	}
	jmp_buf point;
	volatile bool ok = false;
	if (setjmp(point) == 0) {
		env_push(&point);
		source_arg a{};
		a.fd = in;
		a.buf_id = uint32_t(-1);
		if (push_source(&a, here_reader, SOURCE_OTHER)) {
			input_source *s = top_source();
			s->owns_fd = true;
			level.source_floor = level.source_top;
			char buf[512];
			size_t n = 0;
			ok = true;
			for (;;) {
				int c = subst_char(0, 0);
				if (expand_failed) {
					ok = false;
					break;
				}
				if (c == 0)
					break;
				buf[n++] = char(c & CHAR_MASK);
				if (n == sizeof buf) {
					if (write(out, buf, n) != ssize_t(n))
						ok = false;
					n = 0;
				}
			}
			if (n && write(out, buf, n) != ssize_t(n))
				ok = false;
		} else {
			close(in);
		}
		unwind_to(&point);
	} else {
		unwind_to(&point);
	}
	if (!ok) {
		close(out);
		return -1;
	}
	lseek(out, 0, SEEK_SET);
	return out;
}

// Evaluates the targets; false when one fails (the diagnostic is given).
static bool prepare_redirs(redir **rs, ready_redir *out, size_t *count)
{
	size_t n = 0;
	for (; rs && *rs; rs++) {
		redir *r = *rs;
		ready_redir &o = out[n++];
		o.flags = r->flags;
		o.unit = r->unit;
		o.fd = -1;
		o.target = nullptr;
		if (r->flags & REDIR_HERE) {
			o.fd = open_here(r->here_fd, r->flags & REDIR_HERE_EXPAND);
			o.target = "here file";
		} else {
			char *t = eval_string(r->name, EXP_UNQUOTE);
			if (!t) {
				*count = n;
				// The count includes the failed entry, whose fd is -1, so the caller can use
				// close_ready to close what was opened before it.
				return false;
			}
			o.target = t;
		}
	}
	*count = n;
	return true;
}

static void close_ready(ready_redir *rs, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (rs[i].fd >= 0) {
			close(rs[i].fd);
			rs[i].fd = -1;
		}
}

// Performs one redirection in this process with system calls only.  On
// failure the target has been printed and the returned text ends the
// diagnostic; warning tells which kind of diagnostic it is.
static const char *apply_redir(ready_redir *r, bool piped_in, bool piped_out, bool *warning,
                               bool shared)
{
	int flags = r->flags;
	bool reads = flags & (REDIR_READ | REDIR_HERE);
	int unit = r->unit == -1 ? !reads : r->unit;
	if ((piped_in && unit == 0) || (piped_out && unit == 1))
		return nullptr;
	*warning = true;
	int fd = -1;
	if (flags & REDIR_DUP) {
		const char *t = r->target;
		if (!(t[0] && !t[1] && ((t[0] >= '0' && t[0] <= '9') || t[0] == '-'))) {
			*warning = false;
			shell_print(t);
			return ": illegal >& argument";
		}
		if (t[0] == '-') {
			close(unit);
			return nullptr;
		}
		if (t[0] - '0' == unit)
			return nullptr;
		if (dup2(t[0] - '0', unit) < 0) {
			shell_print(t);
			return ": cannot create";
		}
		return nullptr;
	}
	switch (flags & (REDIR_READ | REDIR_HERE | REDIR_WRITE | REDIR_APPEND)) {
	case REDIR_READ:
		fd = open(r->target, O_RDONLY);
		break;
	case REDIR_HERE:
		// A child that shares the shell's memory leaves the record alone:
		// the shell closes its own copy.
		fd = r->fd;
		if (!shared)
			r->fd = -1;
		break;
	case REDIR_WRITE:
		fd = open(r->target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
		break;
	case REDIR_WRITE | REDIR_APPEND:
		fd = open(r->target, O_WRONLY | O_APPEND);
		if (fd < 0)
			fd = open(r->target, O_WRONLY | O_CREAT | O_APPEND, 0666);
		break;
	default:
		break;
	}
	if (fd < 0) {
		shell_print(r->target);
		return reads ? ": cannot open" : ": cannot create";
	}
	if (fd != unit) {
		dup2(fd, unit);
		close(fd);
	} else {
		fcntl(fd, F_SETFD, 0);
	}
	return nullptr;
}

// ---- children ---------------------------------------------------------------

// A forked child starts here: it is no longer the interactive shell and
// owns no trap of its parent's.
static void become_child()
{
	is_child = true;
	is_interactive = 0;
	loop_points = nullptr;
	// return in a subshell ends it: the calls it would go back to are
	// the parent's.
	leave_calls();
	in_exec_builtin = 0;
	interrupted = 0;
	for (int i = 0; i < 129; i++)
		if (trap_text[i] && *trap_text[i]) {
			if (i > 0)
				signal(i, SIG_DFL);
			trap_text[i] = nullptr;
		}
	trap_pending = 0;
}

static void close_pipe(pipe_ends *p)
{
	if (p) {
		close(p->fd[0]);
		close(p->fd[1]);
	}
}

static void connect_pipes(pipe_ends *pin, pipe_ends *pout)
{
	if (pin)
		dup2(pin->fd[0], 0);
	close_pipe(pin);
	if (pout)
		dup2(pout->fd[1], 1);
	close_pipe(pout);
}

// _exit skips the atexit handlers inherited from the shell and does not flush, so buffered output
// is written by hand first.
[[noreturn]] static void child_exit(int status)
{
	fflush(stdout);
	_exit(status & 0xff);
}

// Connects the pipe ends and performs the redirections in a child; the
// first failure ends it.  A child that shares the shell's memory (vfork)
// must not flush its streams.
static void redirect_child(ready_redir *rr, size_t nr, pipe_ends *pin, pipe_ends *pout, bool shared)
{
	connect_pipes(pin, pout);
	for (size_t i = 0; i < nr; i++) {
		bool warning;
		const char *err = apply_redir(&rr[i], pin, pout, &warning, shared);
		if (err) {
			shell_print(err);
			shell_print("\n");
			if (shared)
				_exit(255);
			child_exit(255);
		}
	}
}

// Every signal is held back from just before a child is created until
// the child has set its dispositions (the child) or the shell has looked
// whether an interrupt came (the shell): no handler of the shell ever runs
// in a child that shares its memory, and an interrupt that came after the
// shell's last look still ends the command.
static void hold_signals(sigset_t *saved)
{
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, saved);
}

static void release_signals(const sigset_t *saved)
{
	sigprocmask(SIG_SETMASK, saved, nullptr);
}

// A child that shares the shell's memory takes the default action where
// the shell has a handler, before any signal may reach it; what is
// ignored stays ignored.
static void drop_handlers()
{
	for (int n = 1; n < 129; n++) {
		if (!trap_owned[n])
			continue;
		// Filled by the call; looked at only when it succeeds.
		struct sigaction old;
		if (sigaction(n, nullptr, &old) == 0 && old.sa_handler != SIG_IGN &&
		    old.sa_handler != SIG_DFL)
			signal(n, SIG_DFL);
	}
}

// The dispositions a program started by the shell gets: an interactive
// shell's SIGINT and SIGQUIT go back to the default, a background job
// keeps them ignored.
static void program_signals(bool was_interactive)
{
	if (was_interactive && !in_background) {
		signal(SIGINT, SIG_DFL);
		signal(SIGQUIT, SIG_DFL);
	}
}

// What a child that shares the shell's memory (vfork) is given: the
// shell made it before the child came and keeps it until the child has
// started its program or ended.
struct program_start {
	const sigset_t *saved;
	bool was_interactive;
	pipe_ends *pin;
	pipe_ends *pout;
	ready_redir *rr;
	size_t nr;
	char **cmd;
	char **env;
};

// Starts the program in a child that ends with it; it touches nothing but
// its own stack, as the child may share the shell's memory.
[[noreturn]] static void exec_or_fail(char **cmd, char **env)
{
	const char *err = exec_program(cmd[0], cmd, env);
	shell_print(cmd[0]);
	shell_print(": ");
	shell_print(err);
	shell_print("\n");
	_exit(255);
}

// The child of vfork, straight from the call: in a frame of its own (the
// shell's frame, which it shares, is never written to), it reads what it
// is given, writes nothing the shell reads and ends by starting the
// program or by _exit.
[[noreturn]] __attribute__((noinline)) static void start_program(const program_start *ps)
{
	drop_handlers();
	program_signals(ps->was_interactive);
	release_signals(ps->saved);
	redirect_child(ps->rr, ps->nr, ps->pin, ps->pout, true);
	if (!ps->cmd[0])
		_exit(0);
	exec_or_fail(ps->cmd, ps->env);
}

// The shell's side once a child runs the command: what was opened for it
// is closed, and a command that ends the pipeline is waited for.
static int parent_after_start(pid_t pid, bool was_interactive, const sigset_t *saved,
                              pipe_ends *pin, pipe_ends *pout, ready_redir *rr, size_t nr)
{
	release_signals(saved);
	if (interrupted && was_interactive)
		kill(pid, SIGINT);
	close_ready(rr, nr);
	close_pipe(pin);
	if (!pout)
		return stored(reap_children(pid, 0));
	return 0;
}

// A call of a shell function, in the table of built-ins' shape.
static int run_function(char **argv, tree_node *)
{
	return call_function(find_function(argv[0]), argv);
}
static const builtin_row function_row = {"", run_function};

// An applet that a forked child becomes without starting the binary
// again, in the same shape; what it is given is set just before the fork.
static const applet *forked_applet;
static char **forked_env;
[[noreturn]] static void enter_applet(const applet *a, char **argv, char **env);
static int run_forked_applet(char **argv, tree_node *)
{
	enter_applet(forked_applet, argv, forked_env);
}
static const builtin_row applet_row = {"", run_forked_applet};

// Runs a node in a forked child connected to the pipe ends.
static int fork_node(tree_node *t, pipe_ends *pin, pipe_ends *pout, ready_redir *rr, size_t nr,
                     char **argv, const builtin_row *bi, char **assigns = nullptr)
{
	fflush(stdout);
	bool was_interactive = is_interactive;
	sigset_t saved;
	hold_signals(&saved);
	pid_t pid = fork();
	if (pid < 0) {
		release_signals(&saved);
		close_ready(rr, nr);
		return bi == &applet_row ? stored(-1) : -1;
	}
	if (pid == 0) {
		program_signals(was_interactive);
		// The applet is a program: only the shell's handlers go.
		if (bi == &applet_row)
			drop_handlers();
		else
			become_child();
		release_signals(&saved);
		redirect_child(rr, nr, pin, pout, false);
		if (bi) {
			// The child ends with the command: what it assigns needs
			// no putting back (a function's programs see it).
			for (; assigns && is_assignment(*assigns); assigns++) {
				assign_word(*assigns, 1);
				if (bi == &function_row)
					mark_export(lookup_var(*assigns));
			}
			child_exit(stored(bi->fn(argv, t)));
		}
		child_exit(run_node(t, nullptr, nullptr, EXEC_IN_PLACE));
	}
	return parent_after_start(pid, was_interactive, &saved, pin, pout, rr, nr);
}

// ---- applets without exec ---------------------------------------------------

// Applets a forked child runs by calling the dispatcher, as the started
// binary would: none is set-uid and none depends on a fresh process.
// The first IN_SHELL_APPLETS of them also run inside the shell's own
// process when nothing is redirected: they look at their arguments only,
// write nothing but a message or standard output, keep no state from one
// run to the next and end by returning or through vk_exit.
static const char child_applets[][6] = {"[",   "echo", "false", "test", "true", "cat",
                                        "date", "expr", "pwd",   "sleep", "tty"};
static constexpr size_t IN_SHELL_APPLETS = 5;
static constexpr size_t ECHO_APPLET = 1;

// *index is the applet's place in the list.
static const applet *applet_without_exec(const char *name, size_t *index)
{
	size_t i = 0;
	while (strcmp(child_applets[i], name) != 0)
		if (++i == sizeof child_applets / sizeof child_applets[0])
			return nullptr;
	*index = i;
	const applet *a = find_applet_by_name(name);
	return a && applet_suid_mode_of(*a) == SUID_NEVER ? a : nullptr;
}

// A started program sees none of the shell's own descriptors: they are
// all close-on-exec, from 10 up.
static void close_own_fds()
{
	for (int fd = 10; fd < 64; fd++) {
		int f = fcntl(fd, F_GETFD);
		if (f >= 0 && (f & FD_CLOEXEC))
			close(fd);
	}
}

// Standard output buffers as it would in a fresh process.
static void buffer_as_fresh()
{
	setvbuf(stdout, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
}

// Becomes the applet, in a process that ends with it: what a started
// binary would be given, and the dispatcher's own entry.
[[noreturn]] static void enter_applet(const applet *a, char **argv, char **env)
{
	close_own_fds();
	environ = env;
	buffer_as_fresh();
	int argc = 0;
	while (argv[argc])
		argc++;
	run_applet_by_name(a->name, argc, argv);
	_exit(255);
}

static jmp_buf *applet_exit_point;
static int applet_exit_status;
// An applet runs inside the shell; a write of its met a closed pipe.
static volatile sig_atomic_t applet_running;
static volatile sig_atomic_t applet_broke_pipe;

[[noreturn]] static void applet_exit(int status)
{
	applet_exit_status = status;
	longjmp(*applet_exit_point, 1);
}

// The applet's status, whether it returns or leaves through vk_exit.
static int call_applet(applet_main_fn fn, int argc, char **argv)
{
	jmp_buf point;
	applet_exit_point = &point;
	vk_exit_hook = applet_exit;
	int status;
	if (setjmp(point) == 0)
		status = fn(argc, argv);
	else
		status = applet_exit_status;
	vk_exit_hook = nullptr;
	return status;
}

// In a command substitution's child: the pipe its output goes to, which
// the shell that reads it drains to the end (or gives up on, and then
// nothing is read any more).
static dev_t substitution_dev;
static ino_t substitution_ino;
static bool in_substitution;

enum output_kind { OUTPUT_PLAIN, OUTPUT_PIPE, OUTPUT_SUBSTITUTION };

static output_kind standard_output_kind()
{
	struct stat st;
	if (fstat(1, &st) < 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
		return OUTPUT_PLAIN;
	if (in_substitution && st.st_dev == substitution_dev && st.st_ino == substitution_ino)
		return OUTPUT_SUBSTITUTION;
	return OUTPUT_PIPE;
}

// Whether the applet can run inside the shell: its output cannot meet a
// closed pipe whose reader would care (the started applet would end by
// SIGPIPE without a word).
static bool runs_in_shell(bool echo, char **argv)
{
	if (argv[1] && strcmp(argv[1], "--help") == 0)
		return false;
	return !echo || standard_output_kind() != OUTPUT_PIPE;
}

// Runs the applet in the shell's process with the status, output and
// messages the started binary would give; its exit returns here.  A write
// that meets a closed pipe makes the status that of a death by SIGPIPE,
// as the started applet would have died there without a word.
static int run_applet_here(const applet *a, char **argv, bool writes_output)
{
	int argc = 0;
	while (argv[argc])
		argc++;
	const char *saved_name = vk_applet_name;
	const char *saved_usage = vk_applet_usage;
	const applet *saved_applet = current_applet;
	int saved_retval = vk_default_error_retval;
	// Without the shell's handler (a trap, or a substitution's child) the
	// signal is held back instead and looked for afterwards.
	bool hold = !pipe_handler_active && !in_substitution;
	sigset_t pipe_signal;
	sigset_t saved_mask;
	if (hold) {
		sigemptyset(&pipe_signal);
		sigaddset(&pipe_signal, SIGPIPE);
		sigprocmask(SIG_BLOCK, &pipe_signal, &saved_mask);
	}
	if (writes_output)
		buffer_as_fresh();
	select_applet(a);
	applet_broke_pipe = 0;
	applet_running = pipe_handler_active;
	int status = call_applet(applet_main(a), argc, argv);
	// What exit() would have flushed, and nothing of it left behind.
	if (writes_output && (fflush(stdout) != 0 || ferror(stdout))) {
		__fpurge(stdout);
		clearerr(stdout);
	}
	applet_running = 0;
	vk_applet_name = saved_name;
	vk_applet_usage = saved_usage;
	current_applet = saved_applet;
	vk_default_error_retval = saved_retval;
	status = status & 0xff;
	if (applet_broke_pipe)
		status = -1;
	if (hold) {
		// A pending signal is taken; none leaves the call at once.
		struct timespec now {};
		if (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
			struct sigaction sa;
			if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)
				status = -1;
		}
		sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
	}
	return status;
}


static int redir_unit(const ready_redir *r)
{
	if (r->unit != -1)
		return r->unit;
	return (r->flags & (REDIR_READ | REDIR_HERE)) ? 0 : 1;
}

// A copy of the descriptor a redirection replaces (-1: it was closed, -2:
// the redirection gives way to a pipe and changes nothing).
static int save_unit(const ready_redir *r, pipe_ends *pin, pipe_ends *pout)
{
	int unit = redir_unit(r);
	if ((pin && unit == 0) || (pout && unit == 1))
		return -2;
	return fcntl(unit, F_DUPFD_CLOEXEC, 10);
}

static void restore_units(const ready_redir *rr, size_t n, const int *saved)
{
	if (!saved)
		return;
	fflush(stdout);
	for (size_t i = n; i-- > 0;) {
		int unit = redir_unit(&rr[i]);
		if (saved[i] == -2)
			continue;
		if (saved[i] >= 0) {
			dup2(saved[i], unit);
			close(saved[i]);
		} else {
			close(unit);
		}
	}
}

// Runs a function or built-in whose redirections were made in the shell's
// own process, and puts the descriptors back however it ends: by
// returning, by an error or by a failure that goes on to the command loop.
static int call_redirected(const builtin_row *bi, char **cmd, tree_node *t, const ready_redir *rr,
                           size_t nr, const int *saved)
{
	jmp_buf failure;
	jmp_buf error;
	jmp_buf *outer = recovery_point;
	volatile int ended_by = 0; // 1: a failure, 2: an error
	volatile int st = -1;
	if (setjmp(failure) == 0) {
		recovery_point = &failure;
		if (setjmp(error) == 0) {
			env_push(&error);
			st = bi->fn(cmd, t);
		} else {
			ended_by = 2;
		}
		unwind_to(&error);
	} else {
		ended_by = 1;
	}
	recovery_point = outer;
	restore_units(rr, nr, saved);
	if (ended_by == 1)
		raise_failure();
	if (ended_by == 2 && level.error_return)
		longjmp(*level.error_return, 1);
	return st;
}

// The words as the command runs them, after PS4.
static void trace_words(char **assigns, char **cmd)
{
	const char *ps4 = lookup_var("PS4")->value;
	shell_print(ps4 == no_value ? "+ " : ps4);
	const char *sep = "";
	char **lists[2] = {assigns, cmd};
	for (char **w : lists)
		for (; w && *w; w++) {
			shell_print(sep);
			shell_print(*w);
			sep = " ";
		}
	shell_print("\n");
}

static int run_simple(tree_node *t, pipe_ends *pin, pipe_ends *pout, int act, char **words)
{
	char **assigns = words;
	char **cmd = nullptr;
	const builtin_row *bi = nullptr;
	if (t->kind == TCOM) {
		cmd = words;
		while (*cmd)
			cmd++;
		cmd++;
		if (opt('x'))
			trace_words(assigns, cmd);
		if (!cmd[0] && !t->redirs) {
			for (char **a = assigns; *a; a++)
				if (!assign_word(*a, 1))
					break;
			// The end of a pipeline reads nothing, but the pipe is its to close.
			close_pipe(pin);
			return stored(0);
		}
		if (cmd[0] && find_function(cmd[0])) {
			bi = &function_row;
		} else {
			// "command NAME ...": NAME is never a function.
			while (cmd[0] && cmd[1] && cmd[1][0] != '-' && strcmp(cmd[0], "command") == 0)
				cmd++;
			if (cmd[0])
				bi = find_builtin(cmd[0]);
		}
	}
	size_t nredirs = 0;
	for (redir **r = t->redirs; r && *r; r++)
		nredirs++;
	// Of the built-ins only exec, and command (for its "command -v NAME
	// >/dev/null"), take redirections; a function's hold for its body.
	bool redirectable = bi == &function_row || (bi && bi->fn == do_command);
	if (bi && t->redirs && bi->fn != exec_builtin_fn && !redirectable) {
		shell_print(cmd[0]);
		shell_error(": cannot redirect shell command");
		return stored(-1);
	}
	auto *rr = static_cast<ready_redir *>(alloca((nredirs + 1) * sizeof(ready_redir)));
	size_t nr = 0;
	if (!prepare_redirs(t->redirs, rr, &nr)) {
		close_ready(rr, nr);
		return stored(-1);
	}
	if (bi && !(act & EXEC_IN_PLACE) && (pin || pout))
		return fork_node(t, pin, pout, rr, nr, cmd, bi, assigns);
	if (bi) {
		// Assignments before a function call hold for the call only (and
		// go to its programs' environment): each variable's record is put
		// back as it was afterwards.
		size_t na = 0;
		for (char **a = assigns; *a; a++)
			na++;
		auto *held = bi == &function_row
		                 ? static_cast<var_record *>(alloca(na * sizeof(var_record)))
		                 : nullptr;
		na = 0;
		for (char **a = assigns; is_assignment(*a); a++) {
			if (held) {
				var_record *v = lookup_var(*a);
				held[na] = *v;
				held[na++].next = v;
				// The old text is the held copy's to give back.
				v->flags = uint8_t((v->flags & ~VAR_OWNED) | VAR_EXPORT);
			}
			assign_word(*a, 1);
		}
		int *saved = redirectable && nr ? static_cast<int *>(alloca(nr * sizeof(int))) : nullptr;
		for (size_t i = 0; i < nr; i++) {
			if (saved)
				saved[i] = save_unit(&rr[i], pin, pout);
			bool warning;
			const char *err = apply_redir(&rr[i], pin, pout, &warning, false);
			if (err) {
				if (saved && saved[i] >= 0)
					close(saved[i]);
				close_ready(rr, nr);
				restore_units(rr, i, saved);
				if (warning)
					shell_warning(err);
				else
					shell_error(err);
				return stored(-1);
			}
		}
		int st = saved ? call_redirected(bi, cmd, t, rr, nr, saved) : bi->fn(cmd, t);
		for (size_t i = na; i-- > 0;) {
			var_record *v = held[i].next;
			if (v->flags & VAR_OWNED)
				release_cell(v->text);
			v->text = held[i].text;
			v->value = held[i].value;
			v->flags = held[i].flags;
		}
		return stored(st);
	}
	if (t->kind == TPAREN && !(act & EXEC_IN_PLACE))
		return fork_node(t->left, pin, pout, rr, nr, nullptr, nullptr);
	if (t->kind == TPAREN) {
		redirect_child(rr, nr, pin, pout, false);
		child_exit(run_node(t->left, nullptr, nullptr, EXEC_IN_PLACE));
	}
	// A program: the assignments go to its environment only.
	size_t which = 0;
	const applet *ap = cmd[0] ? applet_without_exec(cmd[0], &which) : nullptr;
	if (ap && which < IN_SHELL_APPLETS && nr == 0 && !pin && !pout && !(act & EXEC_IN_PLACE) &&
	    runs_in_shell(which == ECHO_APPLET, cmd))
		return stored(run_applet_here(ap, cmd, which == ECHO_APPLET));
	char **env = make_environment(0, assigns);
	if (act & EXEC_IN_PLACE) {
		redirect_child(rr, nr, pin, pout, false);
		// Redirections alone: done once they are made.
		if (!cmd[0])
			child_exit(0);
		if (!in_background) {
			signal(SIGINT, SIG_DFL);
			signal(SIGQUIT, SIG_DFL);
		}
		fflush(stdout);
		if (ap) {
			drop_handlers();
			enter_applet(ap, cmd, env);
		}
		// Standard output was flushed above: the program's failure
		// ends the child at once.
		exec_or_fail(cmd, env);
	}
	if (ap) {
		forked_applet = ap;
		forked_env = env;
		return fork_node(t, pin, pout, rr, nr, cmd, &applet_row);
	}
	fflush(stdout);
	bool was_interactive = is_interactive;
	sigset_t saved;
	// The child only connects descriptors and starts the program, so it
	// may share the shell's memory until then.
	hold_signals(&saved);
	const program_start ps = {&saved, was_interactive, pin, pout, rr, nr, cmd, env};
	pid_t pid = vfork();
	if (pid == 0)
		start_program(&ps);
	if (pid < 0) {
		release_signals(&saved);
		close_ready(rr, nr);
		return stored(-1);
	}
	return parent_after_start(pid, was_interactive, &saved, pin, pout, rr, nr);
}

int exec_in_place(char **argv)
{
	const builtin_row *bi = find_builtin(argv[0]);
	if (bi)
		return bi->fn(argv, nullptr);
	char **env = make_environment(0, nullptr);
	fflush(stdout);
	if (!in_background) {
		signal(SIGINT, SIG_DFL);
		signal(SIGQUIT, SIG_DFL);
	}
	const char *err = exec_program(argv[0], argv, env);
	if (is_interactive)
		catch_signal(SIGINT, interrupt_handler);
	shell_print(argv[0]);
	shell_print(": ");
	jmp_buf point;
	jmp_buf *saved = recovery_point;
	in_exec_builtin = 1;
	if (setjmp(point) == 0) {
		recovery_point = &point;
		shell_error(err);
	}
	recovery_point = saved;
	in_exec_builtin = 0;
	return 1;
}

// ---- loops ------------------------------------------------------------------

// The cells of area a and deeper go, with their here-document files.
static void release_from(int a)
{
	release_here_files(a);
	release_area(a);
}

// The area of the trap text that runs, 0 when none does.
static int trap_area;

static void register_loop(loop_point *lp)
{
	lp->next = loop_points;
	lp->level_prev = level.previous;
	lp->recovery = recovery_point;
	lp->source_top = level.source_top;
	loop_points = lp;
}

// Back at a loop or a call after a jump from inside it: what was entered
// since, and the cells made, go.
static void back_at(const loop_point *lp, int area)
{
	while (level.previous && level.previous != lp->level_prev)
		env_pop();
	if (level.source_top > lp->source_top)
		drop_sources_above(lp->source_top);
	recovery_point = lp->recovery;
	release_from(area + 1);
	current_area = area;
}

static void back_in_loop(loop_point *lp, int area)
{
	// break, continue or return in a trap's text may leave the trap for a
	// loop or a call outside it.
	if (trap_area && area < trap_area)
		trap_area = 0;
	back_at(lp, area);
}

// A for, while or until loop, with the point that break and continue
// come back to.
static int run_loop(tree_node *t, pipe_ends *pin, pipe_ends *pout, int area, char **list, int count,
                    var_record *var)
{
	loop_point lp;
	volatile int i = 0;
	volatile int st = 0;
	if (setjmp(lp.point)) {
		back_in_loop(&lp, area);
		if (loop_jump_breaks)
			return 0;
		if (t->kind == TFOR)
			i = i + 1;
	}
	// Registered again after each continue: the jump took it off.
	register_loop(&lp);
	for (;;) {
		if (t->kind == TFOR) {
			if (i >= count)
				break;
			set_var(var, list[i]);
			st = run_node(t->left, pin, pout, 0);
			i = i + 1;
		} else {
			int c = run_node(t->left, pin, pout, 0);
			if ((t->kind == TWHILE) != (c == 0))
				break;
			st = run_node(t->right, pin, pout, 0);
		}
	}
	loop_points = lp.next;
	return st;
}

int loop_jump(int n, int breaks)
{
	if (n <= 0)
		n = 999;
	loop_point *last = nullptr;
	while (n-- > 0) {
		if (!loop_points) {
			// A function's body (or a "." file) sees only its own loops:
			// past them, or without one, break and continue end at its edge.
			if (in_function()) {
				if (!last)
					return 0;
				break;
			}
			shell_error("bad break/continue level");
			return 1;
		}
		last = loop_points;
		loop_points = loop_points->next;
	}
	loop_jump_breaks = breaks;
	longjmp(last->point, 1);
}

// ---- return -----------------------------------------------------------------

// Where return comes back to: its point and what it restores, as a loop's
// (next holds the loops outside the call), and the area it runs in.
struct call_frame {
	loop_point lp;
	int area;
	call_frame *outer;
};
static call_frame *current_call;
static int return_status;

// Runs body(arg) in a frame that return comes back to: a function's body
// or a file read by ".".  Either sees only its own loops.
int run_returnable(int (*body)(void *), void *arg)
{
	call_frame f;
	register_loop(&f.lp);
	loop_points = nullptr;
	f.area = current_area;
	f.outer = current_call;
	current_call = &f;
	volatile int status;
	if (setjmp(f.lp.point) == 0) {
		status = body(arg);
	} else {
		back_in_loop(&f.lp, f.area);
		status = return_status;
	}
	current_call = f.outer;
	loop_points = f.lp.next;
	return status;
}

int do_return(char **argv, tree_node *)
{
	int n = argv[1] ? get_number(argv[1]) : exit_status;
	if (!current_call) {
		// Outside a function or a "." file the shell ends, as with exit.
		in_exec_builtin = 0;
		exit_status = n;
		shell_exit();
	}
	return_status = n;
	longjmp(current_call->lp.point, 1);
}

void leave_calls()
{
	current_call = nullptr;
}

bool in_function()
{
	return current_call != nullptr;
}

// ---- case -------------------------------------------------------------------

static tree_node *match_case_item(tree_node *items, const char *word)
{
	if (!items)
		return nullptr;
	if (items->kind == TLIST) {
		tree_node *r = match_case_item(items->left, word);
		if (r)
			return r;
		return match_case_item(items->right, word);
	}
	for (char **p = items->words; p && *p; p++) {
		char *pat = eval_string(*p, 0);
		// A matching item without a body gives a fresh node, since null would mean no match and
		// let the search go on.
		if (pat && pattern_match(word, pat))
			return items->left ? items->left : new_node();
	}
	return nullptr;
}

// ---- the tree -----------------------------------------------------------------

// One command of a file read by ".": parsed at a level of its own that
// stops at the file's end.  Returns the command (none for an empty line),
// and whether the file has more; *ok is false after a syntax error.
static tree_node *parse_dot_command(int file_top, bool *more, bool *ok)
{
	jmp_buf point;
	jmp_buf *saved_recovery = recovery_point;
	tree_node *volatile list = nullptr;
	volatile bool parsed = false;
	volatile int tok = 0;
	if (setjmp(point) == 0) {
		env_push(&point);
		level.source_floor = file_top;
		recovery_point = &point;
		peek_token = 0;
		at_start = 1;
		parse_depth = 0;
		parse_active = 1;
		list = parse_list();
		tok = lex_token(0);
		if (tok != '\n' && tok != 0)
			syntax_error("syntax error");
		parsed = true;
	}
	parse_active = 0;
	recovery_point = saved_recovery;
	unwind_to(&point);
	peek_token = 0;
	*ok = parsed;
	*more = parsed && tok != 0;
	return list;
}

static int run_dot_file(void *name)
{
	if (open_script(static_cast<char *>(name)))
		return exit_status;
	int file_top = level.source_top;
	in_compound = 0;
	int status = 0;
	for (bool more = true; more;) {
		int area = ++current_area;
		bool ok;
		tree_node *list = parse_dot_command(file_top, &more, &ok);
		if (!ok) {
			drop_pending_heres();
			status = exit_status;
			more = false;
		} else if (list) {
			level.text_cursor = line_buffer;
			status = run_node(list, nullptr, nullptr, 0);
		}
		release_from(area);
		current_area = area - 1;
	}
	return status;
}

// The file is read and run one command at a time, as the shell reads its
// own input, so that only one command's tree is held at once (a file of
// function definitions would not fit in the arena as one tree).  Its lines
// count from 1; return ends it.
static int run_dot(tree_node *t)
{
	char **w = eval_words(t->words, EXP_SPLIT | EXP_GLOB | EXP_ASSIGN | EXP_UNQUOTE);
	if (!w)
		return exit_status;
	while (*w)
		w++;
	w++;
	if (!*w)
		return 0;
	tree_node *saved_tree = parse_tree;
	int top = level.source_top;
	int saved_compound = in_compound;
	int saved_line = line_number;
	line_number = 1;
	int status = run_returnable(run_dot_file, *w);
	line_number = saved_line;
	in_compound = saved_compound;
	drop_sources_above(top);
	parse_tree = saved_tree;
	return status;
}

static int run_async(tree_node *t, pipe_ends *pin, pipe_ends *pout)
{
	fflush(stdout);
	bool was_interactive = is_interactive;
	// An interrupt sent the moment the job starts finds it ignoring it.
	sigset_t saved;
	hold_signals(&saved);
	pid_t pid = fork();
	if (pid < 0) {
		release_signals(&saved);
		return stored(-1);
	}
	if (pid == 0) {
		in_background = true;
		signal(SIGINT, SIG_IGN);
		signal(SIGQUIT, SIG_IGN);
		if (was_interactive)
			signal(SIGTERM, SIG_DFL);
		become_child();
		release_signals(&saved);
		if (!pin) {
			close(0);
			int fd = open("/dev/null", O_RDONLY);
			if (fd > 0) {
				dup2(fd, 0);
				close(fd);
			}
		}
		child_exit(run_node(t->left, pin, pout, EXEC_IN_PLACE));
	}
	release_signals(&saved);
	set_special("!", format_number(unsigned(pid)));
	close_pipe(pin);
	if (is_interactive) {
		shell_print_number(unsigned(pid));
		shell_print("\n");
	}
	return stored(0);
}

int run_node(tree_node *t, pipe_ends *pin, pipe_ends *pout, int act)
{
	if (!t)
		return 0;
	lineno_now = t->line;
	int saved_area = current_area;
	int area = ++current_area;
	int status = 0;
	char **words = nullptr;
	bool run = true;
	if (t->kind == TCOM && t->words) {
		words = eval_words(t->words, EXP_SPLIT | EXP_GLOB | EXP_ASSIGN | EXP_UNQUOTE);
		if (!words) {
			run = false;
			status = exit_status;
		}
	} else if (t->kind == TFOR && t->words) {
		words = eval_words(t->words, EXP_SPLIT | EXP_GLOB | EXP_UNQUOTE);
		if (!words) {
			run = false;
			status = exit_status;
		}
	}
	if (run) {
		switch (t->kind) {
		case TCOM:
			if (!words) {
				static char *empty[2] = {nullptr, nullptr};
				words = empty;
			}
			status = run_simple(t, pin, pout, act, words);
			break;
		case TPAREN:
			status = run_simple(t, pin, pout, act, nullptr);
			break;
		case TPIPE: {
			pipe_ends p;
			if (pipe2(p.fd, O_CLOEXEC) < 0) {
				shell_error("can't create pipe - try again");
				status = -1;
				break;
			}
			p.fd[0] = lift_fd(p.fd[0]);
			p.fd[1] = lift_fd(p.fd[1]);
			run_node(t->left, pin, &p, 0);
			if (t->right && t->right->kind != TCOM && t->right->kind != TPAREN)
				status = fork_node(t->right, &p, pout, nullptr, 0, nullptr, nullptr);
			else
				status = run_node(t->right, &p, pout, 0);
			break;
		}
		case TLIST:
			run_node(t->left, pin, pout, 0);
			status = run_node(t->right, pin, pout, 0);
			break;
		case TAND:
		case TOR:
			status = run_node(t->left, pin, pout, 0);
			if (t->right && ((t->kind == TAND) == (status == 0)))
				status = run_node(t->right, pin, pout, 0);
			break;
		case TASYNC:
			status = run_async(t, pin, pout);
			break;
		case TFOR: {
			char **list;
			int count;
			if (words) {
				char **w = words;
				while (*w)
					w++;
				list = w + 1;
				count = 0;
				while (list[count])
					count++;
			} else {
				count = arg_count;
				list = static_cast<char **>(alloc_tree((size_t(count) + 1) * sizeof(char *)));
				for (int i = 0; i < count; i++)
					list[i] = arg_vector[i + 1];
				list[count] = nullptr;
			}
			status = run_loop(t, pin, pout, area, list, count, lookup_var(t->name));
			break;
		}
		case TWHILE:
		case TUNTIL:
			status = run_loop(t, pin, pout, area, nullptr, 0, nullptr);
			break;
		case TIF:
		case TELIF:
			if (t->right) {
				if (run_node(t->left, pin, pout, 0) == 0)
					status = run_node(t->right->left, pin, pout, 0);
				else
					status = run_node(t->right->right, pin, pout, 0);
			}
			break;
		case TCASE: {
			char *w = eval_string(t->name, EXP_UNQUOTE);
			tree_node *list = match_case_item(t->left, w ? w : "");
			status = run_node(list, pin, pout, 0);
			break;
		}
		case TBRACE:
			status = run_node(t->left, pin, pout, 0);
			break;
		case TDOT:
			status = run_dot(t);
			break;
		case TFUNC:
			status = define_function(t);
			break;
		default:
			break;
		}
	}
	// A compound command's status is that of what it ran, or 0 when it
	// ran nothing.
	if (run && t->kind != TCOM && t->kind != TPAREN && status != exit_status)
		store_status(status);
	loop_jump_breaks = 0;
	release_from(area);
	current_area = saved_area;
	if (interrupted) {
		if (is_interactive)
			raise_failure();
		if (exit_on_interrupt) {
			in_exec_builtin = 0;
			shell_exit();
		}
	}
	if (trap_pending)
		run_pending_traps();
	return status;
}

// ---- nested parse-and-run -------------------------------------------------------

int run_source(source_arg *arg, reader_fn reader)
{
	int area = ++current_area;
	word_array *saved_words = command_words;
	word_array *saved_redirs = redir_list;
	tree_node *saved_tree = parse_tree;
	jmp_buf *saved_recovery = recovery_point;
	int saved_compound = in_compound;
	int saved_peek = peek_token;
	loop_point *saved_loops = loop_points;
	// The text's lines count from the command that runs it.
	int saved_line = line_number;
	line_number = lineno_now;
	volatile int status = -1;
	jmp_buf point;
	jmp_buf failure;
	if (setjmp(point) == 0) {
		env_push(&point);
		command_words = nullptr;
		redir_list = nullptr;
		in_compound = 0;
		if (push_source(arg, reader, SOURCE_OTHER)) {
			int top = level.source_top;
			level.source_floor = top;
			recovery_point = &failure;
			status = 0;
			// Line after line until the text is used up; each line's cells
			// go once it has run.  A blank line leaves the status alone.
			while (level.source_top >= top) {
				current_area = area + 1;
				parse_errors = 0;
				if (setjmp(failure) != 0 || parse_line()) {
					drop_pending_heres();
					status = -1;
					break;
				}
				if (parse_tree) {
					level.text_cursor = line_buffer;
					status = run_node(parse_tree, nullptr, nullptr, 0);
				}
				release_from(area + 1);
			}
		}
	} else {
		status = -1;
	}
	parse_active = 0;
	unwind_to(&point);
	command_words = saved_words;
	redir_list = saved_redirs;
	parse_tree = saved_tree;
	recovery_point = saved_recovery;
	in_compound = saved_compound;
	peek_token = saved_peek;
	loop_points = saved_loops;
	line_number = saved_line;
	release_from(area);
	current_area = area - 1;
	return status;
}

// ---- command substitution -----------------------------------------------------------

pid_t start_substitution(const char *text, const int pipe_fds[2])
{
	fflush(stdout);
	bool was_interactive = is_interactive;
	sigset_t saved;
	hold_signals(&saved);
	pid_t pid;
	while ((pid = fork()) < 0 && errno == EAGAIN) {
	}
	if (pid != 0) {
		release_signals(&saved);
		return pid;
	}
	program_signals(was_interactive);
	become_child();
	release_signals(&saved);
	dup2(pipe_fds[1], 1);
	close(pipe_fds[0]);
	close(pipe_fds[1]);
	// A write into a substitution no longer read ends the child silently.
	if (pipe_handler_active) {
		signal(SIGPIPE, SIG_DFL);
		pipe_handler_active = false;
	}
	struct stat st;
	if (fstat(1, &st) == 0) {
		in_substitution = true;
		substitution_dev = st.st_dev;
		substitution_ino = st.st_ino;
	}
	// The child is the shell of its own that reads text: the shell's
	// variables, parameters and options, none of its levels, sources,
	// lines or here-documents.
	level = level_record{};
	level.source_top = -1;
	level.fd_base = 10;
	level.text_cursor = line_buffer;
	input_ended = false;
	pending_heres = nullptr;
	parse_active = 0;
	in_compound = 0;
	line_number = lineno_now;
	// A copy: the text's buffer takes the child's own substitutions.
	static char own_text[LINE_BUFFER];
	snprintf(own_text, sizeof own_text, "%s", text);
	push_text(own_text, string_nl_reader, SOURCE_OTHER);
	command_loop();
}

// ---- signals and traps -------------------------------------------------------------

void catch_signal(int n, void (*handler)(int))
{
	if (n <= 0 || n >= 129)
		return;
	struct sigaction sa {};
	struct sigaction old;
	sa.sa_handler = SIG_IGN;
	sigemptyset(&sa.sa_mask);
	if (sigaction(n, &sa, &old) < 0)
		return;
	if (old.sa_handler != SIG_IGN || trap_owned[n]) {
		trap_owned[n] = 1;
		sa.sa_handler = handler;
		sa.sa_flags = 0;
		sigaction(n, &sa, nullptr);
	}
}

// Runs in signal context, so it just notes the number; run_node and command_cycle look at it later
// and run the text.
void trap_handler(int sig)
{
	trap_pending = sig;
}

void interrupt_handler(int)
{
	interrupted = 1;
}

bool pipe_handler_active;

static void pipe_handler(int sig)
{
	if (applet_running) {
		applet_broke_pipe = 1;
		return;
	}
	// Held until this returns, then the default action.
	signal(sig, SIG_DFL);
	raise(sig);
}

void catch_pipe_signal()
{
	catch_signal(SIGPIPE, pipe_handler);
	// catch_signal owns the signal exactly when it installs the handler
	// (or has done so before).
	pipe_handler_active = trap_owned[SIGPIPE];
}

void fire_trap(int n)
{
	if (n < 0 || n > 128 || !trap_text[n])
		return;
	char *text = trap_text[n];
	// Cleared before it runs, so an exit inside the exit trap does not start it again.
	if (n == 0)
		trap_text[0] = nullptr;
	source_arg a{};
	a.word = reinterpret_cast<const unsigned char *>(text);
	a.fd = -1;
	a.buf_id = uint32_t(-1);
	int saved = exit_status;
	run_source(&a, string_nl_reader);
	if (n != 0)
		store_status(saved);
}

void run_pending_traps()
{
	// A signal that comes while its trap runs waits until the trap has
	// returned: traps never nest, however fast the signals come.
	if (trap_area)
		return;
	trap_area = current_area + 1;
	while (trap_pending) {
		int n = trap_pending;
		trap_pending = 0;
		fire_trap(n);
	}
	trap_area = 0;
}

// ---- here-document files -----------------------------------------------------------

void release_here_files(int a)
{
	// Unlinks the records of area a or deeper and closes their files. here_fd is reset in the
	// redirection too, so open_here would get -1 rather than a closed number.
	here_doc **pp = &active_heres;
	while (*pp) {
		here_doc *h = *pp;
		if (cell_area(h) >= a && cell_area(h) != int(AREA_FREE)) {
			*pp = h->next;
			if (h->fd >= 0)
				close(h->fd);
			h->fd = -1;
			if (h->rd)
				h->rd->here_fd = -1;
		} else {
			pp = &h->next;
		}
	}
}

void drop_pending_heres()
{
	for (here_doc *h = pending_heres; h; h = h->next)
		if (h->fd >= 0) {
			close(h->fd);
			h->fd = -1;
		}
	pending_heres = nullptr;
}

void shell_exit()
{
	if (in_exec_builtin)
		raise_failure();
	drop_pending_heres();
	release_here_files(1);
	if (!is_child && trap_text[0]) {
		int status = exit_status;
		in_exec_builtin = 0;
		fire_trap(0);
		exit_status = status;
	}
	fflush(stdout);
	if (interrupted && !is_interactive) {
		// Ended by an interrupt: the shell's parent sees that it was.
		signal(SIGINT, SIG_DFL);
		sigset_t s;
		sigemptyset(&s);
		sigaddset(&s, SIGINT);
		sigprocmask(SIG_UNBLOCK, &s, nullptr);
		kill(getpid(), SIGINT);
		_exit(128 + SIGINT);
	}
	_exit(exit_status & 0xff);
}

// ---- the command loop ------------------------------------------------------------------

static void command_cycle()
{
	if (input_ended && level.source_top <= 0)
		shell_exit();
	pop_all_levels();
	current_area = 1;
	trap_area = 0;
	release_here_files(1);
	release_line();
	parser_reset();
	level.error_return = nullptr;
	level.text_cursor = line_buffer;
	parse_errors = 0;
	in_compound = 0;
	parsing_line = 1;
	interrupted = 0;
	in_exec_builtin = 0;
	jmp_buf point;
	recovery_point = &point;
	volatile bool failed = true;
	// A failure while the line runs comes back here too: it must not run
	// the line again.
	if (setjmp(point) == 0)
		failed = parse_line() != 0 || interrupted;
	else
		failed = true;
	parse_active = 0;
	if (failed) {
		pop_all_levels();
		drop_pending_heres();
		if (!is_interactive && interrupted)
			shell_exit();
		parsing_line = 0;
		interrupted = 0;
		return;
	}
	parsing_line = 0;
	loop_points = nullptr;
	interrupted = 0;
	in_exec_builtin = 0;
	level.text_cursor = line_buffer;
	if (!opt('n'))
		run_node(parse_tree, nullptr, nullptr, 0);
	if (!is_interactive && interrupted) {
		in_exec_builtin = 0;
		shell_exit();
	}
	if (trap_pending)
		run_pending_traps();
}

void command_loop()
{
	// The process's own environment follows PATH before each line, so a
	// child that runs a line of its own (a substitution) finds it done.
	static const char *last_path;
	for (;;) {
		const char *path = var_value("PATH");
		if (path != last_path) {
			setenv("PATH", path, 1);
			last_path = path;
		}
		if (is_interactive && level.source_top <= 0)
			editor_prompt = const_cast<char *>(var_value("PS1"));
		command_cycle();
	}
}

} // namespace msh
