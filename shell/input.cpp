// The shell's input: the stack of sources it reads characters from, their
// readers, escapes, and the lexer that turns characters into tokens.

#include "shell/msh.h"
#include "shell/subst_scan.h"

#include "common/libvk.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace msh {

input_source source_stack[SOURCE_DEPTH];
int line_number = 1;
static source_arg source_slots[SOURCE_DEPTH];
// Each entry reads through a buffer of its own, so no entry ever has to
// reposition a descriptor that another one shares.
static file_buffer source_buffers[SOURCE_DEPTH];
static uint32_t next_buf_id;
int last_source_kind;
bool input_ended;

char *editor_prompt = const_cast<char *>("");
char line_buffer[LINE_BUFFER];

// Zero means no token is held. The end-of-input token is also 0, so putting it back stores nothing
// and the lexer meets the end again.
int peek_token;
int at_start;
int in_compound;
int pending_fd = -1;
char *token_text;

input_source *top_source()
{
	if (level.source_top < 0)
		return nullptr;
	return &source_stack[level.source_top];
}

static void finish_source(input_source *s)
{
	source_arg *a = s->arg;
	if (!a)
		return;
	if (s->owns_fd && a->fd > 2) {
		close(a->fd);
		a->fd = -1;
	}
	if (a->child > 0)
		reap_backquote(a);
	s->arg = nullptr;
}

void drop_sources_above(int top)
{
	while (level.source_top > top && level.source_top >= 0) {
		finish_source(&source_stack[level.source_top]);
		level.source_top--;
	}
}

// Returns false with the stack unchanged when it is full. A buf_id of uint32_t(-1) marks a fresh
// argument, which is copied, so callers may pass a local; any other argument is used in place and
// its descriptor is not owned.
bool push_source(source_arg *arg, reader_fn reader, int kind)
{
	if (level.source_top >= SOURCE_DEPTH - 1) {
		expand_failed = 1;
		shell_error("Shell input nested too deeply");
		return false;
	}
	int i = level.source_top + 1;
	bool owns = false;
	if (arg->buf_id == uint32_t(-1)) {
		source_slots[i] = *arg;
		arg = &source_slots[i];
		arg->buffer = &source_buffers[i];
		arg->buffer->cur = arg->buffer->end = arg->buffer->data;
		if (arg->fd >= 0) {
			owns = true;
			arg->terminal = isatty(arg->fd);
			if (!arg->terminal) {
				arg->buf_id = next_buf_id++;
				if (next_buf_id == uint32_t(-1))
					next_buf_id = 0;
				arg->buffer->id = arg->buf_id;
			}
		}
	}
	level.source_top = i;
	input_source *s = &source_stack[i];
	s->reader = reader;
	s->arg = arg;
	s->pushed_char = 0;
	// This start value is neither 0, which would mean the source has ended, nor a newline, so
	// raw_char still supplies one newline for an empty file.
	s->last_char = ~'\n';
	s->newline_run = 0;
	s->held_char = 0;
	s->kind = kind;
	s->owns_fd = owns;
	return true;
}

void push_file(int fd)
{
	source_arg a{};
	a.fd = fd;
	a.buf_id = uint32_t(-1);
	push_source(&a, file_reader, SOURCE_FILE);
}

bool push_text(const char *text, reader_fn reader, int kind)
{
	source_arg a{};
	a.word = reinterpret_cast<const unsigned char *>(text);
	a.fd = -1;
	a.buf_id = uint32_t(-1);
	return push_source(&a, reader, kind);
}

// Moves a descriptor to 10 or above, for example 3 to 10 if that is free. The old one is closed
// even on failure, so the caller has nothing left to close.
int lift_fd(int fd)
{
	if (fd >= 10) {
		fcntl(fd, F_SETFD, FD_CLOEXEC);
		return fd;
	}
	int n = fcntl(fd, F_DUPFD_CLOEXEC, 10);
	close(fd);
	if (n < 0) {
		shell_error("too many files open in shell");
		return -1;
	}
	return n;
}

int open_script(const char *name)
{
	int fd;
	if (strcmp(name, "-") == 0) {
		fd = 0;
	} else {
		fd = open(name, O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			shell_print(name);
			shell_error(": cannot open");
			return 1;
		}
		fd = lift_fd(fd);
		if (fd < 0)
			return 1;
	}
	push_file(fd);
	return 0;
}

// ---- readers ----------------------------------------------------------

