// init: the first process.  It picks the console, reads /etc/inittab (or
// uses a built-in table), runs the start-up commands, keeps the respawn and
// askfirst commands alive, and on signals reloads the table, runs the
// Ctrl-Alt-Del commands, goes down or replaces itself.  The same main
// function serves linuxrc.
//
// A crash of process 1 panics the device, so the signal handlers only record
// what arrived.  The work is done by the main flow, which keeps the handled
// signals blocked and lets them in only while it waits (sigsuspend, ppoll):
// a handler never interrupts a walk of the entry list, an allocation or a
// log line.

#include "common/libvk.h"
#include "common/syslog_client.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <linux/serial.h>
#include <linux/vt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum action_kind : unsigned {
	SYSINIT = 1,
	RESPAWN = 2,
	ASKFIRST = 4,
	WAIT = 8,
	ONCE = 16,
	CTRLALTDEL = 32,
	SHUTDOWN = 64,
	RESTART = 128,
};
constexpr unsigned WAITED_KINDS = SYSINIT | WAIT | CTRLALTDEL | SHUTDOWN | RESTART;

struct action_keyword {
	char name[11];
	unsigned action;
};
constexpr action_keyword action_keywords[] = {
	{"sysinit", SYSINIT}, {"respawn", RESPAWN},       {"askfirst", ASKFIRST},
	{"wait", WAIT},       {"once", ONCE},             {"ctrlaltdel", CTRLALTDEL},
	{"shutdown", SHUTDOWN}, {"restart", RESTART},     {"", 0},
};

struct init_action {
	init_action *next;
	int pid;
	unsigned action;
	char command[256];
	char terminal[32];
};

struct builtin_entry {
	unsigned action;
	char command[18];
	char terminal[10];
};
constexpr builtin_entry builtin_table[] = {
	{CTRLALTDEL, "/sbin/reboot", ""},
	{SHUTDOWN, "/bin/umount -a -r", ""},
	{SHUTDOWN, "/sbin/swapoff -a", ""},
	{RESTART, "/sbin/init", ""},
	{ASKFIRST, "-/bin/sh", ""},
	{ASKFIRST, "-/bin/sh", "/dev/tty2"},
	{ASKFIRST, "-/bin/sh", "/dev/tty3"},
	{ASKFIRST, "-/bin/sh", "/dev/tty4"},
	{SYSINIT, "/etc/init.d/rcS", ""},
};

constexpr const char inittab_path[] = "/etc/inittab";
constexpr const char console_device[] = "/dev/console";
constexpr const char shell_path[] = "/bin/sh";
// A command with any of these goes to the shell.
constexpr const char shell_characters[] = "~`!$^&*()=|\\{}[];\"'<>?";
constexpr const char askfirst_prompt[] = "\nPlease press Enter to activate this console. ";

constexpr unsigned CMD_CAD_OFF = 0;
constexpr unsigned CMD_CAD_ON = 0x89ABCDEF;
constexpr unsigned CMD_RESTART = 0x01234567;
constexpr unsigned CMD_HALT = 0xCDEF0123;
constexpr unsigned CMD_POWER_OFF = 0x4321FEDC;

constexpr int LOG_DEST = 1;
constexpr int CONSOLE_DEST = 2;
constexpr int BOTH_DEST = LOG_DEST | CONSOLE_DEST;

// Every signal init handles: the handler records it, the main flow acts.
constexpr int handled_signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGTERM,
                                   SIGCONT, SIGSTOP, SIGTSTP, SIGCHLD};

// Signals that take the system down, in the order they are acted on.
constexpr int down_signals[] = {SIGTERM, SIGUSR1, SIGUSR2};

init_action *init_action_list;
char console_name[32] = "/dev/console";

volatile sig_atomic_t got_signal[NSIG];
volatile sig_atomic_t continue_flag;

