// The shell's internal interface, shared by its files: storage and levels
// (arena.cpp), input and lexer (input.cpp), parser and here-documents
// (parse.cpp), variables and expansion (expand.cpp), execution (exec.cpp),
// built-ins (builtins.cpp), the line editor (cmdedit.cpp) and start-up
// (msh.cpp).
#pragma once

#include <sys/types.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace msh {

// ---- characters -------------------------------------------------------

// Every byte stands for itself.  A quoted character is marked in two
// ways: as a character value (the readers, the lexer and substitution
// work on ints) by QUOTED_FLAG above its byte, and in stored text by a
// QUOTE_MARK byte in front of it.  A QUOTE_MARK byte of the input is
// stored marked too, so stored text always reads back the same; no control
// character means anything to the shell, so that costs nothing.
inline constexpr int QUOTED_FLAG = 0x100;
inline constexpr int CHAR_MASK = 0xff;
inline constexpr char QUOTE_MARK = '\x01';

// Stores character c at p (two bytes when it needs the mark); returns the
// byte after it.
inline char *put_char(char *p, int c)
{
	if ((c & QUOTED_FLAG) || char(c) == QUOTE_MARK)
		*p++ = QUOTE_MARK;
	*p++ = char(c);
	return p;
}

// ---- storage ----------------------------------------------------------

inline constexpr size_t ARENA_BYTES = 90000;
inline constexpr uint32_t AREA_FREE = 0x7fff;

extern int current_area;

void arena_init();
void *getcell(size_t n);
// A cell of area 0, from the part of the arena kept for those.
void *getcell_permanent(size_t n);
void release_cell(void *p);
void release_area(int a);
void retag_cell(void *p, int a);
int cell_area(const void *p);
void merge_free_cells();
// release_area(1) and merge_free_cells() in one walk.
void release_line();
void *alloc_space(size_t n);
void *alloc_tree(size_t n);
// Set while a line (or a file for '.') is parsed: running out of space
// then drops the rest of the line.
extern int parse_active;
// Reports that the arena is full, sets a failing status, ends a
// non-interactive shell and otherwise returns to the recovery point.
[[noreturn]] void space_exhausted();
char *copy_to_area(const char *s, int a);
// Free units of the arena (for tests and the fuzzer).
size_t arena_free_units();

struct word_array {
	uint16_t capacity;
	uint16_t count;
	char *words[1];
};
word_array *append_word(char *w, word_array *blk);
char **finish_words(word_array *blk);

// ---- levels, recovery and diagnostics ---------------------------------

struct level_record {
	char *text_cursor;
	int source_floor;
	int source_top;
	jmp_buf *error_return;
	int fd_base;
	level_record *previous;
};
extern level_record level;
extern jmp_buf *recovery_point;

void env_push(jmp_buf *point);
void env_pop();
// Pops levels until the one whose error return is point, then that one.
void unwind_to(jmp_buf *point);
void pop_all_levels();
[[noreturn]] void raise_failure();

void shell_print(const char *s);
void shell_print_n(const char *s, size_t n);
const char *format_number(unsigned n);
void shell_print_number(unsigned n);
void shell_warning(const char *s);
void shell_error(const char *s);
[[noreturn]] void shell_exit();

// ---- options and shell flags ------------------------------------------

extern int option_flags[26];
inline int &opt(char c) { return option_flags[c - 'a']; }
extern int is_interactive;
extern volatile int interrupted;
extern int exit_on_interrupt;
extern int in_exec_builtin;
extern int exit_status;
extern bool is_child;
// Set in a background job: its programs keep SIGINT and SIGQUIT ignored.
extern bool in_background;

// ---- input sources ----------------------------------------------------

struct file_buffer {
	uint32_t id;
	unsigned char data[512];
	unsigned char *cur;
	unsigned char *end;
};

struct source_arg {
	const unsigned char *word;
	char **strings;
	int fd;
	uint32_t buf_id;
	uint32_t file_pos;
	file_buffer *buffer;
	pid_t child;        // command-substitution child to reap at the end
	int newline_run;    // newlines held back by the substitution readers
	int held_char;
	bool terminal;
};

using reader_fn = int (*)(source_arg *);

inline constexpr int SOURCE_FILE = 3;
inline constexpr int SOURCE_BACKQUOTE = 2;
inline constexpr int SOURCE_VALUE = 1;
inline constexpr int SOURCE_OTHER = 0;
inline constexpr int SOURCE_DEPTH = 8;

struct input_source {
	reader_fn reader;
	source_arg *arg;
	int pushed_char;
	int last_char;
	int newline_run;
	int held_char;
	int kind;
	bool owns_fd;       // closes arg->fd when dropped
};
extern input_source source_stack[SOURCE_DEPTH];
extern int last_source_kind;
// Set once the first input-stack entry is used up.
extern bool input_ended;

