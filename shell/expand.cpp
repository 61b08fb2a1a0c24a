// The shell's variables and the expansion of words: parameter and command
// substitution, quote removal, field splitting and file-name generation.

#include "shell/msh.h"
#include "shell/arith.h"
#include "shell/subst_scan.h"
#include "shell/trim.h"

#include "common/dir_entries.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msh {

// Expands shell words by stacking character sources. expand_word pushes the word as a source,
// next_field pulls characters through subst_char, and a '$' or backquote there pushes a value or a
// command's pipe on top, to be read before the rest of the word. Fields are built in the shared
// line_buffer from level.text_cursor, copied out, then given to glob_field if file names are
// wanted. Quoted characters carry QUOTED_FLAG until strip_quotes removes it, which keeps them from
// splitting or globbing. Errors are reported through expand_failed, which expand_word clears on
// entry, so callers must test it or the return value before expanding again.
var_record *var_list;
// Marks an unset variable by its address, not its contents: tests compare pointers with it. A
// variable set to "" points into its own text instead, so it counts as set.
char no_value[1];
char **arg_vector;
// Counts the parameters from $1 up; arg_vector[0] is $0 and is not included, so valid indexes run
// from 0 to arg_count.
int arg_count;
int expand_failed;

static var_record positional;
static var_record dummy_var;
static var_record *status_var;
static char status_text[] = "?=4294967295";
static var_record *lineno_var;
static char lineno_text[] = "LINENO=4294967295";
int lineno_now;
static void put_number(var_record *v, const char *cell, unsigned n);

// An index over var_list by name, so a lookup compares few names; the
// list itself keeps the order of creation that listings and environments
// follow.
static constexpr unsigned VAR_HASH = 64;
static var_record *var_hash[VAR_HASH];

// Stops at '=' so that a bare name and a NAME=value text land in the same bucket: "AB" and "AB=x"
// both give 65 * 31 + 66 = 2081, and 2081 % 64 = 33.
static unsigned name_hash(const char *s)
{
	unsigned h = 0;
	for (; *s && *s != '='; s++)
		h = h * 31 + static_cast<unsigned char>(*s);
	return h % VAR_HASH;
}


