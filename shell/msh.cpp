// msh / sh: the start-up of the shell.  It prepares the arena, imports the
// environment, reads its options, chooses the first input source, installs
// the signal dispositions and enters the command loop.

#include "shell/msh.h"

#include "common/libvk.h"
#include "vk_build_date.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes the process from its argv and environment to a running command loop, and does not come
// back. The order matters: storage exists before any variable is set, inherited values are in
// place before the defaults look for them, and the option word is read before the input is picked,
// since standard input is pushed only if no command text or script was. The helpers set single
// variables or find the binary; msh_main is one straight pass over the shared shell state.
extern char **environ;

using namespace msh;

namespace {

const char banner[] = "\n\nVarkit v1.00 (" VK_BUILD_DATE ") Built-in shell (msh)\n"
                      "Enter 'help' for a list of built-in commands.\n\n";

// Where the running binary is, for starting applets when /proc is missing:
// an absolute path only, never one relative to a later directory.
char *find_self(const char *argv0)
{
	if (!argv0 || !*argv0)
		return nullptr;
	// A login shell's name starts with '-', which is no part of the path.
	if (argv0[0] == '-')
		argv0++;
	char buf[PATH_MAX];
	if (argv0[0] == '/')
		return vk_xstrdup(argv0);
	if (strchr(argv0, '/')) {
		// The 2 counts the joining slash and the final NUL: "/home/u" and "bin/msh" need 7 + 7 + 2
		// = 16 bytes.
		if (!getcwd(buf, sizeof buf) || strlen(buf) + strlen(argv0) + 2 > sizeof buf)
			return nullptr;
		strcat(buf, "/");
		strcat(buf, argv0);
		return vk_xstrdup(buf);
	}
	const char *path = getenv("PATH");
	for (const char *p = path; p && *p;) {
		const char *e = strchr(p, ':');
		size_t dlen = e ? size_t(e - p) : strlen(p);
		// Empty and relative entries are passed over, as what they name changes with the current
		// directory.
		if (dlen && p[0] == '/' && path_candidate(buf, sizeof buf, p, dlen, argv0, strlen(argv0)) &&
		    access(buf, X_OK) == 0)
			return vk_xstrdup(buf);
		if (!e)
			break;
		p = e + 1;
	}
	return nullptr;
}

// The variable keeps a value it brought along, and goes to the
// environment of the programs started.
void set_default(const char *name, const char *value)
{
	var_record *v = lookup_var(name);
	if (v->value == no_value)
		set_special(name, value);
	mark_export(v);
}

void unexport_empty(const char *name)
{
	var_record *v = lookup_var(name);
	v->flags &= uint8_t(~VAR_EXPORT);
	set_special(name, "");
}

} // namespace

int msh_main(int argc, char **argv)
{
	arena_init();
	forget_variables();
	level = level_record{};
	level.source_top = -1;
	level.source_floor = 0;
	level.fd_base = 10;
	level.text_cursor = line_buffer;
	current_area = 1;

	for (char **e = environ; e && *e; e++)
		assign_word(*e, 0);
	for (char **e = environ; e && *e; e++)
		if (is_assignment(*e))
			mark_export(lookup_var(*e));
	// The shell's own descriptors start at 10 (fd_base), so inherited ones in that range are
	// closed before any is made.
	for (int fd = 10; fd < 20; fd++)
		close(fd);
	current_area = 1;

	set_default("SHELL", vk_default_login_shell + 1);
	set_default("HOME", "/");
	set_special("$", format_number(unsigned(getpid())));
	start_line_numbers();
	bool root = geteuid() == 0;
	set_default("PATH", root ? "/sbin:/bin:/usr/sbin:/usr/bin" : "/bin:/usr/bin");
	// A separator list from outside would change how every word splits.
	set_special("IFS", " \t\n");
	set_special("PS1", "$ ");
	if (root) {
		set_special("PS1", "# ");
		lookup_var("PS1")->flags &= uint8_t(~VAR_EXPORT);
	}
	set_special("PS2", "> ");

	int ai = 1;
	bool command_given = false;
	bool one_line = false;
	bool quit_default = false;
	const char *script = nullptr;
	if (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
		// Only argv[1] is read for options. With "msh -ec 'ls' a b" the e is counted, c takes "ls"
		// and moves ai to 3, and a and b are left to become $1 and $2.
		ai = 2;
		for (const char *p = argv[1] + 1; *p; p++) {
			switch (*p) {
			case 'c':
				unexport_empty("PS1");
				unexport_empty("PS2");
				command_given = true;
				if (ai < argc) {
					push_text(argv[ai++], string_nl_reader, SOURCE_OTHER);
				}
				break;
			case 'i':
				is_interactive = 1;
				opt('i')++;
				break;
			case 'q':
				quit_default = true;
				break;
			case 's':
				break;
			case 't':
				unexport_empty("PS1");
				one_line = true;
				break;
			default:
				// option_flags has 26 entries, so nothing but a lower-case letter may index it.
				if (*p >= 'a' && *p <= 'z')
					opt(*p)++;
				break;
			}
		}
	}
	if (!command_given && !one_line && ai < argc) {
		script = argv[ai++];
		unexport_empty("PS1");
		unexport_empty("PS2");
		jmp_buf point;
		recovery_point = &point;
		if (setjmp(point) == 0) {
			if (open_script(script)) {
				if (is_interactive || opt('n'))
					exit(1);
			}
		} else {
			exit(1);
		}
	}
	set_options_var();

	// Done before any command runs, while a relative argv[0] still fits the current directory.
	self_path = find_self(argv[0]);

	if (level.source_top < 0) {
		source_arg a{};
		a.fd = 0;
		a.buf_id = uint32_t(-1);
		push_source(&a, one_line ? line_reader : file_reader, SOURCE_FILE);
		if (isatty(0) && isatty(1) && !command_given) {
			is_interactive = 1;
			if (write(1, banner, sizeof banner - 1) < 0) {
			}
		}
	}
	signal(SIGQUIT, quit_default ? SIG_DFL : SIG_IGN);
	if (argv[0] && argv[0][0] == '-') {
		is_interactive = 1;
		// Sources form a stack, so the file pushed last is read first: /etc/profile, then
		// .profile, then the input chosen above.
		int fd = open(".profile", O_RDONLY | O_CLOEXEC);
		if (fd >= 0 && (fd = lift_fd(fd)) >= 0)
			push_file(fd);
		fd = open("/etc/profile", O_RDONLY | O_CLOEXEC);
		if (fd >= 0 && (fd = lift_fd(fd)) >= 0)
			push_file(fd);
	}
	if (is_interactive)
		catch_signal(SIGTERM, trap_handler);
	catch_signal(SIGINT, interrupt_handler);
	catch_pipe_signal();

	// Positional parameters: name=value arguments are assignments instead.
	auto **params = static_cast<char **>(getcell_permanent((size_t(argc) + 2) * sizeof(char *)));
	int n = 0;
	params[n++] = const_cast<char *>(script ? script : argv[0]);
	for (; ai < argc; ai++) {
		if (is_assignment(argv[ai]))
			assign_word(argv[ai], 0);
		else
			params[n++] = argv[ai];
	}
	params[n] = nullptr;
	arg_vector = params;
	arg_count = n - 1;
	set_special("#", format_number(unsigned(arg_count)));
	store_status(0);
	exit_status = 0;
	command_loop();
}
