// Shell functions: definitions kept as permanent copies of their trees,
// calls with positional parameters of their own, and return.

#include "shell/msh.h"

#include "core/applets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace msh {

struct shell_function {
	char *name;
	tree_node *body;
	shell_function *next;
	int busy;   // calls running its body
	bool stale; // redefined while busy: freed when the last call ends
};

static shell_function *functions;

// Where return comes back to, with what it restores.
struct call_frame {
	jmp_buf point;
	level_record *level_prev;
	jmp_buf *recovery;
	int source_top;
	int area;
	loop_point *loops;
	call_frame *outer;
};
static call_frame *current_call;
static int call_depth;
static int return_status;

// Calls nested deeper than this are refused: each takes C stack and arena.
static constexpr int MAX_CALL_DEPTH = 100;

// ---- permanent copies of trees --------------------------------------------

static bool copy_failed;

static void *perm_cell(size_t n)
{
	void *p = copy_failed ? nullptr : getcell_permanent(n);
	if (!p)
		copy_failed = true;
	return p;
}

static char *copy_text(const char *s)
{
	if (!s)
		return nullptr;
	size_t n = strlen(s) + 1;
	auto *c = static_cast<char *>(perm_cell(n));
	if (c)
		memcpy(c, s, n);
	return c;
}

static char **copy_words(char **w)
{
	if (!w)
		return nullptr;
	size_t n = 0;
	while (w[n])
		n++;
	auto **c = static_cast<char **>(perm_cell((n + 1) * sizeof(char *)));
	if (!c)
		return nullptr;
	for (size_t i = 0; i <= n; i++)
		c[i] = nullptr;
	for (size_t i = 0; i < n; i++)
		c[i] = copy_text(w[i]);
	return c;
}

// A here-document's body stays with the copy: its descriptor is
// duplicated, as the original is closed with the line.
static redir **copy_redirs(redir **r)
{
	if (!r)
		return nullptr;
	size_t n = 0;
	while (r[n])
		n++;
	auto **c = static_cast<redir **>(perm_cell((n + 1) * sizeof(redir *)));
	if (!c)
		return nullptr;
	for (size_t i = 0; i <= n; i++)
		c[i] = nullptr;
	for (size_t i = 0; i < n; i++) {
		auto *d = static_cast<redir *>(perm_cell(sizeof(redir)));
		if (!d)
			break;
		*d = *r[i];
		d->name = copy_text(r[i]->name);
		if (r[i]->here_fd >= 0) {
			d->here_fd = fcntl(r[i]->here_fd, F_DUPFD_CLOEXEC, 10);
			if (d->here_fd < 0)
				copy_failed = true;
		}
		c[i] = d;
	}
	return c;
}

static tree_node *copy_tree(const tree_node *t)
{
	if (!t)
		return nullptr;
	auto *c = static_cast<tree_node *>(perm_cell(sizeof(tree_node)));
	if (!c)
		return nullptr;
	*c = *t;
	c->words = copy_words(t->words);
	c->redirs = copy_redirs(t->redirs);
	c->name = copy_text(t->name);
	c->left = copy_tree(t->left);
	c->right = copy_tree(t->right);
	return c;
}

static void free_words(char **w)
{
	for (char **p = w; p && *p; p++)
		release_cell(*p);
	release_cell(w);
}

static void free_tree(tree_node *t)
{
	if (!t)
		return;
	free_words(t->words);
	for (redir **r = t->redirs; r && *r; r++) {
		if ((*r)->here_fd >= 0)
			close((*r)->here_fd);
		release_cell((*r)->name);
		release_cell(*r);
	}
	release_cell(t->redirs);
	release_cell(t->name);
	free_tree(t->left);
	free_tree(t->right);
	release_cell(t);
}

// ---- definitions and calls ------------------------------------------------

shell_function *find_function(const char *name)
{
	for (shell_function *f = functions; f; f = f->next)
		if (strcmp(f->name, name) == 0)
			return f;
	return nullptr;
}

static void drop_function(shell_function *f)
{
	free_tree(f->body);
	release_cell(f->name);
	release_cell(f);
}

