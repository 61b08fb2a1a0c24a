// The shell's built-in commands: one table, searched by exact name, and a
// function per command that runs inside the shell process.

#include "shell/msh.h"

#include "common/libvk.h"
#include "core/applets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msh {

// True while arg_vector and its texts from [1] on are permanent cells made by set_positional, so
// that they may be released. It starts false, which keeps the vector the shell was started with
// from being released, and use_positional alone changes it.
static bool args_owned;

// The end of a built-in's output: what could not be written is reported
// and makes the status 1, and nothing of it is left to appear later.
// A C library may drop the buffer of a failed write, so that the flush
// here has nothing left to fail on: the error is then the one the last
// failed write left in errno (only stdio calls came after it).
static int output_done(const char *name)
{
	int earlier = errno;
	errno = 0;
	if (fflush(stdout) == 0 && !ferror(stdout))
		return 0;
	// When fflush succeeds but the stream's error flag is set, errno is still 0 and the earlier
	// value is used; EIO stands in when neither has one.
	int err = errno ? errno : earlier ? earlier : EIO;
	__fpurge(stdout);
	clearerr(stdout);
	shell_print(name);
	shell_print(": ");
	shell_print(vk_msg_write_error);
	shell_print(": ");
	shell_warning(strerror(err));
	return 1;
}

int get_number(const char *s)
{
	const char *p = s;
	int sign = 1;
	long n = 0;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	for (; *p; p++) {
		if (*p < '0' || *p > '9') {
			shell_print(s);
			shell_error(": bad number");
			break;
		}
		// Further digits are checked but dropped once n has nine, so the result never passes
		// 999999999 and fits an int: 1234567890123 gives 123456789.
		if (n < 100000000)
			n = n * 10 + (*p - '0');
	}
	return int(sign * n);
}

static int do_nothing(char **, tree_node *)
{
	return 0;
}

// Takes the first candidate that opens for reading; one that is too long or cannot be opened only
// moves the search to the next PATH entry.
static int do_dot(char **argv, tree_node *)
{
	const char *name = argv[1];
	if (!name)
		return 0;
	// A name with a slash is the one candidate (an empty directory); an
	// empty PATH, or an empty entry at its end, gives none.
	bool slash = strchr(name, '/');
	// PATH "/bin::/usr/bin" and the name x give /bin/x, x and /usr/bin/x in turn, as
	// path_candidate adds no slash after an empty directory.
	const char *p = slash ? "" : var_value("PATH");
	size_t nlen = strlen(name);
	while (slash || *p) {
		const char *e = strchr(p, ':');
		size_t dlen = e ? size_t(e - p) : strlen(p);
		char cand[PATH_MAX];
		if (path_candidate(cand, sizeof cand, p, dlen, name, nlen)) {
			int fd = open(cand, O_RDONLY | O_CLOEXEC);
			if (fd >= 0 && (fd = lift_fd(fd)) >= 0) {
				push_file(fd);
				return stored(0);
			}
		}
		if (!e)
			break;
		p = e + 1;
	}
	shell_print(name);
	shell_error(": not found");
	return -1;
}

// break and continue, told apart by the name they were called by.
static int do_break(char **argv, tree_node *)
{
	// When loop_jump finds its loop it leaves by longjmp, so control comes back here only when
	// there are too few loops.
	return loop_jump(argv[1] ? get_number(argv[1]) : 1, argv[0][0] == 'b');
}

static int do_cd(char **argv, tree_node *)
{
	const char *dir = argv[1] ? argv[1] : var_value("HOME");
	if (chdir(dir) < 0) {
		shell_print(dir);
		shell_warning(": bad directory");
		return 1;
	}
	return 0;
}

// The words after eval become the input of a nested run_source, which saves and restores the
// parser's state around them and gives the status of the last command run.
static int do_eval(char **argv, tree_node *)
{
	if (!argv[1])
		return 0;
	source_arg a{};
	a.strings = argv + 1;
	a.fd = -1;
	a.buf_id = uint32_t(-1);
	return run_source(&a, word_list_reader);
}