// The next byte of a buffered file; 0 at its end.  A NUL byte in the
// file is dropped: 0 means the end of input everywhere.
static int fill_and_take(source_arg *a)
{
	file_buffer *b = a->buffer;
	for (;;) {
		if (b->cur >= b->end) {
			ssize_t n = safe_read_terminal(a->fd, b->data, sizeof b->data, false);
			if (n <= 0) {
				if (a->fd > 2)
					close(a->fd);
				a->fd = -1;
				return 0;
			}
			b->cur = b->data;
			b->end = b->data + n;
		}
		a->file_pos++;
		int c = *b->cur++;
		if (c)
			return c;
	}
}

int file_reader(source_arg *a)
{
	if (a->fd < 0)
		return 0;
	if (a->buf_id != uint32_t(-1))
		return fill_and_take(a) & CHAR_MASK;
	if (a->terminal && is_interactive) {
		static char line[EDIT_BUFFER];
		static char *pos = line;
		while (*pos == 0) {
			int n = cmdedit_read_input(editor_prompt, line);
			pos = line;
			if (n <= 0)
				line[0] = 0;
			if (line[0])
				break;
		}
		return static_cast<unsigned char>(*pos++);
	}
	unsigned char c;
	do {
		ssize_t n = safe_read(a->fd, &c, 1);
		if (n <= 0) {
			if (a->fd > 2)
				close(a->fd);
			a->fd = -1;
			return 0;
		}
		a->file_pos++;
	} while (c == 0);
	return c & CHAR_MASK;
}

// Closes the input at a newline read outside a compound command, so the next call returns 0 and
// reading stops there.
int line_reader(source_arg *a)
{
	int c = file_reader(a);
	if (c == '\n' && !in_compound) {
		if (a->fd > 2)
			close(a->fd);
		a->fd = -1;
	}
	return c;
}

int string_nl_reader(source_arg *a)
{
	if (!a->word)
		return 0;
	if (*a->word)
		return *a->word++;
	a->word = nullptr;
	return '\n';
}

int string_reader(source_arg *a)
{
	if (!a->word || !*a->word)
		return 0;
	return *a->word++;
}

int marked_reader(source_arg *a)
{
	if (!a->word || !*a->word)
		return 0;
	int c = *a->word++;
	if (c == QUOTE_MARK && *a->word)
		return *a->word++ | QUOTED_FLAG;
	return c;
}

int quoted_string_reader(source_arg *a)
{
	if (!a->word || !*a->word)
		return 0;
	return *a->word++ | QUOTED_FLAG;
}

// Joins the strings with spaces: {"a", "b"} yields a, space, b, newline, then 0. An empty list
// yields 0 at once.
int word_list_reader(source_arg *a)
{
	if (!a->strings || !*a->strings)
		return 0;
	if (!a->word)
		a->word = reinterpret_cast<const unsigned char *>(*a->strings);
	if (*a->word)
		return *a->word++ & CHAR_MASK;
	a->strings++;
	a->word = nullptr;
	if (*a->strings)
		return ' ';
	a->strings = nullptr;
	return '\n';
}

int here_reader(source_arg *a)
{
	if (a->fd < 0)
		return 0;
	// The body was stored with its quote marks.
	file_buffer *b = a->buffer;
	bool marked = false;
	for (;;) {
		if (b->cur >= b->end) {
			ssize_t n = read(a->fd, b->data, sizeof b->data);
			if (n <= 0) {
				close(a->fd);
				a->fd = -1;
				return 0;
			}
			b->cur = b->data;
			b->end = b->data + n;
		}
		int c = *b->cur++;
		if (!c)
			continue;
		if (marked)
			return c | QUOTED_FLAG;
		if (c != QUOTE_MARK)
			return c;
		marked = true;
	}
}

void reap_backquote(source_arg *a)
{
	// The read end is closed before the wait, because a child blocked on a full pipe would
	// otherwise never exit and the shell would hang.
	if (a->fd >= 0) {
		close(a->fd);
		a->fd = -1;
	}
	int st;
	while (waitpid(a->child, &st, 0) < 0 && errno == EINTR) {
	}
	a->child = 0;
}