bool push_source(source_arg *arg, reader_fn reader, int kind);
// Reads text (not copied: it must outlive the source) through reader.
bool push_text(const char *text, reader_fn reader, int kind);
void push_file(int fd);
int lift_fd(int fd);
int open_script(const char *name);
int raw_char();
// ec: the quote being read (0, '"', '\'' or '`'), or '<' for the body of a
// here-document that is substituted.
int input_char(int ec);
void push_back_char(int c);
// Reads the top source up to the end of the current line.
void skip_rest_of_line();
// Drops the sources above index top, closing what they own.
void drop_sources_above(int top);
input_source *top_source();

int file_reader(source_arg *a);
int line_reader(source_arg *a);
int string_nl_reader(source_arg *a);
int string_reader(source_arg *a);
// Stored text with its quote marks, as character values.
int marked_reader(source_arg *a);
int quoted_string_reader(source_arg *a);
int word_list_reader(source_arg *a);
int here_reader(source_arg *a);
int quoted_backquote_reader(source_arg *a);
int backquote_reader(source_arg *a);

extern char *editor_prompt;

// The line the lexer is on in the input being parsed (counted where it
// takes a newline in), and
// that of the command being run ($LINENO).
extern int line_number;
extern int lineno_now;

// ---- token buffer and lexer -------------------------------------------

inline constexpr size_t LINE_BUFFER = 2100;
extern char line_buffer[LINE_BUFFER];
inline char *const line_limit = line_buffer + 2095;

enum : int {
	TOK_WORD = 0x10000,
	TOK_AND_IF,
	TOK_OR_IF,
	TOK_DSEMI,
	TOK_IF,
	TOK_THEN,
	TOK_ELSE,
	TOK_ELIF,
	TOK_FI,
	TOK_CASE,
	TOK_ESAC,
	TOK_FOR,
	TOK_WHILE,
	TOK_UNTIL,
	TOK_DO,
	TOK_DONE,
	TOK_IN,
	TOK_DOT,
};
// '<' and '>' tokens carry the redirection flags above their low byte.
inline int token_char(int t) { return t < 0x10000 ? (t & 0xff) : t; }
inline int token_flags(int t) { return t < 0x10000 ? (t >> 8) : 0; }

extern int peek_token;
extern int at_start;
extern int in_compound;
extern int pending_fd;
extern char *token_text;

int lex_token(int cf);
void expect_token(int token, int cf);
[[noreturn]] void syntax_error(const char *text);
inline constexpr int CF_CONTINUE = 1;

// ---- tree -------------------------------------------------------------

enum node_kind : int {
	PLACEHOLDER,
	TCOM,
	TPAREN,
	TPIPE,
	TLIST,
	TOR,
	TAND,
	TFOR,
	TDO,
	TCASE,
	TIF,
	TWHILE,
	TUNTIL,
	TELIF,
	TPAT,
	TBRACE,
	TASYNC,
	TDOT,
	TFUNC, // name() body: name, left = body
};
extern const char *const node_kind_names[];

inline constexpr int REDIR_READ = 0x01;
inline constexpr int REDIR_HERE = 0x02;
inline constexpr int REDIR_WRITE = 0x04;
inline constexpr int REDIR_APPEND = 0x08;
inline constexpr int REDIR_HERE_EXPAND = 0x10;
inline constexpr int REDIR_DUP = 0x20;
inline constexpr int REDIR_CLOSE = 0x40;
inline constexpr int REDIR_HERE_TABS = 0x80; // <<-: leading tabs go

struct redir {
	int16_t unit;
	uint16_t flags;
	char *name;
	int here_fd;        // the collected body (kept open, unlinked), or -1
};

struct tree_node {
	int16_t kind;
	uint16_t line; // of the input it was read from (at most 65535)
	char **words;
	redir **redirs;
	tree_node *left;
	tree_node *right;
	char *name;
};

struct here_doc {
	char *delimiter;
	int expand;
	redir *rd;
	int fd;
	here_doc *next;
};

extern here_doc *pending_heres;
extern here_doc *active_heres;
extern word_array *command_words;
extern word_array *redir_list;
extern int parse_errors;
extern tree_node *parse_tree;
extern int parsing_line;
extern int parse_depth;

int parse_line();
tree_node *parse_list();
tree_node *new_node();
tree_node *make_node(int kind, tree_node *left, tree_node *right, char **words);
tree_node *join_lists(tree_node *a, tree_node *b);
void collect_heres();
void parser_reset();
// A file with a private name for here-document text: open, unlinked,
// close-on-exec, at 10 or above; -1 on failure.
int make_temp_file();

// ---- variables and expansion ------------------------------------------

inline constexpr int VAR_READONLY = 0x01;
inline constexpr int VAR_EXPORT = 0x02;
inline constexpr int VAR_OWNED = 0x04;