// run_simple saves no descriptors for exec, unlike for functions and command, so redirections
// given to it stay in force in the shell.
static int do_exec(char **argv, tree_node *)
{
	// Redirections alone have been performed by now.
	if (!argv[1])
		return 0;
	return exec_in_place(argv + 1);
}

// run_simple compares a row's function with this pointer to let exec past its refusal of
// redirections on built-ins.
builtin_fn exec_builtin_fn = do_exec;

static int do_exit(char **argv, tree_node *)
{
	// While this is set, shell_exit raises a failure instead of ending the process.
	in_exec_builtin = 0;
	if (argv[1])
		exit_status = get_number(argv[1]);
	shell_exit();
}

static bool valid_name(const char *s)
{
	if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || *s == '_'))
		return false;
	for (s++; *s; s++)
		if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
		      *s == '_'))
			return false;
	return true;
}

// Looks at the first character only, which is enough to keep special variables such as # and - out
// of the listings.
static bool name_starts_word(const char *t)
{
	return (*t >= 'a' && *t <= 'z') || (*t >= 'A' && *t <= 'Z') || *t == '_';
}

static void print_name(const char *text)
{
	const char *e = strchr(text, '=');
	fwrite(text, 1, e ? size_t(e - text) : strlen(text), stdout);
}

// Without names, lists the variables that carry flag; otherwise each argument is assigned first if
// it has a value, then marked.
static int mark_names(char **argv, int flag)
{
	if (!argv[1]) {
		for (var_record *v = var_list; v; v = v->next) {
			if (!(v->flags & flag) || !name_starts_word(v->text))
				continue;
			if (v->flags & VAR_EXPORT)
				fputs("export ", stdout);
			if (v->flags & VAR_READONLY)
				fputs("readonly ", stdout);
			print_name(v->text);
			fputc('\n', stdout);
		}
		return output_done(argv[0]);
	}
	for (char **a = argv + 1; *a; a++) {
		char *name = *a;
		if (is_assignment(name)) {
			assign_word(name, 1);
			// The name is cut at its '=' in a copy, so the argument stays whole: A=1 is marked as
			// A, and valid_name would refuse it uncut.
			name = copy_to_area(name, current_area);
			*strchr(name, '=') = 0;
		}
		if (!valid_name(name)) {
			jmp_buf point;
			// Every argument is still looked at after a bad one.
			if (setjmp(point) == 0) {
				env_push(&point);
				shell_print(name);
				shell_error(": bad identifier");
			}
			// Takes off the level pushed above, whether shell_error returned or jumped to point.
			unwind_to(&point);
			continue;
		}
		var_record *v = lookup_var(name);
		if (flag == VAR_EXPORT)
			mark_export(v);
		else
			mark_readonly(v);
	}
	return 0;
}

// export and readonly, told apart by the name they were called by.
static int do_export(char **argv, tree_node *)
{
	return mark_names(argv, argv[0][0] == 'e' ? VAR_EXPORT : VAR_READONLY);
}

// col counts the characters on the current line, with the tab as one; past 60 the line ends and
// the next name starts a new one with a tab.
static void help_name(const char *name, int *col)
{
	*col += printf("%s%s", *col == 0 ? "\t" : " ", name);
	if (*col > 60) {
		fputc('\n', stdout);
		*col = 0;
	}
}

static int do_help(char **, tree_node *)
{
	fputs("\nBuilt-in commands:\n-------------------\n", stdout);
	int col = 0;
	for (const builtin_row *b = builtins; b->name[0]; b++)
		help_name(b->name, &col);
	for (int i = 0; i < NUM_APPLETS; i++)
		help_name(applets[i].name, &col);
	fputs("\n\n", stdout);
	return output_done("help");
}