sigset_t startup_mask;   // what init was started with; children get it back
sigset_t wait_mask;      // the mask while the main flow waits
bool started;            // past start-up: SIGHUP reloads instead of restarting
bool going_down;         // the shutdown sequence has begun
int walking;             // depth of walks over the entry list

void record_signal(int sig)
{
	got_signal[sig] = 1;
	if (sig == SIGCONT)
		continue_flag = 1;
}

// ---- log ---------------------------------------------------------------

void init_log(int destinations, const char *fmt, ...) VK_PRINTF(2, 3);

void init_log(int destinations, const char *fmt, ...)
{
	// A carriage return, at most 1021 characters of text, the newline.
	char msg[1024];
	msg[0] = '\r';
	va_list p;
	va_start(p, fmt);
	int n = vsnprintf(msg + 1, 1022, fmt, p);
	va_end(p);
	if (n < 0)
		n = 0;
	size_t len = 1 + (n > 1021 ? 1021 : size_t(n));

	if (destinations & LOG_DEST) {
		vk_openlog(vk_applet_name, 0, LOG_DAEMON);
		vk_syslog(LOG_INFO, "%s", msg + 1);
		vk_closelog();
	}
	if (destinations & CONSOLE_DEST) {
		int fd = device_open(console_device, O_WRONLY | O_NOCTTY | O_NONBLOCK);
		if (fd >= 0) {
			msg[len++] = '\n';
			vk_full_write(fd, msg, len);
			close(fd);
		}
	}
}

// ---- kernel requests and waiting ---------------------------------------

// The reboot call from a short-lived child, so that init survives it.
void kernel_request(unsigned command)
{
	pid_t pid = fork();
	if (pid == 0) {
		reboot(int(command));
		_exit(0);
	}
	if (pid > 0)
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}
}

void handle_signals();

// The exit of a process init started: its entries may run again.
void note_exit(pid_t pid)
{
	for (init_action *a = init_action_list; a; a = a->next)
		if (a->pid == pid) {
			a->pid = 0;
			init_log(LOG_DEST, "Process '%s' (pid %d) exited.  Scheduling it for restart.",
			         a->command, int(pid));
		}
}

// Waits until a child is reaped (its pid), no child is left (-1), or, when
// `interruptible`, a signal was recorded that the caller should act on (0).
pid_t wait_for_child(bool interruptible)
{
	for (;;) {
		handle_signals();
		pid_t pid = waitpid(-1, nullptr, WNOHANG);
		if (pid > 0 || (pid < 0 && errno == ECHILD))
			return pid;
		if (interruptible && !going_down && (got_signal[SIGINT] || got_signal[SIGHUP]))
			return 0;
		sigsuspend(&wait_mask);
	}
}

// Waits until the process `pid` is reaped or no child is left; others that
// exit meanwhile are noted as the main loop would.
void wait_for_pid(pid_t pid)
{
	for (;;) {
		pid_t got = wait_for_child(false);
		if (got == pid || got < 0)
			return;
		note_exit(got);
	}
}

[[noreturn]] void idle_for_ever()
{
	for (;;)
		if (wait_for_child(false) < 0)
			sigsuspend(&wait_mask);
}

// ---- terminal ----------------------------------------------------------

void setup_terminal(int fd)
{
	termios tty;
	if (tcgetattr(fd, &tty) < 0)
		return;
	tty.c_cc[VINTR] = 3;
	tty.c_cc[VQUIT] = 28;
	tty.c_cc[VERASE] = 127;
	tty.c_cc[VKILL] = 21;
	tty.c_cc[VEOF] = 4;
	tty.c_cc[VSTART] = 17;
	tty.c_cc[VSTOP] = 19;
	tty.c_cc[VSUSP] = 26;
	tty.c_line = 0;
	tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
	tty.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty.c_iflag = ICRNL | IXON | IXOFF;
	tty.c_oflag = OPOST | ONLCR;
	tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	tcsetattr(fd, TCSANOW, &tty);
}