// Drops the newlines that end a command's output but keeps inner ones. For "a\n\nb\n" the run of
// two is counted, b is held with one newline still owed, and the last newline vanishes because
// only the end follows it.
int quoted_backquote_reader(source_arg *a)
{
	if (a->held_char) {
		if (a->newline_run > 0) {
			a->newline_run--;
			return '\n' | QUOTED_FLAG;
		}
		int c = a->held_char;
		a->held_char = 0;
		return c;
	}
	int c = a->fd >= 0 ? fill_and_take(a) : 0;
	if (c == 0 && a->child > 0)
		reap_backquote(a);
	if (c != '\n')
		return c ? (c & CHAR_MASK) | QUOTED_FLAG : 0;
	// A run of newlines counts only when more output follows it.
	int run = 1;
	for (;;) {
		c = a->fd >= 0 ? fill_and_take(a) : 0;
		if (c != '\n')
			break;
		run++;
	}
	if (c == 0) {
		if (a->child > 0)
			reap_backquote(a);
		return 0;
	}
	a->held_char = (c & CHAR_MASK) | QUOTED_FLAG;
	a->newline_run = run - 1;
	return '\n' | QUOTED_FLAG;
}

int backquote_reader(source_arg *a)
{
	int c = quoted_backquote_reader(a);
	if (c == 0)
		return 0;
	if ((c & CHAR_MASK) == '\n')
		return ' ';
	return c & CHAR_MASK;
}

// ---- reading characters -------------------------------------------------

int raw_char()
{
	while (level.source_top >= level.source_floor && level.source_top >= 0) {
		input_source *s = &source_stack[level.source_top];
		if (s->pushed_char) {
			int c = s->pushed_char;
			s->pushed_char = 0;
			last_source_kind = s->kind;
			return c;
		}
		if (s->last_char != 0) {
			// The common case first: a byte already in a file's buffer.
			int c;
			file_buffer *b = s->arg->buffer;
			if (s->reader == file_reader && s->arg->buf_id != uint32_t(-1) && s->arg->fd >= 0 &&
			    b->cur < b->end && *b->cur) {
				s->arg->file_pos++;
				c = *b->cur++;
			} else {
				c = s->reader(s->arg);
			}
			if (c == -1)
				continue;
			if (c != 0) {
				if (level.source_top == 0 && opt('v')) {
					char ch = char(c & CHAR_MASK);
					shell_print_n(&ch, 1);
				}
				s->last_char = c;
				last_source_kind = s->kind;
				return c;
			}
			if (s->kind == SOURCE_FILE && s->last_char != '\n') {
				s->last_char = 0;
				if (level.source_top == 0 && opt('v'))
					shell_print("\n");
				last_source_kind = s->kind;
				return '\n';
			}
			s->last_char = 0;
		}
		if (s->kind == SOURCE_FILE) {
			if (in_compound)
				return 0;
			if (is_interactive && level.source_top == 1)
				editor_prompt = const_cast<char *>(var_value("PS1"));
		}
		if (level.source_top == 0) {
			// The last input ends what is being read; the command loop
			// ends the shell once that has been parsed and run, so a quote
			// or compound command left open is still reported.
			input_ended = true;
			return 0;
		}
		finish_source(s);
		level.source_top--;
	}
	if (level.source_top >= 0)
		return 0;
	shell_exit();
}

int input_char(int ec)
{
	for (;;) {
		if (level.text_cursor > line_limit) {
			// The rest of a command's output is not read to its end (it may
			// have none): the source goes, its child is closed and reaped.
			while (level.source_top >= level.source_floor && level.source_top >= 0 &&
			       source_stack[level.source_top].kind == SOURCE_BACKQUOTE) {
				finish_source(&source_stack[level.source_top]);
				level.source_top--;
			}
			int c;
			do
				c = raw_char();
			while (c != 0 && c != '\n');
			line_number += c && parse_active;
			expand_failed = 1;
			shell_error("input line too long");
			return c;
		}
		int c = raw_char();
		if (c != '\\' || ec == '\'' || ec == '`' || last_source_kind == SOURCE_BACKQUOTE ||
		    last_source_kind == SOURCE_VALUE)
			return c;
		int d = raw_char();
		if (d == '\n') {
			line_number += parse_active;
			if (ec == '"')
				return '\n' | QUOTED_FLAG;
			continue;
		}
		if (d == 0)
			return '\\';
		// Inside double quotes and in a here-document's body a backslash
		// escapes only what is special there; before anything else it is
		// itself.
		if ((ec == '"' || ec == '<') && d != '$' && d != '`' && d != '\\' &&
		    (d != '"' || ec == '<')) {
			push_back_char(d | QUOTED_FLAG);
			return '\\' | QUOTED_FLAG;
		}
		return d | QUOTED_FLAG;
	}
}