int define_function(tree_node *t)
{
	copy_failed = false;
	auto *f = static_cast<shell_function *>(perm_cell(sizeof(shell_function)));
	char *name = copy_text(t->name);
	tree_node *body = copy_tree(t->left);
	if (copy_failed) {
		free_tree(body);
		release_cell(name);
		release_cell(f);
		shell_error("out of string space");
		return -1;
	}
	*f = shell_function{name, body, nullptr, 0, false};
	shell_function **pp = &functions;
	while (*pp && strcmp((*pp)->name, name) != 0)
		pp = &(*pp)->next;
	if (shell_function *old = *pp) {
		f->next = old->next;
		if (old->busy)
			old->stale = true;
		else
			drop_function(old);
	}
	*pp = f;
	return 0;
}

// Runs body(arg) in a frame that return comes back to: a function's body
// or a file read by ".".  Either sees only its own loops.
int run_returnable(int (*body)(void *), void *arg)
{
	call_frame f;
	f.level_prev = level.previous;
	f.recovery = recovery_point;
	f.source_top = level.source_top;
	f.area = current_area;
	f.loops = loop_points;
	f.outer = current_call;
	current_call = &f;
	volatile int status;
	if (setjmp(f.point) == 0) {
		loop_points = nullptr;
		status = body(arg);
	} else {
		while (level.previous && level.previous != f.level_prev)
			env_pop();
		if (level.source_top > f.source_top)
			drop_sources_above(f.source_top);
		recovery_point = f.recovery;
		release_here_files(f.area + 1);
		release_area(f.area + 1);
		current_area = f.area;
		status = return_status;
	}
	current_call = f.outer;
	loop_points = f.loops;
	return status;
}

static int run_body(void *fn)
{
	return run_node(static_cast<shell_function *>(fn)->body, nullptr, nullptr, 0);
}

int call_function(shell_function *fn, char **argv)
{
	if (call_depth >= MAX_CALL_DEPTH) {
		shell_print(argv[0]);
		shell_error(": function calls nested too deeply");
		return -1;
	}
	int n = 0;
	while (argv[n + 1])
		n++;
	auto **args = static_cast<char **>(getcell((size_t(n) + 2) * sizeof(char *)));
	if (!args) {
		shell_error("out of string space");
		return -1;
	}
	args[0] = arg_vector ? arg_vector[0] : argv[0];
	memcpy(args + 1, argv + 1, (size_t(n) + 1) * sizeof(char *));
	positional_state saved = swap_positional(args, n);
	call_depth++;
	fn->busy++;
	int status = run_returnable(run_body, fn);
	if (--fn->busy == 0 && fn->stale)
		drop_function(fn);
	call_depth--;
	restore_positional(saved);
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
	longjmp(current_call->point, 1);
}

// ---- command ----------------------------------------------------------------

static int print_found(const char *text)
{
	puts(text);
	fflush(stdout);
	return 0;
}

// command -v NAME tells how the shell would take NAME.  command NAME ARGS
// never reaches here: the word is dropped where the command is looked up,
// so that NAME is a built-in or a program, never a function.
int do_command(char **argv, tree_node *)
{
	if (!argv[1])
		return 0;
	if (strcmp(argv[1], "-v") != 0) {
		shell_print("command: ");
		shell_print(argv[1]);
		shell_warning(": bad option");
		return 2;
	}
	const char *name = argv[2];
	if (!name)
		return 0;
	if (!*name)
		return 127;
	if (strchr(name, '/'))
		return access(name, X_OK) == 0 ? print_found(name) : 127;
	if (reserved_token(name) || find_function(name) || find_builtin(name))
		return print_found(name);
	size_t nlen = strlen(name);
	for (const char *p = var_value("PATH");;) {
		const char *e = strchr(p, ':');
		size_t dlen = e ? size_t(e - p) : strlen(p);
		char cand[PATH_MAX];
		if (path_candidate(cand, sizeof cand, p, dlen, name, nlen) && access(cand, X_OK) == 0)
			return print_found(cand);
		if (!e)
			break;
		p = e + 1;
	}
	return find_applet_by_name(name) ? print_found(name) : 127;
}

void leave_calls()
{
	current_call = nullptr;
}

bool in_function()
{
	return current_call != nullptr;
}

void drop_all_functions()
{
	while (shell_function *f = functions) {
		functions = f->next;
		if (f->busy)
			f->stale = true;
		else
			drop_function(f);
	}
}

void forget_functions()
{
	functions = nullptr;
	current_call = nullptr;
	call_depth = 0;
}

} // namespace msh