// Descriptors 0, 1 and 2 on `terminal`, set up; false (reported) when it
// cannot be opened.  Descriptor 0 is free when this is called.
bool open_terminal_as_stdio(const char *terminal)
{
	int fd = device_open(terminal, O_RDWR);
	if (fd < 0) {
		struct stat st;
		if (stat(terminal, &st) != 0)
			init_log(BOTH_DEST, "device '%s' does not exist.", terminal);
		else
			init_log(BOTH_DEST, "Bummer, can't open %s", terminal);
		return false;
	}
	if (fd != STDIN_FILENO) {
		dup2(fd, STDIN_FILENO);
		close(fd);
	}
	setup_terminal(STDIN_FILENO);
	dup2(STDIN_FILENO, STDOUT_FILENO);
	dup2(STDIN_FILENO, STDERR_FILENO);
	return true;
}

bool is_serial_line(int fd)
{
	serial_struct sr;
	return ioctl(fd, TIOCGSERIAL, &sr) == 0;
}

void choose_console()
{
	bool tried_console = false;
	const char *env = getenv("CONSOLE");
	if (!env)
		env = getenv("console");
	serial_struct sr;
	vt_stat vt;
	if (env) {
		safe_strncpy(console_name, env, sizeof console_name);
	} else if (ioctl(STDIN_FILENO, TIOCGSERIAL, &sr) == 0) {
		snprintf(console_name, sizeof console_name, "/dev/ttyS%d", sr.line);
	} else if (ioctl(STDIN_FILENO, VT_GETSTATE, &vt) == 0) {
		snprintf(console_name, sizeof console_name, "/dev/tty%d", int(vt.v_active));
	} else {
		safe_strncpy(console_name, console_device, sizeof console_name);
		tried_console = true;
	}

	int fd = open(console_name, O_RDONLY | O_NONBLOCK);
	if (fd < 0 && !tried_console) {
		safe_strncpy(console_name, console_device, sizeof console_name);
		fd = open(console_name, O_RDONLY | O_NONBLOCK);
	}
	if (fd < 0) {
		safe_strncpy(console_name, "/dev/tty0", sizeof console_name);
		fd = open(console_name, O_RDONLY | O_NONBLOCK);
	}
	if (fd < 0) {
		safe_strncpy(console_name, "/dev/null", sizeof console_name);
		return;
	}
	const char *term = getenv("TERM");
	if (is_serial_line(fd)) {
		if (!term || strcmp(term, "linux") == 0)
			putenv(const_cast<char *>("TERM=vt102"));
	} else if (!term) {
		putenv(const_cast<char *>("TERM=linux"));
	}
	close(fd);
}

// ---- the entry list ----------------------------------------------------

void add_init_action(unsigned action, const char *command, const char *terminal)
{
	if (!*terminal)
		terminal = console_name;
	if (access(terminal, R_OK | W_OK) != 0 ||
	    (strcmp(terminal, "/dev/null") == 0 && action == ASKFIRST))
		return;

	init_action *last = nullptr;
	for (init_action *a = init_action_list; a; a = a->next) {
		if (strcmp(a->command, command) == 0 && strcmp(a->terminal, terminal) == 0) {
			a->action = action;
			return;
		}
		last = a;
	}
	auto *entry = static_cast<init_action *>(calloc(1, sizeof(init_action)));
	if (!entry) {
		init_log(BOTH_DEST, "Memory allocation failure");
		idle_for_ever();
	}
	safe_strncpy(entry->command, command, sizeof entry->command);
	safe_strncpy(entry->terminal, terminal, sizeof entry->terminal);
	entry->action = action;
	if (last)
		last->next = entry;
	else
		init_action_list = entry;
}

void delete_init_action(init_action *entry)
{
	for (init_action **link = &init_action_list; *link; link = &(*link)->next)
		if (*link == entry) {
			*link = entry->next;
			free(entry);
			return;
		}
}