// On success the program replaces the shell and nothing after exec_program runs, so the rest is
// the failure path that takes the interactive signal settings back.
static int do_login(char **argv, tree_node *)
{
	if (is_interactive) {
		signal(SIGINT, SIG_DFL);
		signal(SIGQUIT, SIG_DFL);
	}
	// Buffered output would be lost when the process image is replaced.
	fflush(stdout);
	const char *err = exec_program(argv[0], argv, make_environment(0, nullptr));
	if (is_interactive) {
		catch_signal(SIGINT, interrupt_handler);
		signal(SIGQUIT, SIG_IGN);
	}
	shell_print(argv[0]);
	shell_print(": ");
	shell_error(err);
	return 1;
}

// Reads one byte at a time so that nothing after the newline is taken from whoever reads the
// descriptor next.
static int do_read(char **argv, tree_node *)
{
	if (!argv[1]) {
		shell_error("Usage: read name ...");
		return 1;
	}
	const char *ifs = var_value("IFS");
	bool line_done = false;
	for (char **name = argv + 1; *name; name++) {
		var_record *v = lookup_var(*name);
		if (line_done) {
			set_var(v, "");
			continue;
		}
		bool last = name[1] == nullptr;
		char buf[LINE_BUFFER];
		size_t n = 0;
		for (;;) {
			char c;
			ssize_t r = safe_read(0, &c, 1);
			if (r <= 0)
				return 1;
			if (c == '\n') {
				line_done = true;
				break;
			}
			// Each separator ends a field, except for the last name, which takes the rest of the
			// line: with a blank in IFS, "x y z" read into a and b gives x and "y z". A zero byte
			// is tested first because strchr would find it at the end of ifs.
			if (!last && c && strchr(ifs, c))
				break;
			// What does not fit is read and dropped, which leaves room for the final zero.
			if (n < LINE_BUFFER - 6)
				buf[n++] = c;
		}
		buf[n] = 0;
		set_var(v, buf);
	}
	return 0;
}

// A vector of permanent cells, its texts from [1] on and then itself.
static void release_vector(char **v)
{
	// Starts at 1 because [0] is only borrowed: set_positional carries that pointer over from the
	// vector before.
	for (int i = 1; v[i]; i++)
		release_cell(v[i]);
	release_cell(v);
}

// The positional parameters are these from now on; those they replace go
// when they are the shell's own.
static void use_positional(char **vector, int count, bool owned, bool drop_old)
{
	// drop_old is false when the caller keeps the old vector for later (swap_positional) or goes
	// on using the same one (do_shift).
	if (drop_old && args_owned)
		release_vector(arg_vector);
	arg_vector = vector;
	arg_count = count;
	args_owned = owned;
	set_special("#", format_number(unsigned(count)));
}

// The new list is complete before the old one is let go, so running out of space leaves the
// parameters as they were.
static void set_positional(char **args)
{
	int n = 0;
	while (args[n])
		n++;
	// Two more than the texts: [0] and the closing null, so "set a b" takes four pointers.
	auto **list = static_cast<char **>(getcell_permanent((size_t(n) + 2) * sizeof(char *)));
	if (!list) {
		shell_error("out of string space");
		return;
	}
	list[0] = arg_vector[0];
	for (int i = 0; i < n; i++) {
		// The list ends where it is filled, should it have to go.
		list[i + 1] = nullptr;
		auto *c = static_cast<char *>(getcell_permanent(strlen(args[i]) + 1));
		if (!c) {
			release_vector(list);
			shell_error("out of string space");
			return;
		}
		strcpy(c, args[i]);
		list[i + 1] = c;
	}
	list[n + 1] = nullptr;
	use_positional(list, n, true, true);
}

// The caller keeps ownership of vector and must hand the returned state to restore_positional to
// get the old parameters back.
positional_state swap_positional(char **vector, int count)
{
	positional_state old{arg_vector, arg_count, args_owned};
	use_positional(vector, count, false, false);
	return old;
}

