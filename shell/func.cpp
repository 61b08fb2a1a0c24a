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

static int call_depth;

// Calls nested deeper than this are refused: each takes C stack and arena.
static constexpr int MAX_CALL_DEPTH = 100;

// ---- permanent copies of trees --------------------------------------------

static bool copy_failed;

// With copy, a permanent copy of the n bytes at p (null when there is no
// room, which fails the whole copy); without, p's cell is freed.
static void *cell_of(const void *p, size_t n, bool copy)
{
	if (!copy) {
		release_cell(const_cast<void *>(p));
		return nullptr;
	}
	void *c = copy_failed ? nullptr : getcell_permanent(n);
	if (!c)
		copy_failed = true;
	else
		memcpy(c, p, n);
	return c;
}

static char *text_of(const char *s, bool copy)
{
	return s ? static_cast<char *>(cell_of(s, strlen(s) + 1, copy)) : nullptr;
}

// A null-terminated list of words or redirections, copied or freed with
// its items.  A here-document's body stays with the copy: its descriptor
// is duplicated, as the original is closed with the line.
static void **list_of(void **l, bool copy, bool redirs)
{
	if (!l)
		return nullptr;
	size_t n = 0;
	while (l[n])
		n++;
	auto **c = copy ? static_cast<void **>(cell_of(l, (n + 1) * sizeof(void *), true)) : l;
	if (!c)
		return nullptr;
	// Every item of a copy is replaced, by its copy or by null.
	for (size_t i = 0; i < n; i++) {
		if (!redirs) {
			c[i] = text_of(static_cast<char *>(l[i]), copy);
			continue;
		}
		auto *r = static_cast<redir *>(l[i]);
		auto *d = copy ? static_cast<redir *>(cell_of(r, sizeof(redir), true)) : r;
		if (d) {
			d->name = text_of(r->name, copy);
			if (r->here_fd >= 0 && !copy)
				close(r->here_fd);
			else if (r->here_fd >= 0 && (d->here_fd = fcntl(r->here_fd, F_DUPFD_CLOEXEC, 10)) < 0)
				copy_failed = true;
			if (!copy)
				release_cell(r);
		}
		c[i] = d;
	}
	if (copy)
		return c;
	release_cell(l);
	return nullptr;
}

// A tree copied into permanent cells, or such a copy freed.
static tree_node *tree_of(tree_node *t, bool copy)
{
	if (!t)
		return nullptr;
	auto *c = copy ? static_cast<tree_node *>(cell_of(t, sizeof(tree_node), true)) : t;
	if (!c)
		return nullptr;
	c->words = reinterpret_cast<char **>(list_of(reinterpret_cast<void **>(t->words), copy, false));
	c->redirs = reinterpret_cast<redir **>(list_of(reinterpret_cast<void **>(t->redirs), copy, true));
	c->name = text_of(t->name, copy);
	c->left = tree_of(t->left, copy);
	c->right = tree_of(t->right, copy);
	if (copy)
		return c;
	release_cell(t);
	return nullptr;
}

static tree_node *copy_tree(tree_node *t)
{
	return tree_of(t, true);
}

static void free_tree(tree_node *t)
{
	tree_of(t, false);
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
	auto *f = static_cast<shell_function *>(getcell_permanent(sizeof(shell_function)));
	copy_failed = !f;
	char *name = text_of(t->name, true);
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
	// A name with a slash is none of these, and the one candidate of the
	// search (an empty directory).
	if (reserved_token(name) || find_function(name) || find_builtin(name))
		return print_found(name);
	size_t nlen = strlen(name);
	for (const char *p = strchr(name, '/') ? "" : var_value("PATH");;) {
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
	leave_calls();
	call_depth = 0;
}

} // namespace msh