// One line of the table; false when it is not an entry.
bool parse_inittab_line(char *line)
{
	char *id = line;
	char *runlevels = strchr(id, ':');
	if (!runlevels || !runlevels[1])
		return false;
	*runlevels++ = '\0';
	char *action = strchr(runlevels, ':');
	if (!action || !action[1])
		return false;
	*action++ = '\0';
	char *command = strchr(action, ':');
	if (!command || !command[1])
		return false;
	*command++ = '\0';

	const action_keyword *k = action_keywords;
	while (k->name[0] && strcmp(k->name, action) != 0)
		k++;
	if (!k->name[0])
		return false;

	char terminal[32] = "";
	if (*id) {
		if (strncmp(id, "/dev/", 5) == 0)
			id += 5;
		snprintf(terminal, sizeof terminal, "/dev/%.26s", id);
	}
	add_init_action(k->action, command, terminal);
	return true;
}

// The line as read, but for its control characters: a stray escape
// sequence in the table must not drive the console.
void report_bad_entry(const char *line)
{
	char shown[512];
	init_log(BOTH_DEST, "Bad inittab entry: %s", vk_visible(shown, sizeof shown, line));
}

void parse_inittab()
{
	FILE *f = fopen(inittab_path, "re");
	if (!f) {
		for (const builtin_entry &e : builtin_table)
			add_init_action(e.action, e.command, e.terminal);
		return;
	}
	char buf[256];
	while (fgets(buf, sizeof buf, f)) {
		size_t len = strlen(buf);
		bool whole = len && buf[len - 1] == '\n';
		if (whole) {
			buf[--len] = '\0';
		} else if (len == sizeof buf - 1) {
			// Longer than a table line may be: the rest is not a line of its own.
			int c;
			while ((c = getc(f)) != EOF && c != '\n') {
			}
			report_bad_entry(buf);
			continue;
		}
		char *line = buf + strspn(buf, " \t");
		if (!*line || *line == '#')
			continue;
		char parsed[256];
		memcpy(parsed, line, strlen(line) + 1);
		if (!parse_inittab_line(parsed))
			report_bad_entry(line);
	}
	fclose(f);
}

// ---- running entries ---------------------------------------------------

void reset_handled_signals()
{
	for (int sig : handled_signals)
		if (sig != SIGSTOP)
			signal(sig, SIG_DFL);
}

// In the child: after a waited command has ended, the terminal is taken back
// from its process group so the next command can have it.
[[noreturn]] void run_waited_middle(pid_t pid)
{
	signal(SIGINT, SIG_IGN);
	signal(SIGTSTP, SIG_IGN);
	signal(SIGQUIT, SIG_IGN);
	signal(SIGCHLD, SIG_DFL);
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
	if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
		pid_t taker = fork();
		if (taker == 0) {
			setsid();
			ioctl(STDIN_FILENO, TIOCSCTTY, 1);
			_exit(0);
		}
		if (taker > 0)
			while (waitpid(taker, nullptr, 0) < 0 && errno == EINTR) {
			}
	}
	_exit(0);
}