void restore_positional(positional_state s)
{
	// If set ran since the swap, the vector it made is owned and goes here; the one swapped in is
	// not and stays with its caller.
	use_positional(s.vector, s.count, s.owned, true);
}

void set_options_var()
{
	// Room for all 26 letters and the final zero; they come out in alphabetical order, so -x and
	// -e give "ex".
	char letters[27];
	size_t n = 0;
	for (int i = 0; i < 26; i++)
		if (option_flags[i])
			letters[n++] = char('a' + i);
	letters[n] = 0;
	set_special("-", letters);
}

static int do_set(char **argv, tree_node *)
{
	if (!argv[1]) {
		for (var_record *v = var_list; v; v = v->next) {
			const char *t = v->text;
			if (v->value == no_value)
				continue;
			if (!(name_starts_word(t) || (*t >= '0' && *t <= '9')))
				continue;
			puts(t);
		}
		return output_done(argv[0]);
	}
	char **args = argv + 1;
	if (args[0][0] == '-' || args[0][0] == '+') {
		bool on = args[0][0] == '-';
		if (on && args[0][1] == 0) {
			opt('x') = 0;
			opt('v') = 0;
		} else {
			// Characters that are not lower-case letters are passed over, so "set -- a" changes no
			// option and makes a the first parameter.
			for (const char *p = args[0] + 1; *p; p++) {
				if (*p < 'a' || *p > 'z')
					continue;
				if (*p == 'e' && is_interactive)
					continue;
				if (on)
					opt(*p)++;
				else
					opt(*p) = 0;
			}
		}
		set_options_var();
		args++;
	}
	if (*args)
		set_positional(args);
	return 0;
}

static int do_shift(char **argv, tree_node *)
{
	int n = argv[1] ? get_number(argv[1]) : 1;
	if (n < 0) {
		shell_print(argv[1]);
		shell_error(": bad number");
		return 1;
	}
	if (n > arg_count) {
		shell_error("nothing to shift");
		return 1;
	}
	if (n == 0)
		return 0;
	for (int i = 1; i <= n && args_owned; i++)
		release_cell(arg_vector[i]);
	// Moves the closing null too and leaves [0] alone: shifting 2 of 3 moves two pointers, the
	// third text and the null, down to [1] and [2].
	memmove(arg_vector + 1, arg_vector + 1 + n, size_t(arg_count - n + 1) * sizeof(char *));
	use_positional(arg_vector, arg_count - n, args_owned, false);
	return 0;
}

static int do_times(char **, tree_node *)
{
	struct tms t;
	times(&t);
	double hz = double(sysconf(_SC_CLK_TCK));
	// The shell's user and system times on a line, then its children's.
	const clock_t ticks[4] = {t.tms_utime, t.tms_stime, t.tms_cutime, t.tms_cstime};
	for (int i = 0; i < 4; i++)
		printf("%dm%fs%s", int(double(ticks[i]) / hz / 60), double(ticks[i]) / hz, i & 1 ? "\n" : " ");
	return output_done("times");
}

static int signal_number(const char *s)
{
	int n = get_number(s);
	// trap_text and trap_owned have 129 entries, so 0 to 128 are the valid indexes.
	if (n < 0 || n > 128) {
		shell_error("trap: bad signal number");
		return 0;
	}
	return n;
}

// Drops the trap's text and gives the signal back the handling the shell itself wants. Number 0 is
// the trap run at exit and has no signal behind it.
static void reset_trap(int n)
{
	release_cell(trap_text[n]);
	trap_text[n] = nullptr;
	if (n == 0)
		return;
	if (is_interactive && n == SIGINT)
		catch_signal(n, interrupt_handler);
	else if (n == SIGPIPE)
		catch_pipe_signal();
	else if (is_interactive && n == SIGQUIT)
		signal(n, SIG_IGN);
	else if (trap_owned[n])
		signal(n, SIG_DFL);
}