// There is one slot per source, so only one character can wait; pushing 0 is the same as pushing
// nothing.
void push_back_char(int c)
{
	if (level.source_top >= level.source_floor && level.source_top >= 0)
		source_stack[level.source_top].pushed_char = c;
}

// ---- lexer --------------------------------------------------------------

struct reserved_word {
	char text[6];
	int token;
};
static const reserved_word reserved_words[] = {
	{"for", TOK_FOR},     {"case", TOK_CASE}, {"esac", TOK_ESAC}, {"while", TOK_WHILE},
	{"do", TOK_DO},       {"done", TOK_DONE}, {"if", TOK_IF},     {"in", TOK_IN},
	{"then", TOK_THEN},   {"else", TOK_ELSE}, {"elif", TOK_ELIF}, {"until", TOK_UNTIL},
	{"fi", TOK_FI},       {";;", TOK_DSEMI},  {"||", TOK_OR_IF},  {"&&", TOK_AND_IF},
	{"{", '{'},           {"}", '}'},         {".", TOK_DOT},     {"", 0},
};

[[gnu::noinline]] int reserved_token(const char *s)
{
	if (!s[0] || (s[1] && s[2] && s[3] && s[4] && s[5]))
		return 0;
	for (const reserved_word *r = reserved_words; r->text[0]; r++)
		if (r->text[0] == s[0] && strcmp(r->text, s) == 0)
			return r->token;
	return 0;
}

static inline void store_text(int c)
{
	if (level.text_cursor < line_buffer + LINE_BUFFER - 2)
		level.text_cursor = put_char(level.text_cursor, c);
}

static void set_ps2()
{
	if (is_interactive && level.source_top <= 0)
		editor_prompt = const_cast<char *>(var_value("PS2"));
}

// A newline read inside a word's quotes or substitution: one more line.
static void quoted_newline()
{
	line_number++;
	set_ps2();
}

static void collect_subst(char closer);

// The character after a '$': "(" or "{" opens a substitution, read to its
// end; anything else is read again.
static void collect_after_dollar(int d)
{
	if (d == '(' || d == '{') {
		store_text(d);
		collect_subst(d == '(' ? ')' : '}');
	} else {
		push_back_char(d);
	}
}

static void collect_quoted(int closer, bool in_double_quotes = false)
{
	for (;;) {
		int c = input_char(closer);
		if (c == 0) {
			shell_print("no closing ");
			char t[2] = {char(closer), 0};
			syntax_error(t);
		}
		if (c == '\n')
			quoted_newline();
		store_text(c);
		if (c == closer)
			return;
		// A backquote escaped inside backquotes is a nested one; inside
		// double quotes, \" there stands for the quote.
		if (closer == '`' && c == '\\') {
			c = input_char(closer);
			if (c == '"' && in_double_quotes)
				level.text_cursor[-1] = '"';
			else if (c)
				store_text(c);
		}
		// A $( ), ${ } or backquote inside double quotes is read as text of
		// its own: its quotes do not end these.
		// Raw: a backslash goes back to be read as one.
		if (closer == '"' && c == '$')
			collect_after_dollar(raw_char());
		if (closer == '"' && c == '`')
			collect_quoted('`', true);
	}
}

// After "$(" or "${": the text up to the ")", "))" or "}" that closes it,
// raw (expansion reads it again).
static void collect_subst(char closer)
{
	subst_scan scan(closer);
	bool arith = false;
	for (bool first = true;; first = false) {
		int c = input_char('\'');
		if (c == 0) {
			shell_print("no closing ");
			syntax_error(closer == '}' ? "}" : arith ? "))" : ")");
		}
		if (first)
			arith = c == '(';
		if (c == '\n')
			quoted_newline();
		bool closes = scan.feed(c & CHAR_MASK);
		// Comments are left out, so the text fits the buffer better.
		if (scan.keep())
			store_text(c);
		if (closes) {
			if (scan.failed())
				syntax_error("syntax error");
			return;
		}
	}
}

static bool is_word_stopper(int c)
{
	switch (c) {
	case '`': case '$': case ' ': case '\'': case '"': case '\t': case ';': case '&':
	case '<': case '>': case '(': case ')': case '|': case '^': case '\n':
		return true;
	default:
		return false;
	}
}