[[noreturn]] void exec_entry(const init_action *a)
{
	char command[sizeof a->command + 5];
	char *argv[sizeof a->command / 2 + 2];
	int argc = 0;

	if (strpbrk(a->command, shell_characters)) {
		snprintf(command, sizeof command, "exec %s", a->command);
		argv[argc++] = const_cast<char *>(shell_path);
		argv[argc++] = const_cast<char *>("-c");
		argv[argc++] = command;
	} else {
		safe_strncpy(command, a->command, sizeof command);
		for (char *s = strtok(command, " \t"); s; s = strtok(nullptr, " \t"))
			argv[argc++] = s;
	}
	argv[argc] = nullptr;
	if (argc == 0)
		_exit(255);

	const char *path = argv[0];
	if (*path == '-') {
		path++;
		const char *base = strrchr(path, '/');
		base = base ? base + 1 : path;
		size_t n = strlen(base) + 2;
		auto *login = static_cast<char *>(malloc(n));
		if (login) {
			snprintf(login, n, "-%s", base);
			argv[0] = login;
		} else {
			init_log(BOTH_DEST, "%s", vk_msg_memory_exhausted);
			argv[0] = const_cast<char *>(path);
		}
	}

	if (a->action == ASKFIRST) {
		vk_full_write(STDOUT_FILENO, askfirst_prompt, sizeof askfirst_prompt - 1);
		char c;
		while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
		}
	}
	init_log(LOG_DEST, "Starting pid %d, console %s: '%s'", int(getpid()), a->terminal, path);
	execv(path, argv);
	init_log(BOTH_DEST, "Bummer, could not run '%s': %m", path);
	_exit(255);
}

pid_t start_action_process(const init_action *a)
{
	pid_t pid = fork();
	if (pid != 0) {
		if (pid < 0)
			init_log(BOTH_DEST, "Can't fork!");
		return pid;
	}

	close(STDIN_FILENO);
	close(STDOUT_FILENO);
	close(STDERR_FILENO);
	reset_handled_signals();
	sigprocmask(SIG_SETMASK, &startup_mask, nullptr);
	setsid();

	if (!open_terminal_as_stdio(a->terminal))
		_exit(1);
	// Opening the console device never makes it the controlling terminal
	// (other terminals become it here): without one the shell has no job
	// control and Ctrl-C reaches nobody.
	if (a->action == ASKFIRST)
		ioctl(STDIN_FILENO, TIOCSCTTY, 0);

	if (a->action & WAITED_KINDS) {
		pid_t inner = fork();
		if (inner < 0) {
			init_log(BOTH_DEST, "Can't fork!");
			_exit(1);
		}
		if (inner > 0)
			run_waited_middle(inner);
	}
	exec_entry(a);
}

void run_action_kind(unsigned kind)
{
	walking++;
	init_action *next;
	for (init_action *a = init_action_list; a; a = next) {
		next = a->next;
		if (a->action != kind)
			continue;
		if (kind & WAITED_KINDS) {
			pid_t pid = start_action_process(a);
			if (pid > 0) {
				a->pid = pid;
				wait_for_pid(pid);
			}
			next = a->next;
			delete_init_action(a);
		} else if (kind == ONCE) {
			start_action_process(a);
			delete_init_action(a);
		} else if (a->pid == 0) {
			pid_t pid = start_action_process(a);
			if (pid > 0)
				a->pid = pid;
		}
	}
	walking--;
}

// ---- going down --------------------------------------------------------

void bring_system_down()
{
	going_down = true;
	run_action_kind(SHUTDOWN);

	for (int sig : handled_signals)
		if (sig != SIGCHLD)
			sigaddset(&wait_mask, sig);
	sigset_t down;
	sigemptyset(&down);
	for (int sig : handled_signals)
		sigaddset(&down, sig);
	sigprocmask(SIG_BLOCK, &down, nullptr);

	kernel_request(CMD_CAD_ON);
	init_log(BOTH_DEST, "The system is going down NOW !!");
	sync();

	init_log(BOTH_DEST, "Sending SIGTERM to all processes.");
	kill(-1, SIGTERM);
	vk_sleep_us(1000000);
	sync();

	init_log(BOTH_DEST, "Sending SIGKILL to all processes.");
	kill(-1, SIGKILL);
	vk_sleep_us(1000000);
	sync();
}

[[noreturn]] void halt_system(unsigned command)
{
	init_log(BOTH_DEST, "The system is halted. Press Reset or turn off power");
	sync();
	vk_sleep_us(2000000);
	kernel_request(command);
	idle_for_ever();
}