static inline bool is_name_start(int c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
static inline bool is_name_char(int c)
{
	return is_name_start(c) || (c >= '0' && c <= '9');
}
static inline bool is_digit(int c)
{
	return c >= '0' && c <= '9';
}

// Names compare up to '=' or the end on both sides.
static bool same_name(const char *a, const char *b)
{
	while (*a && *a != '=' && *a == *b) {
		a++;
		b++;
	}
	return (*a == 0 || *a == '=') && (*b == 0 || *b == '=');
}

static size_t name_length(const char *s)
{
	const char *e = strchr(s, '=');
	return e ? size_t(e - s) : strlen(s);
}

var_record *lookup_var(const char *name)
{
	if (is_digit(static_cast<unsigned char>(*name))) {
		unsigned n = 0;
		for (const char *p = name; is_digit(*p) && n < 1000; p++)
			n = n * 10 + unsigned(*p - '0');
		positional.text = const_cast<char *>(name);
		positional.flags = VAR_READONLY;
		positional.value = int(n) <= arg_count && arg_vector ? arg_vector[n] : no_value;
		return &positional;
	}
	unsigned h = name_hash(name);
	for (var_record *v = var_hash[h]; v; v = v->hash_next)
		if (same_name(v->text, name)) {
			if (v == lineno_var)
				put_number(v, lineno_text, unsigned(lineno_now));
			return v;
		}
	size_t len = name_length(name);
	auto *v = static_cast<var_record *>(getcell_permanent(sizeof(var_record)));
	char *text = v ? static_cast<char *>(getcell_permanent(len + 2)) : nullptr;
	if (!v || !text) {
		release_cell(v);
		static char empty[1];
		dummy_var.text = empty;
		dummy_var.value = empty;
		dummy_var.flags = 0;
		return &dummy_var;
	}
	memcpy(text, name, len);
	text[len] = '=';
	text[len + 1] = 0;
	v->text = text;
	v->value = no_value;
	v->flags = VAR_OWNED;
	v->next = var_list;
	var_list = v;
	v->hash_next = var_hash[h];
	var_hash[h] = v;
	return v;
}

const char *var_value(const char *name)
{
	return lookup_var(name)->value;
}

const char *value_if_set(const char *name)
{
	for (var_record *v = var_hash[name_hash(name)]; v; v = v->hash_next)
		if (same_name(v->text, name))
			return v->value;
	return "";
}

static void set_var_text(var_record *v, const char *value, bool check)
{
	if (v == &dummy_var) {
		// The variable could not be made.
		shell_error("out of string space");
		return;
	}
	if (check && (v->flags & VAR_READONLY)) {
		shell_print_n(v->text, name_length(v->text));
		shell_error(" is read-only");
		return;
	}
	size_t len = name_length(v->text);
	size_t vlen = strlen(value);
	auto *text = static_cast<char *>(getcell_permanent(len + vlen + 2));
	if (!text) {
		shell_error("out of string space");
		return;
	}
	memcpy(text, v->text, len);
	text[len] = '=';
	memcpy(text + len + 1, value, vlen + 1);
	if (v->flags & VAR_OWNED)
		release_cell(v->text);
	v->text = text;
	v->value = text + len + 1;
	v->flags |= VAR_OWNED;
}

void set_var(var_record *v, const char *value)
{
	set_var_text(v, value, true);
}

// Skips the read-only check, for values the shell itself maintains.
void set_special(const char *name, const char *value)
{
	set_var_text(lookup_var(name), value, false);
}

// A variable that holds a number the shell keeps: its text lives in a
// buffer of its own, big enough for every number, so setting it needs no
// space (assigned by a script, it is an ordinary variable).
static var_record *number_var(const char *name, char *buf)
{
	var_record *v = lookup_var(name);
	if (v != &dummy_var) {
		if (v->flags & VAR_OWNED)
			release_cell(v->text);
		v->text = buf;
		v->value = strchr(buf, '=') + 1;
		v->flags &= uint8_t(~VAR_OWNED);
	}
	return v;
}

static void put_number(var_record *v, const char *buf, unsigned n)
{
	const char *text = format_number(n);
	if (v->text == buf)
		strcpy(v->value, text);
	else if (strcmp(v->value, text) != 0)
		set_var_text(v, text, false);
}

void store_status(int s)
{
	exit_status = s;
	if (!status_var)
		status_var = number_var("?", status_text);
	put_number(status_var, status_text, unsigned(s));
}

void start_line_numbers()
{
	lineno_var = number_var("LINENO", lineno_text);
}

static var_record *ifs;

void forget_variables()
{
	for (var_record *&v : var_hash)
		v = nullptr;
	var_list = nullptr;
	status_var = nullptr;
	lineno_var = nullptr;
	ifs = nullptr;
}

// The separators, looked up once: variable records never move.
static const char *ifs_value()
{
	// A lookup that fell back to dummy_var is tried again, so a passing shortage of memory does
	// not fix the separators as empty.
	if (!ifs || ifs == &dummy_var)
		ifs = lookup_var("IFS");
	return ifs->value;
}

// Accepts a name followed by an unmarked '='. "A=" and "_x1=b" pass; "=b", "1A=b" and "A" do not,
// nor does a name containing quotes or '$'.
int is_assignment(const char *word)
{
	if (!word || !is_name_start(static_cast<unsigned char>(*word)))
		return 0;
	for (const char *p = word; *p; p++) {
		if (*p == '=')
			return 1;
		if (!is_name_char(static_cast<unsigned char>(*p)))
			return 0;
	}
	return 0;
}

// Returns 1 if the word has the form of an assignment, even when the variable is read-only and the
// store was refused. With copy zero the variable points straight into word, which must then
// outlive it and stay unchanged.
int assign_word(char *word, int copy)
{
	if (!is_assignment(word))
		return 0;
	var_record *v = lookup_var(word);
	char *eq = strchr(word, '=');
	if (copy) {
		set_var(v, eq + 1);
		return 1;
	}
	if (v == &dummy_var)
		return 1;
	if (v->flags & VAR_READONLY) {
		shell_print_n(v->text, name_length(v->text));
		shell_error(" is read-only");
		return 1;
	}
	if (v->flags & VAR_OWNED)
		release_cell(v->text);
	v->text = word;
	v->value = eq + 1;
	// The flag must be cleared, or the next assignment would release memory the variable does not
	// own.
	v->flags &= uint8_t(~VAR_OWNED);
	return 1;
}

void mark_export(var_record *v)
{
	v->flags |= VAR_EXPORT;
}

void mark_readonly(var_record *v)
{
	// Specials such as "?" and dummy_var, whose text is empty, are passed over, as their text does
	// not begin with a letter or underscore.
	if (is_name_start(static_cast<unsigned char>(*v->text)))
		v->flags |= VAR_READONLY;
}

// Returns a null-terminated array whose strings are the variables' own texts, not copies. With all
// set, unexported variables are included too; unset ones are left out in either case. The first
// pass counts unset and unexported variables as well, so the array may be larger than needed but
// never too small.
char **make_environment(int all, char **extra)
{
	size_t n = 0;
	for (char **e = extra; e && *e; e++)
		n++;
	for (var_record *v = var_list; v; v = v->next)
		n++;
	auto **env = static_cast<char **>(alloc_tree((n + 1) * sizeof(char *)));
	size_t i = 0;
	for (char **e = extra; e && *e; e++)
		env[i++] = *e;
	for (var_record *v = var_list; v; v = v->next)
		if (v->value != no_value && (all || (v->flags & VAR_EXPORT)))
			env[i++] = v->text;
	env[i] = nullptr;
	return env;
}

char *strip_quotes(char *s)
{
	char *out = s;
	for (const char *p = s; *p; p++) {
		if (*p == QUOTE_MARK && p[1])
			p++;
		*out++ = *p;
	}
	*out = 0;
	return s;
}

// ---- substitution -------------------------------------------------------

static bool push_value(const char *v, int quoted)
{
	return push_text(v, quoted ? quoted_string_reader : string_reader, SOURCE_VALUE);
}

static void store_at_cursor(int c)
{
	if (level.text_cursor < line_buffer + LINE_BUFFER - 2)
		level.text_cursor = put_char(level.text_cursor, c);
}

// Joins $1 onwards with single spaces. Parameters "a" and "bc" reserve 1 + 2 + 3 = 6 bytes and use
// 5, because no space follows the last.
static char *join_parameters()
{
	size_t n = 1;
	for (int i = 1; i <= arg_count; i++)
		n += strlen(arg_vector[i]) + 1;
	auto *s = static_cast<char *>(alloc_space(n));
	if (!s)
		return nullptr;
	char *p = s;
	for (int i = 1; i <= arg_count; i++) {
		size_t l = strlen(arg_vector[i]);
		memcpy(p, arg_vector[i], l);
		p += l;
		if (i < arg_count)
			*p++ = ' ';
	}
	*p = 0;
	return s;
}

static void expansion_error(const char *s)
{
	expand_failed = 1;
	shell_error(s);
}

static bool command_subst(int quoted, bool paren);

// Variables of an arithmetic expression: looked up by name, set to the
// decimal text of their new value.
static var_record *arith_var(std::string_view name)
{
	char n[256];
	if (name.size() >= sizeof n)
		return nullptr;
	memcpy(n, name.data(), name.size());
	n[name.size()] = 0;
	return lookup_var(n);
}

static const char *arith_get(std::string_view name, void *)
{
	var_record *v = arith_var(name);
	return v && v->value != no_value ? v->value : nullptr;
}

static const char *int64_text(int64_t value)
{
	static char text[24];
	snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
	return text;
}

static bool arith_set(std::string_view name, int64_t value, void *)
{
	var_record *v = arith_var(name);
	if (!v)
		return false;
	set_var(v, int64_text(value));
	return !expand_failed;
}

// After "$((": the expression up to "))", substituted, then its value.
static int arith_subst(int quoted)
{
	char *saved = level.text_cursor;
	int depth = 2;
	for (;;) {
		int c = subst_char('"', 1);
		if (expand_failed)
			break;
		if (c == 0) {
			level.text_cursor = saved;
			expansion_error("no closing ))");
			return 1;
		}
		if (last_source_kind == SOURCE_OTHER && (c == '(' || c == ')')) {
			depth += c == '(' ? 1 : -1;
			if (depth == 0) {
				level.text_cursor--; // the first ")" of "))"
				break;
			}
		}
		store_at_cursor(c);
	}
	*level.text_cursor = 0;
	// The text stays in the token buffer, above the cursor, while it is
	// evaluated: nothing in the evaluation writes there.
	const char *expr = strip_quotes(saved);
	level.text_cursor = saved;
	if (expand_failed)
		return 1;
	const arith_env env{arith_get, arith_set, nullptr};
	arith_result r = arith_eval(expr, env);
	if (r.status == arith_status::illegal_number) {
		shell_print("Illegal number: ");
		expansion_error(r.bad.data());
		return 1;
	}
	if (const char *msg = arith_message(r.status)) {
		shell_print("arithmetic expression: ");
		shell_print(msg);
		shell_print(": \"");
		shell_print(expr);
		expansion_error("\"");
		return 1;
	}
	if (r.status != arith_status::ok)
		return 1;
	push_value(copy_to_area(int64_text(r.value), current_area), quoted);
	return 1;
}

// $? $$ $# $! $- $* $@
static bool is_special_param(int c)
{
	return c > 0 && c <= CHAR_MASK && strchr("?$#!-*@", c) != nullptr;
}

// The end of the parameter name that s starts with: a variable name, the
// digits of a positional parameter, or one special character.
static char *name_end(char *s)
{
	if (is_name_start(static_cast<unsigned char>(*s))) {
		while (is_name_char(static_cast<unsigned char>(*s)))
			s++;
	} else if (is_digit(*s)) {
		while (is_digit(*s))
			s++;
	} else if (is_special_param(static_cast<unsigned char>(*s))) {
		s++;
	}
	return s;
}

static int unset_error(const char *name, char *saved)
{
	shell_print("unset variable: ");
	expansion_error(name);
	level.text_cursor = saved;
	return 1;
}

// The word of ${name-word} and its kin, with its quoted characters.
static void push_word(char *word, int quoted)
{
	if (quoted) {
		push_value(strip_quotes(word), 1);
		return;
	}
	push_text(word, marked_reader, SOURCE_VALUE);
}

// After a '$'.  Returns 1 when a value source was pushed (or nothing is to
// be read), 0 when the '$' stands for itself.
static int param_subst(int quoted)
{
	int d = raw_char();
	int dkind = last_source_kind;
	bool valid = d == '{' || d == '(' || is_name_start(d) || is_digit(d) || is_special_param(d);
	if (!valid || dkind != SOURCE_OTHER) {
		if (d)
			push_back_char(d);
		return 0;
	}
	if (d == '(') {
		int e = raw_char();
		if (e == '(')
			return arith_subst(quoted);
		push_back_char(e);
		command_subst(quoted, true);
		return 1;
	}
	char *saved = level.text_cursor;
	char *name = level.text_cursor;
	bool truncated = false;
	if (d == '{') {
		int c;
		// Quotes of the word itself make its characters quoted; inside
		// single ones nothing is substituted.  A backslash escapes as it
		// does where the word stands.
		int q = 0;
		for (;;) {
			c = subst_char(q == '\'' ? '\'' : q || quoted ? '"' : 0, q != 0);
			if (c == 0 || c == '\n')
				break;
			if (last_source_kind == SOURCE_OTHER) {
				if (c == '}' && !q)
					break;
				if ((c == '\'' || c == '"') && (!q || q == c)) {
					q = q ? 0 : c;
					continue;
				}
			}
			if (q)
				c |= QUOTED_FLAG;
			if (level.text_cursor < line_limit)
				store_at_cursor(c);
			else
				truncated = true;
		}
		if (c != '}') {
			level.text_cursor = saved;
			expansion_error("unclosed ${");
			return 1;
		}
	} else {
		store_at_cursor(d);
		if (is_name_start(d)) {
			for (;;) {
				int c = raw_char();
				if (!is_name_char(c) || last_source_kind != SOURCE_OTHER) {
					if (c)
						push_back_char(c);
					break;
				}
				if (level.text_cursor < line_limit)
					store_at_cursor(c);
				else
					truncated = true;
			}
		}
	}
	*level.text_cursor = 0;
	if (truncated) {
		expansion_error("string in ${} too long");
		level.text_cursor = saved;
		return 1;
	}
	char *word = nullptr;
	int op = 0;
	bool colon = false;
	bool length = false;
	char *e = name_end(name);
	if (name[0] == '#' && name[1]) {
		char *n = name_end(name + 1);
		length = n != name + 1 && !*n;
	}
	if (length) {
		name++;
	} else if (*name) {
		// The operator: right after the name ":-" and its kin, "%", "%%",
		// "#" or "##"; else the first "=", "-", "+" or "?" after the first
		// character.
		char *p = e == name ? name + 1 : e;
		char *cut = p;
		if (p == e && *p == ':' && p[1] && strchr("-=?+", p[1])) {
			colon = true;
			p++;
		}
		// The trims: op is the kind, whose code is '%' or '#' and, for
		// the longest, 'P' or 'H'.
		if (p == e && (*p == '%' || *p == '#')) {
			op = static_cast<unsigned char>(*p++);
			if (*p == op) {
				op = char(op == '%' ? trim_kind::longest_suffix : trim_kind::longest_prefix);
				p++;
			}
		} else {
			for (; *p; p++) {
				cut = colon ? e : p;
				int c = static_cast<unsigned char>(*p);
				if (c == QUOTE_MARK && p[1])
					c = static_cast<unsigned char>(*++p);
				if (c == '=' || c == '-' || c == '+' || c == '?') {
					op = c;
					p++;
					break;
				}
			}
		}
		if (op) {
			*cut = 0;
			word = copy_to_area(p, current_area);
		}
	}
	strip_quotes(name);
	bool all_params = (name[0] == '*' || name[0] == '@') && name[1] == 0;
	if (all_params) {
		if (arg_count > 1 && !length) {
			level.text_cursor = saved;
			char *all = join_parameters();
			if (all)
				push_value(all, quoted);
			return 1;
		}
		name[0] = '1';
	}
	var_record *var = lookup_var(name);
	const char *v = var->value;
	if (all_params && arg_count == 0 && !length && !op) {
		// No parameters: nothing, even under set -u.
		level.text_cursor = saved;
		return 1;
	}
	if (length) {
		if (opt('u') && v == no_value && !all_params)
			return unset_error(name, saved);
		level.text_cursor = saved;
		push_value(format_number(unsigned(strlen(v))), quoted);
		return 1;
	}
	if (op == 'P' || op == 'H' || op == '%' || op == '#') {
		if (opt('u') && v == no_value)
			return unset_error(name, saved);
		level.text_cursor = saved;
		char *copy = copy_to_area(v, current_area);
		char *r = trim_pattern(copy, word ? word : const_cast<char *>(""), trim_kind(op));
		if (*r)
			push_value(r, quoted);
		return 1;
	}
	if (colon && v != no_value && !*v)
		v = no_value;
	if (v == no_value) {
		if (op == '+') {
			v = "";
		} else if (op == '-') {
			v = word;
		} else if (op == '=') {
			if (is_digit(name[0])) {
				level.text_cursor = saved;
				expansion_error("cannot use ${...=...} with $n");
				return 1;
			}
			char *n = copy_to_area(name, current_area);
			level.text_cursor = saved;
			var = lookup_var(n);
			set_var(var, strip_quotes(word));
			v = var->value;
		} else if (op == '?') {
			level.text_cursor = saved;
			if (word && *word) {
				expansion_error(strip_quotes(word));
			} else {
				shell_print("missing value for ");
				expansion_error(name);
			}
			return 1;
		}
	} else if (op == '+') {
		v = word;
	}
	if (opt('u') && v == no_value && !all_params)
		return unset_error(name, saved);
	level.text_cursor = saved;
	if (v && v == word)
		push_word(word, quoted);
	else if (v && *v)
		push_value(v, quoted);
	return 1;
}

// The command text of a backquote or $( ), as written: a child of the
// shell parses and runs it with the shell's own variables and parameters,
// so no value is ever pasted into text to be parsed.
static bool collect_backquote_text(char *buf, size_t size, bool paren)
{
	size_t n = 0;
	subst_scan scan;
	for (;;) {
		int c = raw_char();
		if (c == 0) {
			expansion_error(paren ? "no closing )" : "no closing `");
			return false;
		}
		// For $( ) the scanner knows the end; a backquote ends a backquoted
		// text, also inside single quotes.
		if (paren ? scan.feed(c & CHAR_MASK) : c == '`')
			break;
		// Inside backquotes \` \\ and \$ stand for the character, so
		// backquotes nest.
		if (!paren && c == '\\') {
			int d = raw_char();
			if (d == '`' || d == '\\' || d == '$')
				c = d;
			else if (d)
				push_back_char(d);
		}
		if (n + 1 >= size) {
			expansion_error("command substitution too long");
			return false;
		}
		buf[n++] = char(c & CHAR_MASK);
	}
	buf[n] = 0;
	return true;
}

static bool command_subst(int quoted, bool paren)
{
	static char text[LINE_BUFFER];
	bool collected = collect_backquote_text(text, sizeof text, paren);
	// Parsing only: a substitution in a here-document delimiter runs
	// nothing and gives nothing.
	if (opt('n'))
		return true;
	if (!collected)
		return false;
	int pfd[2];
	if (pipe2(pfd, O_CLOEXEC) < 0) {
		expansion_error("can't create pipe - try again");
		return false;
	}
	pid_t pid = start_substitution(text, pfd);
	if (pid < 0) {
		close(pfd[0]);
		close(pfd[1]);
		expansion_error(vk_msg_memory_exhausted);
		return false;
	}
	close(pfd[1]);
	// Descriptors below 10 are the user's.  A substitution whose output
	// cannot be read fails the command: it never stands for empty output.
	int fd = lift_fd(pfd[0]);
	// In a here-document's body the output keeps its newlines: nothing
	// there is split into fields.
	input_source *from = top_source();
	if (from && from->reader == here_reader)
		quoted = 1;
	source_arg a{};
	a.fd = fd;
	a.buf_id = uint32_t(-1);
	a.child = pid;
	if (fd < 0 || !push_source(&a, quoted ? quoted_backquote_reader : backquote_reader,
	                           SOURCE_BACKQUOTE)) {
		expand_failed = 1;
		reap_backquote(&a);
		return false;
	}
	return true;
}

int subst_char(int ec, int quoted)
{
	for (;;) {
		int c = input_char(ec);
		if (last_source_kind == SOURCE_VALUE || last_source_kind == SOURCE_BACKQUOTE ||
		    ec == '\'')
			return c;
		if (c == '`') {
			if (!command_subst(quoted, false))
				return 0;
			continue;
		}
		if (c == '$') {
			if (!param_subst(quoted))
				return '$';
			if (expand_failed)
				return 0;
			continue;
		}
		return c;
	}
}

// ---- fields ---------------------------------------------------------------

// The separators as a table, made again whenever IFS has another value
// (the text is compared: a new value may take an old one's place).
static bool ifs_table[256];
static char ifs_table_of[64] = "\x01";

static bool long_ifs_table[256];

// The table for the separators of ifs, looked at once per word.
static const bool *separator_table(const char *ifs)
{
	bool *t = ifs_table;
	if (strcmp(ifs, ifs_table_of) != 0) {
		bool fits = strlen(ifs) < sizeof ifs_table_of;
		t = fits ? ifs_table : long_ifs_table;
		for (int i = 0; i < 256; i++)
			t[i] = false;
		for (const char *p = ifs; *p; p++)
			t[static_cast<unsigned char>(*p)] = true;
		if (fits)
			strcpy(ifs_table_of, ifs);
	}
	return t;
}

static bool is_ifs(int c, const bool *separators)
{
	return c > 0 && c <= CHAR_MASK && separators[c];
}

static char *next_field(int flags, char *start)
{
	level.text_cursor = start;
	const bool *ifs = separator_table(ifs_value());
	bool scan_assign = flags & EXP_ASSIGN;
	bool after_equals = false;
	bool any = false;
	for (;;) {
		int c = subst_char('"', after_equals);
		if (c == 0 || expand_failed)
			break;
		bool from_word = last_source_kind == SOURCE_OTHER;
		if (from_word && (c == '"' || c == '\'')) {
			scan_assign = false;
			any = true;
			int q = c;
			for (;;) {
				int d = subst_char(q, 1);
				if (d == 0 || expand_failed)
					break;
				if (d == q && last_source_kind == SOURCE_OTHER)
					break;
				if (q == '\'' || (d != '$' && d != '`' && d != '"'))
					d |= QUOTED_FLAG;
				store_at_cursor(d);
			}
			continue;
		}
		// An assignment's value is never split.
		if ((flags & EXP_SPLIT) && !after_equals && is_ifs(c, ifs)) {
			if (!any)
				continue;
			break;
		}
		if (!any && !is_name_start(c))
			scan_assign = false;
		if (scan_assign) {
			if (c == '=') {
				scan_assign = false;
				after_equals = true;
			} else if (!is_name_char(c)) {
				scan_assign = false;
			}
		}
		store_at_cursor(c);
		any = true;
	}
	if (!any)
		return nullptr;
	*level.text_cursor = 0;
	return start;
}

// ---- file names -----------------------------------------------------------

static inline bool is_glob_special(int c)
{
	return c == '[' || c == '?' || c == '*';
}

static char *first_special(char *w)
{
	for (char *p = w; *p; p++) {
		if (*p == QUOTE_MARK && p[1])
			p++;
		else if (is_glob_special(*p))
			return p;
	}
	return nullptr;
}

struct glob_list {
	char **words;
	size_t count;
	size_t capacity;
};

// false when the list cannot grow.
static bool glob_add(glob_list *l, char *w)
{
	if (l->count == l->capacity) {
		size_t cap = l->capacity ? l->capacity * 2 : 16;
		auto **n = static_cast<char **>(getcell(cap * sizeof(char *)));
		if (!n)
			return false;
		if (l->count)
			memcpy(n, l->words, l->count * sizeof(char *));
		release_cell(l->words);
		l->words = n;
		l->capacity = cap;
	}
	l->words[l->count++] = w;
	return true;
}

static void glob_add_checked(glob_list *l, char *w)
{
	if (!glob_add(l, w))
		expansion_error("out of string space");
}

static void glob_generate(char *w, char *p, glob_list *out)
{
	char *comp = p;
	while (comp > w && comp[-1] != '/')
		comp--;
	char *comp_end = strchr(p, '/');
	if (!comp_end)
		comp_end = p + strlen(p);
	size_t prefix_len = size_t(comp - w);
	size_t comp_len = size_t(comp_end - comp);
	const char *rest = comp_end;
	char dir[PATH_MAX];
	if (prefix_len + 2 > sizeof dir)
		return;
	memcpy(dir, w, prefix_len);
	dir[prefix_len] = '.';
	dir[prefix_len + 1] = 0;
	strip_quotes(dir);
	char pattern[LINE_BUFFER];
	if (comp_len + 1 > sizeof pattern)
		return;
	memcpy(pattern, comp, comp_len);
	pattern[comp_len] = 0;
	// Read in large blocks, without a directory stream (see dir_entries.h).
	int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (d < 0)
		return;
	bool rest_special = first_special(const_cast<char *>(rest)) != nullptr;
	size_t rest_len = strlen(rest);
	// Nothing may jump out while the directory is open: running out of
	// space ends the reading and is reported once it is closed.
	bool full = false;
	vk_each_dir_entry(d, [&](uint64_t, unsigned char, const char *entry) {
		if (full)
			return;
		if (entry[0] == '.' && pattern[0] != '.')
			return;
		if (!pattern_match(entry, pattern))
			return;
		// The name's own pattern characters are no pattern when the
		// candidate is looked at again.
		char name[2 * 256];
		char *q = name;
		for (const char *s = entry; *s && q < name + sizeof name - 2; s++)
			q = put_char(q, is_glob_special(*s) ? *s | QUOTED_FLAG : static_cast<unsigned char>(*s));
		*q = 0;
		size_t nl = size_t(q - name);
		size_t total = prefix_len + nl + rest_len + 1;
		auto *cand = static_cast<char *>(getcell(total));
		if (!cand) {
			full = true;
			return;
		}
		memcpy(cand, w, prefix_len);
		memcpy(cand + prefix_len, name, nl);
		memcpy(cand + prefix_len + nl, rest, rest_len + 1);
		if (rest_len && !rest_special) {
			char path[PATH_MAX];
			if (total > sizeof path) {
				release_cell(cand);
				return;
			}
			memcpy(path, cand, total);
			strip_quotes(path);
			struct stat st;
			if (stat(path, &st) < 0) {
				release_cell(cand);
				return;
			}
		}
		if (!glob_add(out, cand))
			full = true;
	});
	close(d);
	if (full)
		expansion_error("out of string space");
}

// The names are sorted in place by std::sort: the device's C library's
// qsort took half of the time of a glob over 500 files.
static bool word_before(const char *a, const char *b)
{
	return strcmp(a, b) < 0;
}

// Whether the bracket expression that starts after a '[' at p is closed
// within its path component; an open one matches no name, so the word
// need not be looked up at all (a lone "[" is a command, not a pattern).
static bool bracket_closes(const char *p)
{
	if (*p == '!')
		p++;
	for (bool first = true; *p && *p != '/'; p++, first = false) {
		if (*p == QUOTE_MARK && p[1])
			p++;
		else if (*p == ']' && !first)
			return true;
	}
	return false;
}

static void glob_field(char *f, word_array **array)
{
	// Only the quoted pattern characters keep their marks (and the marked
	// mark bytes, which would otherwise read as marks).
	bool special = false;
	char *out = f;
	for (const char *p = f; *p; p++) {
		if (*p == QUOTE_MARK && p[1]) {
			char n = *++p;
			if (is_glob_special(n) || n == QUOTE_MARK)
				*out++ = QUOTE_MARK;
			*out++ = n;
			continue;
		}
		if (is_glob_special(*p) && (*p != '[' || bracket_closes(p + 1)))
			special = true;
		*out++ = *p;
	}
	*out = 0;
	if (!special) {
		*array = append_word(strip_quotes(f), *array);
		return;
	}
	glob_list list{};
	glob_add_checked(&list, f);
	for (;;) {
		bool more = false;
		for (size_t i = 0; i < list.count; i++)
			if (first_special(list.words[i]))
				more = true;
		if (!more)
			break;
		glob_list next{};
		for (size_t i = 0; i < list.count; i++) {
			char *p = first_special(list.words[i]);
			if (!p)
				glob_add_checked(&next, list.words[i]);
			else
				glob_generate(list.words[i], p, &next);
		}
		release_cell(list.words);
		list = next;
		if (!list.count)
			break;
	}
	if (!list.count) {
		*array = append_word(strip_quotes(f), *array);
		return;
	}
	for (size_t i = 0; i < list.count; i++)
		strip_quotes(list.words[i]);
	std::sort(list.words, list.words + list.count, word_before);
	for (size_t i = 0; i < list.count; i++)
		*array = append_word(list.words[i], *array);
	release_cell(list.words);
}

// One character of a pattern at p: its byte, whether it was quoted, and
// where the next one starts.
static const char *pattern_char(const char *p, int *c, bool *quoted)
{
	*quoted = *p == QUOTE_MARK && p[1];
	if (*quoted)
		p++;
	*c = static_cast<unsigned char>(*p);
	return *c ? p + 1 : p;
}

int pattern_match(const char *s, const char *p)
{
	if (!s || !p)
		return 0;
	const char *star_p = nullptr;
	const char *star_s = nullptr;
	for (;;) {
		int pc;
		bool quoted;
		const char *next = pattern_char(p, &pc, &quoted);
		int sc = static_cast<unsigned char>(*s);
		bool ok = false;
		if (pc == '*' && !quoted) {
			star_p = p = next;
			star_s = s;
			continue;
		}
		if (pc == 0) {
			if (sc == 0)
				return 1;
		} else if (pc == '?' && !quoted) {
			if (sc) {
				ok = true;
				p = next;
			}
		} else if (pc == '[' && !quoted) {
			const char *q = next;
			bool negate = false;
			if (*q == '!') {
				negate = true;
				q++;
			}
			bool found = false;
			bool first = true;
			bool closed = false;
			while (*q) {
				int c;
				bool cq;
				const char *after = pattern_char(q, &c, &cq);
				if (c == ']' && !cq && !first) {
					closed = true;
					break;
				}
				first = false;
				if (*after == '-' && after[1] && after[1] != ']') {
					int hi;
					bool hq;
					const char *end = pattern_char(after + 1, &hi, &hq);
					if (sc >= c && sc <= hi)
						found = true;
					q = end;
				} else {
					if (sc == c)
						found = true;
					q = after;
				}
			}
			if (!closed)
				return 0;
			if (sc && found != negate) {
				ok = true;
				p = q + 1;
			}
		} else if (sc == pc && sc) {
			ok = true;
			p = next;
		}
		if (ok) {
			s++;
			continue;
		}
		if (!star_p || !*star_s)
			return 0;
		p = star_p;
		s = ++star_s;
	}
}

// ---- words ----------------------------------------------------------------

int expand_word(char *word, word_array **array, int flags)
{
	expand_failed = 0;
	if (!word)
		return 0;
	const bool *ifs = separator_table(ifs_value());
	bool plain = true;
	bool marked = false;
	for (const char *p = word; *p && plain; p++) {
		int c = static_cast<unsigned char>(*p);
		if (c == QUOTE_MARK) {
			marked = true;
			if (p[1])
				p++;
			continue;
		}
		if (c == '$' || c == '`' || c == '\'' || c == '"' || c == '\\' || is_ifs(c, ifs) ||
		    ((flags & EXP_GLOB) && is_glob_special(c)))
			plain = false;
	}
	if (plain) {
		// A word with nothing to change is used as it stands: the results
		// of an evaluation are only read.
		char *w = word;
		if (marked) {
			w = copy_to_area(word, current_area);
			if (flags & EXP_UNQUOTE)
				strip_quotes(w);
		}
		*array = append_word(w, *array);
		return 1;
	}
	jmp_buf point;
	char *volatile start = level.text_cursor;
	if (setjmp(point)) {
		unwind_to(&point);
		expand_failed = 1;
		return 0;
	}
	env_push(&point);
	if (push_text(word, marked_reader, SOURCE_OTHER)) {
		level.source_floor = level.source_top;
		while (char *f = next_field(flags, start)) {
			if (expand_failed)
				break;
			char *w = copy_to_area(f, current_area);
			if (flags & EXP_GLOB) {
				glob_field(w, array);
			} else {
				if (flags & EXP_UNQUOTE)
					strip_quotes(w);
				*array = append_word(w, *array);
			}
		}
	}
	int ok = !expand_failed;
	unwind_to(&point);
	return ok;
}

// Puts the assignments first, then a null, then the other words: "A=1 B=2 cmd x" becomes A=1, B=2,
// null, cmd, x. The null is there even without assignments. After a failed word the rest are still
// expanded, but the result is null.
char **eval_words(char **words, int flags)
{
	jmp_buf point;
	word_array *volatile out = nullptr;
	// Kept separately because the next expand_word clears expand_failed and would hide an earlier
	// failure.
	volatile bool failed = false;
	if (setjmp(point)) {
		unwind_to(&point);
		expand_failed = 1;
		return nullptr;
	}
	env_push(&point);
	word_array *o = nullptr;
	size_t i = 0;
	if (flags & EXP_ASSIGN) {
		// File-name generation is off for assignments, so A=* stores the star itself.
		for (; words[i] && is_assignment(words[i]); i++)
			if (!expand_word(words[i], &o, flags & ~EXP_GLOB))
				failed = true;
		// With option k, assignments after the command name are moved in front of the null too,
		// and the loop below skips them.
		if (opt('k'))
			for (size_t j = i; words[j]; j++)
				if (is_assignment(words[j]) && !expand_word(words[j], &o, flags & ~EXP_GLOB))
					failed = true;
	}
	o = append_word(nullptr, o);
	for (; words[i]; i++) {
		if ((flags & EXP_ASSIGN) && opt('k') && is_assignment(words[i]))
			continue;
		if (!expand_word(words[i], &o, flags & ~EXP_ASSIGN))
			failed = true;
	}
	out = o;
	unwind_to(&point);
	if (failed) {
		expand_failed = 1;
		return nullptr;
	}
	return finish_words(out);
}

// Returns the first resulting word and drops any others; without EXP_SPLIT and EXP_GLOB there is
// at most one. Null means failure, while an expansion to nothing gives an empty string.
char *eval_string(char *word, int flags)
{
	word_array *a = nullptr;
	if (!expand_word(word, &a, flags))
		return nullptr;
	if (!a || a->count == 0) {
		release_cell(a);
		return copy_to_area("", current_area);
	}
	char *w = a->words[0];
	release_cell(a);
	return w;
}

} // namespace msh