int lex_token(int cf)
{
	if (peek_token) {
		int t = peek_token;
		peek_token = 0;
		if (t == '\n')
			at_start = 1;
		return t;
	}
	int atstart = at_start;
	at_start = 0;
	level.text_cursor = line_buffer;
	line_buffer[LINE_BUFFER - 1] = 0;
	int c;
	for (;;) {
	skip_blanks:
		do
			c = input_char(0);
		while (c == ' ' || c == '\t');
		switch (c) {
		case 0:
			return 0;
		case '#':
			do
				c = input_char(0);
			while (c != '\n' && c != 0);
			push_back_char(c);
			goto skip_blanks;
		case '$':
			store_text(c);
			collect_after_dollar(input_char(0));
			goto word;
		case '`':
		case '\'':
		case '"':
			store_text(c);
			collect_quoted(c);
			goto word;
		case '|':
		case '&':
		case ';': {
			at_start = 1;
			int d = input_char(0);
			if (d == c) {
				if (c == ';')
					return TOK_DSEMI;
				return c == '|' ? TOK_OR_IF : TOK_AND_IF;
			}
			push_back_char(d);
			return c;
		}
		case '^':
			at_start = 1;
			return '|';
		case '<':
		case '>': {
			int flags;
			int d = input_char(0);
			if (d == '<' || d == '>') {
				if (d != c)
					syntax_error("syntax error");
				flags = c == '>' ? REDIR_WRITE | REDIR_APPEND : REDIR_HERE;
				d = input_char(0);
				if (d == '-' && flags == REDIR_HERE) {
					flags |= REDIR_HERE_TABS;
					d = input_char(0);
				}
			} else {
				flags = c == '>' ? REDIR_WRITE : REDIR_READ;
				// ">|" writes whatever set -C says; there is no set -C.
				if (c == '>' && d == '|')
					d = input_char(0);
			}
			if (d == '&' && !(flags & REDIR_HERE))
				flags |= REDIR_DUP;
			else
				push_back_char(d);
			return c | (flags << 8);
		}
		case '\n':
			line_number++;
			collect_heres();
			at_start = 1;
			if (in_compound || (cf & CF_CONTINUE)) {
				set_ps2();
				if (cf & CF_CONTINUE) {
					// The next word starts a command: it may be a reserved
					// word, and the one after it is not.
					atstart = 1;
					at_start = 0;
					goto skip_blanks;
				}
			}
			return '\n';
		case '(':
		case ')':
			at_start = 1;
			return c;
		default:
			if (c >= '0' && c <= '9') {
				int d = input_char(0);
				if (d == '<' || d == '>') {
					pending_fd = c - '0';
					push_back_char(d);
					goto skip_blanks;
				}
				store_text(c);
				push_back_char(d);
				goto word;
			}
			push_back_char(c);
			goto word;
		}
	word:
		for (;;) {
			c = input_char(0);
			if (c == 0 || is_word_stopper(c))
				break;
			if (level.text_cursor < line_limit) {
				store_text(c);
			} else {
				shell_error("word too long");
			}
		}
		push_back_char(c);
		if (c == '"' || c == '\'' || c == '`' || c == '$') {
			// The quoted part continues the same word.
			int d = input_char(0);
			store_text(d);
			if (d == '$')
				collect_after_dollar(input_char(0));
			else
				collect_quoted(d);
			goto word;
		}
		break;
	}
	*level.text_cursor = 0;
	if (atstart) {
		int t = reserved_token(line_buffer);
		if (t) {
			at_start = 1;
			return t;
		}
	}
	token_text = copy_to_area(line_buffer, current_area);
	return TOK_WORD;
}

void expect_token(int token, int cf)
{
	int t = lex_token(cf);
	if (token_char(t) != token)
		syntax_error("syntax error");
	peek_token = 0;
}

void skip_rest_of_line()
{
	in_compound = 0;
	peek_token = 0;
	input_source *s = top_source();
	bool at_line_end = s && !s->pushed_char && s->last_char == '\n';
	while (!at_line_end && s && level.source_top >= level.source_floor &&
	       (s->pushed_char || s->last_char)) {
		int c = raw_char();
		if (c == '\n')
			line_number++;
		if (c == '\n' || c == 0)
			break;
	}
}

void syntax_error(const char *text)
{
	parse_errors++;
	if (is_interactive && level.source_top <= 0)
		skip_rest_of_line();
	shell_error(text);
	raise_failure();
}

} // namespace msh