[[noreturn]] void go_down(int sig)
{
	bring_system_down();
	if (sig != SIGTERM)
		halt_system(sig == SIGUSR1 ? CMD_HALT : CMD_POWER_OFF);
	init_log(BOTH_DEST, "Please stand by while rebooting the system.");
	sync();
	vk_sleep_us(2000000);
	kernel_request(CMD_RESTART);
	idle_for_ever();
}

void restart_init()
{
	init_action *a = init_action_list;
	while (a && a->action != RESTART)
		a = a->next;
	if (!a)
		return;
	// The entry outlives the shutdown run: only other kinds are removed.
	bring_system_down();

	sigprocmask(SIG_SETMASK, &startup_mask, nullptr);
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
	close(STDERR_FILENO);
	if (!open_terminal_as_stdio(a->terminal))
		halt_system(CMD_HALT);
	// The new init starts with the handlers at their defaults.
	reset_handled_signals();
	execl(a->command, a->command, static_cast<char *>(nullptr));

	sigprocmask(SIG_BLOCK, &wait_mask, nullptr);
	init_log(BOTH_DEST, "exec of '%s' failed: %m", a->command);
	sync();
	vk_sleep_us(2000000);
	kernel_request(CMD_HALT);
	idle_for_ever();
}

void reload_inittab()
{
	init_log(LOG_DEST, "Reloading /etc/inittab");
	for (init_action *a = init_action_list; a; a = a->next)
		a->action = ONCE;
	parse_inittab();
	init_action *next;
	for (init_action *a = init_action_list; a; a = next) {
		next = a->next;
		if ((a->action & (SYSINIT | WAIT | ONCE)) && a->pid == 0)
			delete_init_action(a);
	}
	run_action_kind(RESPAWN);
}

// Acts on the recorded signals.  Going down and restarting may happen at any
// wait; Ctrl-Alt-Del and a reload change the entry list, so they wait until
// no walk of it is under way.
void handle_signals()
{
	// One wait lets in one signal; take in all that are pending, so that
	// they are acted on in a fixed order, not in the order of the wake-ups.
	timespec zero = {0, 0};
	while (ppoll(nullptr, 0, &zero, &wait_mask) < 0 && errno == EINTR) {
	}
	got_signal[SIGCHLD] = 0;
	if (going_down)
		return;
	if (got_signal[SIGSTOP] || got_signal[SIGTSTP]) {
		got_signal[SIGSTOP] = 0;
		got_signal[SIGTSTP] = 0;
		continue_flag = 0;
		while (!continue_flag)
			sigsuspend(&wait_mask);
		continue_flag = 0;
		got_signal[SIGCONT] = 0;
	}
	for (int sig : down_signals)
		if (got_signal[sig])
			go_down(sig);
	if (got_signal[SIGHUP] && !started) {
		got_signal[SIGHUP] = 0;
		restart_init();
	}
	if (walking)
		return;
	if (got_signal[SIGHUP]) {
		got_signal[SIGHUP] = 0;
		reload_inittab();
	}
	if (got_signal[SIGINT]) {
		got_signal[SIGINT] = 0;
		run_action_kind(CTRLALTDEL);
	}
}

// Sleeps `seconds`, cut short by a signal the main loop acts on.
void pause_main_loop(unsigned seconds)
{
	timespec now, end;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += seconds;
	for (;;) {
		handle_signals();
		if (got_signal[SIGINT] || got_signal[SIGHUP])
			return;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec))
			return;
		timespec left = {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
		if (left.tv_nsec < 0) {
			left.tv_sec--;
			left.tv_nsec += 1000000000L;
		}
		ppoll(nullptr, 0, &left, &wait_mask);
	}
}

// ---- start-up ----------------------------------------------------------

unsigned free_memory_kib()
{
	struct sysinfo info;
	if (sysinfo(&info) != 0) {
		vk_perror_msg("Error checking free memory");
		return UINT_MAX;
	}
	uint64_t unit = info.mem_unit ? info.mem_unit : 1;
	unsigned shift = 10;
	while (unit % 2 == 0 && shift > 0) {
		unit /= 2;
		shift--;
	}
	uint64_t kib = ((uint64_t(info.totalram) >> shift) + (uint64_t(info.totalswap) >> shift)) * unit;
	return kib > UINT_MAX ? UINT_MAX : unsigned(kib);
}