struct var_record {
	char *value;
	char *text;
	var_record *next;
	var_record *hash_next; // the next record whose name has the same hash
	uint8_t flags;
};
extern var_record *var_list;
extern char no_value[];
extern char **arg_vector;
extern int arg_count;
extern int expand_failed;

inline constexpr int EXP_SPLIT = 0x02;
inline constexpr int EXP_GLOB = 0x04;
inline constexpr int EXP_ASSIGN = 0x08;
inline constexpr int EXP_UNQUOTE = 0x10;

// Empties the variable list (a fresh arena holds no variables).
void forget_variables();
var_record *lookup_var(const char *name);
void set_var(var_record *v, const char *value);
int assign_word(char *word, int copy);
int is_assignment(const char *word);
void mark_export(var_record *v);
void mark_readonly(var_record *v);
char **make_environment(int all, char **extra);
char **eval_words(char **words, int flags);
char *eval_string(char *word, int flags);
int expand_word(char *word, word_array **array, int flags);
int subst_char(int ec, int quoted);
int pattern_match(const char *s, const char *p);
char *strip_quotes(char *s);
void set_special(const char *name, const char *value);
// Makes LINENO the shell's own: its value follows the command being run.
void start_line_numbers();
void set_options_var();
void store_status(int s);
inline int stored(int s)
{
	store_status(s);
	return s;
}
const char *var_value(const char *name);
// The value of a variable that exists, else ""; never creates one (safe in
// a child that shares the shell's memory).
const char *value_if_set(const char *name);
// Reaps a finished command-substitution child after its output ended.
void reap_backquote(source_arg *a);

// ---- execution --------------------------------------------------------

inline constexpr int EXEC_IN_PLACE = 0x1;

struct pipe_ends {
	int fd[2];
};

struct loop_point {
	jmp_buf point;
	loop_point *next;
	// What a jump back to the loop restores.
	level_record *level_prev;
	jmp_buf *recovery;
	int source_top;
};
extern loop_point *loop_points;
extern int loop_jump_breaks;

extern char *trap_text[129];
extern unsigned char trap_owned[129];
extern volatile int trap_pending;
extern char *self_path;

int run_node(tree_node *t, pipe_ends *pin, pipe_ends *pout, int act);
const char *exec_program(const char *name, char **argv, char **envp);
// 'dir/name' (or name alone for an empty dir) into buf; false if too long.
bool path_candidate(char *buf, size_t size, const char *dir, size_t dlen, const char *name,
                    size_t nlen);
int reap_children(pid_t pid, int can_interrupt);
int run_source(source_arg *arg, reader_fn reader);
// Forks a child that runs text as a shell of its own would, with its
// standard output on the pipe's write end; the child's id, -1 on failure.
pid_t start_substitution(const char *text, const int pipe_fds[2]);
void fire_trap(int n);
void catch_signal(int n, void (*handler)(int));
void trap_handler(int sig);
// SIGPIPE's handler while no trap is set for it: the shell ends by the
// signal as without one, unless an applet runs inside the shell.
void catch_pipe_signal();
extern bool pipe_handler_active;
void interrupt_handler(int sig);
[[noreturn]] void command_loop();
void release_here_files(int a);
void drop_pending_heres();
void close_shell_fds();
int open_here(int fd, int expand);
// Acts on signals that arrived: interrupts and traps.
void run_pending_traps();

// ---- built-ins --------------------------------------------------------

using builtin_fn = int (*)(char **argv, tree_node *node);
struct builtin_row {
	char name[9];
	builtin_fn fn;
};
extern const builtin_row builtins[];
const builtin_row *find_builtin(const char *name);
int get_number(const char *s);
extern builtin_fn exec_builtin_fn;

// ---- editor -----------------------------------------------------------

inline constexpr size_t EDIT_BUFFER = 4096;
int cmdedit_read_input(const char *prompt, char *buffer);

} // namespace msh

namespace msh {
int loop_jump(int n, int breaks);
int exec_in_place(char **argv);
}

// ---- functions ----------------------------------------------------------

namespace msh {

struct shell_function;
shell_function *find_function(const char *name);
// Runs a TFUNC node: the body is copied to permanent cells.
int define_function(tree_node *t);
int call_function(shell_function *fn, char **argv);
// Runs body(arg) where return ends it (a function's body, a "." file).
int run_returnable(int (*body)(void *), void *arg);
bool in_function();
// A child forgets the calls it runs inside: return then ends it.
void leave_calls();
int do_return(char **argv, tree_node *node);
void forget_functions();
// Every definition goes, with the descriptors of its here-documents.
void drop_all_functions();
int do_command(char **argv, tree_node *node);
// The reserved word's token for s, or 0.
int reserved_token(const char *s);

// The positional parameters, swapped for a call's and back.
struct positional_state {
	char **vector;
	int count;
	bool owned;
};
positional_state swap_positional(char **vector, int count);
void restore_positional(positional_state s);

} // namespace msh