static int do_trap(char **argv, tree_node *)
{
	if (!argv[1]) {
		for (int i = 0; i < 129; i++) {
			if (!trap_text[i])
				continue;
			shell_print(format_number(unsigned(i)));
			shell_print(": ");
			shell_print(trap_text[i]);
			shell_print("\n");
		}
		return 0;
	}
	// A first argument that starts with a digit means there is no text: "trap 2 3" resets both
	// signals.
	if (argv[1][0] >= '0' && argv[1][0] <= '9') {
		for (char **a = argv + 1; *a; a++)
			reset_trap(signal_number(*a));
		return 0;
	}
	const char *text = argv[1];
	for (char **a = argv + 2; *a; a++) {
		int n = signal_number(*a);
		release_cell(trap_text[n]);
		// The words of this command go with its area when run_node ends; the copy in area 0 stays
		// until release_cell.
		trap_text[n] = copy_to_area(text, 0);
		if (n == 0)
			continue;
		// The shell's own SIGPIPE handler is being replaced, and run_applet_here must then hold
		// the signal back itself.
		if (n == SIGPIPE)
			pipe_handler_active = false;
		if (*text) {
			// trap_handler only notes the number; run_pending_traps runs the text later, between
			// commands.
			catch_signal(n, trap_handler);
		} else {
			signal(n, SIG_IGN);
		}
	}
	return 0;
}

static int do_umask(char **argv, tree_node *)
{
	if (argv[1]) {
		// Only an octal mask: anything else would leave files open to all.
		unsigned m = 0;
		const char *p = argv[1];
		// The bound on m stops the loop before it can overflow: 77777 reaches 077777 at its fifth
		// digit and is refused below.
		for (; *p >= '0' && *p <= '7' && m <= 07777; p++)
			m = m * 8 + unsigned(*p - '0');
		if (*p || p == argv[1] || m > 07777) {
			shell_print(argv[1]);
			shell_warning(": bad number");
			return 1;
		}
		umask(mode_t(m));
		return 0;
	}
	// The mask can only be read by setting it, so it is put back at once.
	mode_t m = umask(0);
	umask(m);
	char buf[8];
	snprintf(buf, sizeof buf, "%04o\n", unsigned(m));
	shell_print(buf);
	return 0;
}

static int do_wait(char **argv, tree_node *)
{
	int pid = argv[1] ? get_number(argv[1]) : -1;
	if (pid == 0)
		return 0;
	// With -1 no child ever matches, so reap_children goes on until none is left or an interrupt
	// comes; with a number it also stops once that child has ended.
	int r = reap_children(pid, 1);
	return pid == -1 ? 0 : r;
}

// The row with the empty name ends the table for find_builtin and do_help; the order matters only
// to the help listing.
const builtin_row builtins[] = {
	{".", do_dot},          {":", do_nothing},      {"break", do_break},   {"cd", do_cd},
	{"command", do_command}, {"continue", do_break}, {"eval", do_eval},   {"exec", do_exec},     {"exit", do_exit},
	{"export", do_export},  {"help", do_help},      {"login", do_login},   {"newgrp", do_login},
	{"read", do_read},      {"readonly", do_export}, {"return", do_return}, {"set", do_set},
	{"shift", do_shift},
	{"times", do_times},    {"trap", do_trap},      {"umask", do_umask},   {"wait", do_wait},
	{"", nullptr},
};

// An empty name matches no row, not even the closing one, so the function of a found row can be
// called.
const builtin_row *find_builtin(const char *name)
{
	for (const builtin_row *b = builtins; b->name[0]; b++)
		if (b->name[0] == name[0] && strcmp(b->name, name) == 0)
			return b;
	return nullptr;
}

} // namespace msh