void check_memory()
{
	static constexpr char sorry[] = "Sorry, your computer does not have enough memory.";
	if (free_memory_kib() > 1000)
		return;
	struct stat st;
	if (stat("/etc/fstab", &st) != 0) {
		init_log(CONSOLE_DEST, "%s", sorry);
		idle_for_ever();
	}
	add_init_action(SYSINIT, "/bin/mount -t proc proc /proc", "");
	add_init_action(SYSINIT, "/sbin/swapon -a", "");
	run_action_kind(SYSINIT);
	if (free_memory_kib() < 1000) {
		init_log(CONSOLE_DEST, "%s", sorry);
		idle_for_ever();
	}
}

void install_handlers()
{
	struct sigaction sa = {};
	sa.sa_handler = record_signal;
	sigemptyset(&sa.sa_mask);
	for (int sig : handled_signals)
		sigaddset(&sa.sa_mask, sig);
	for (int sig : handled_signals) {
		// SIGSTOP cannot be caught; the kernel refuses it and nothing is lost.
		sa.sa_flags = sig == SIGCHLD ? SA_NOCLDSTOP : 0;
		sigaction(sig, &sa, nullptr);
	}
}

// Process listings show "init" whatever the command line was.
void rename_process(int argc, char **argv)
{
	size_t len = strlen(argv[0]);
	memset(argv[0], 0, len);
	memcpy(argv[0], "init", len < 4 ? len : 4);
	for (int i = 1; i < argc; i++)
		memset(argv[i], 0, strlen(argv[i]));
}

} // namespace

int init_main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "-q") == 0)
		return kill_init(SIGHUP);
	if (getpid() != 1 && !strstr(vk_applet_name, "linuxrc"))
		vk_show_usage();

	// Held back from here on except while init waits.
	sigprocmask(SIG_SETMASK, nullptr, &startup_mask);
	wait_mask = startup_mask;
	sigset_t held = startup_mask;
	for (int sig : handled_signals) {
		sigaddset(&held, sig);
		sigdelset(&wait_mask, sig);
	}
	sigprocmask(SIG_SETMASK, &held, nullptr);
	install_handlers();
	kernel_request(CMD_CAD_OFF);

	choose_console();
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
	close(STDERR_FILENO);
	int fd = device_open(console_name, O_RDWR | O_NOCTTY);
	if (fd == STDIN_FILENO) {
		setup_terminal(fd);
		close(fd);
	} else if (fd >= 0) {
		close(fd);
	}

	if (chdir("/") != 0) {
		// Nothing better to do: the commands name their paths in full.
	}
	setsid();
	putenv(const_cast<char *>("HOME=/"));
	putenv(const_cast<char *>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
	putenv(const_cast<char *>("SHELL=/bin/sh"));
	putenv(const_cast<char *>("USER=root"));

	init_log(BOTH_DEST, "init started:  %s", vk_msg_full_version);
	check_memory();

	if (argc > 1 && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 ||
	                 strcmp(argv[1], "1") == 0))
		add_init_action(RESPAWN, vk_default_login_shell, "");
	else
		parse_inittab();
	rename_process(argc, argv);

	run_action_kind(SYSINIT);
	run_action_kind(WAIT);
	run_action_kind(ONCE);
	started = true;

	for (;;) {
		handle_signals();
		run_action_kind(RESPAWN);
		run_action_kind(ASKFIRST);
		pause_main_loop(1);
		pid_t pid = wait_for_child(true);
		while (pid > 0) {
			note_exit(pid);
			pid = waitpid(-1, nullptr, WNOHANG);
		}
	}
}
