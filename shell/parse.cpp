// The shell's parser: recursive descent over the lexer's tokens into tree
// nodes, and the here-documents whose bodies follow the line that names
// them.

#include "shell/msh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace msh {

// Turns the token stream into a tree, one function per level of the grammar: lists call and-or
// chains, those call pipelines, and those call commands, which come back to lists for compound
// bodies. A function that reads a token it cannot use puts it in peek_token for its caller, so one
// token of look-ahead is enough. Words and redirections gather in two shared arrays that nested
// commands save and restore. Here-documents are only queued during parsing; collect_heres reads
// their bodies afterwards into unlinked files. The names below stand in the order of node_kind.
const char *const node_kind_names[] = {
	"PLACEHOLDER", "TCOM", "TPAREN", "TPIPE", "TLIST", "TOR",   "TAND",  "TFOR",  "TDO",
	"TCASE",       "TIF",  "TWHILE", "TUNTIL", "TELIF", "TPAT", "TBRACE", "TASYNC", "TDOT",
	"TFUNC",
};

// Documents named so far whose bodies have not been read, in the order they were named.
here_doc *pending_heres;
// Documents whose bodies are being read or have been; their descriptors are found through this
// list.
here_doc *active_heres;
// The words of the innermost command being parsed. Whoever starts a nested list saves this pointer
// and puts it back.
word_array *command_words;
word_array *redir_list;
int parse_errors;
tree_node *parse_tree;
int parsing_line;
// Counts the parse_command calls in progress. An error leaves without counting down, so parse_line
// starts again from 0.
int parse_depth;

// Nesting deeper than this is refused as a syntax error long before the
// stack could overflow.
static constexpr int MAX_PARSE_DEPTH = 100;

static tree_node *parse_and_or();
static tree_node *parse_pipeline(int cf);
static tree_node *parse_command(int cf);
static int parse_redirection(int cf);
static tree_node *parse_loop_body(int only_done);
static tree_node *parse_if_branches();
static tree_node *parse_group(int kind, int closer);
static bool is_function_name(const char *w);
static tree_node *parse_function(char *name);
static void note_here_doc(char *word, redir *rd);

tree_node *new_node()
{
	auto *t = static_cast<tree_node *>(alloc_tree(sizeof(tree_node)));
	*t = tree_node{};
	t->line = uint16_t(line_number < 65535 ? line_number : 65535);
	return t;
}

// A node of the kind over left, with nothing else yet: out of line, as
// the parser makes nodes in many places.
[[gnu::noinline]] static tree_node *node_of(int kind, tree_node *left = nullptr)
{
	tree_node *t = new_node();
	t->kind = int16_t(kind);
	t->left = left;
	return t;
}

tree_node *make_node(int kind, tree_node *left, tree_node *right, char **words)
{
	tree_node *t = node_of(kind, left);
	t->right = right;
	t->words = words;
	return t;
}

// Either side may be null and the other then comes back as it is, so a single command gets no
// TLIST. "a; b; c" becomes TLIST(TLIST(a, b), c).
tree_node *join_lists(tree_node *a, tree_node *b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return make_node(TLIST, a, b, nullptr);
}

// Drops the half-built arrays, the look-ahead token and a waiting descriptor number, so that
// nothing of an abandoned line gets into the next. The cells themselves are not released here.
void parser_reset()
{
	command_words = nullptr;
	redir_list = nullptr;
	peek_token = 0;
	parse_depth = 0;
	pending_fd = -1;
}

int parse_line()
{
	parse_active = 1;
	at_start = 1;
	parse_errors = 0;
	peek_token = 0;
	parse_depth = 0;
	// parse_list leaves the token that stopped it in peek_token, and the lex_token call after it
	// fetches that token for the check.
	parse_tree = parse_list();
	int t = lex_token(0);
	// The end of a text that eval or a trap runs ends its last line too.
	if (t != '\n' && !(t == 0 && (input_ended || level.source_top < level.source_floor)))
		syntax_error("syntax error");
	peek_token = 0;
	parse_active = 0;
	return parse_errors;
}

// Null means that no command was there; the token found instead stays in peek_token. A newline
// joins commands only inside a compound, while at the top level it ends the line. "a & b" gives
// TLIST(TASYNC(a), b).
tree_node *parse_list()
{
	tree_node *t = nullptr;
	int tok;
	do {
		tree_node *p = parse_and_or();
		if (!p)
			return t;
		tok = lex_token(0);
		if (tok == '&')
			p = node_of(TASYNC, p);
		t = join_lists(t, p);
	} while (tok == ';' || tok == '&' || (tok == '\n' && in_compound));
	peek_token = tok;
	return t;
}

// && and || have equal rank and group to the left: "a && b || c" is TOR(TAND(a, b), c).
static tree_node *parse_and_or()
{
	tree_node *t = nullptr;
	int tok = 0;
	for (;;) {
		// After && or || the pipeline may be on a later line, and must be there.
		tree_node *p = parse_pipeline(t ? CF_CONTINUE : 0);
		if (!p) {
			if (!t)
				return nullptr;
			syntax_error("syntax error");
		}
		t = t ? make_node(tok == TOK_AND_IF ? TAND : TOR, t, p, nullptr) : p;
		tok = lex_token(0);
		if (tok != TOK_AND_IF && tok != TOK_OR_IF) {
			peek_token = tok;
			return t;
		}
	}
}

static tree_node *parse_pipeline(int cf)
{
	tree_node *t = parse_command(cf);
	if (!t)
		return nullptr;
	for (;;) {
		int tok = lex_token(0);
		if (tok != '|') {
			peek_token = tok;
			return t;
		}
		tree_node *p = parse_command(CF_CONTINUE);
		if (!p)
			syntax_error("syntax error");
		// The left side of a TPIPE is always a TCOM or TPAREN, anything else being wrapped. In "a
		// | b | c" the first pipe is itself a left side, which gives TPIPE(TPAREN(TPIPE(a, b)),
		// c).
		if (t->kind != TPAREN && t->kind != TCOM)
			t = node_of(TPAREN, t);
		t = make_node(TPIPE, t, p, nullptr);
	}
}

static char *expect_word(int cf)
{
	int tok = lex_token(cf);
	if (tok != TOK_WORD)
		syntax_error("syntax error");
	return token_text;
}

// Reads one command with the redirections before, within and after it, or returns null and leaves
// the token in peek_token. The caller's redir_list is set aside first, so that those of a nested
// command do not mix with it; both normal ways out restore it and lower parse_depth.
static tree_node *parse_command(int cf)
{
	if (++parse_depth > MAX_PARSE_DEPTH)
		syntax_error("syntax error");
	word_array *saved_redirs = redir_list;
	redir_list = nullptr;
	if (in_compound)
		cf |= CF_CONTINUE;
	// Once a redirection is read the command has begun, so the newline after ">f" must end it
	// rather than be skipped.
	while (parse_redirection(cf))
		cf = 0;
	tree_node *t = nullptr;
	int tok = lex_token(cf);
	switch (tok) {
	case '(':
		t = parse_group(TPAREN, ')');
		break;
	case '{':
		t = parse_group(TBRACE, '}');
		break;
	case TOK_FOR: {
		t = node_of(TFOR);
		t->name = expect_word(0);
		at_start = 1;
		in_compound++;
		tok = lex_token(0);
		if (tok == TOK_IN) {
			at_start = 0;
			word_array *saved_words = command_words;
			command_words = nullptr;
			// An empty list still gives a list, unlike a missing one.
			command_words = append_word(nullptr, command_words);
			command_words->count = 0;
			while ((tok = lex_token(0)) == TOK_WORD)
				command_words = append_word(token_text, command_words);
			t->words = finish_words(command_words);
			command_words = saved_words;
		}
		// A separator is used up here; any other token goes back, for parse_loop_body to check for
		// "do".
		if (tok != '\n' && tok != ';')
			peek_token = tok;
		t->left = parse_loop_body(0);
		in_compound--;
		break;
	}
	case TOK_WHILE:
	case TOK_UNTIL:
		in_compound++;
		t = node_of(tok == TOK_WHILE ? TWHILE : TUNTIL);
		t->left = parse_list();
		t->right = parse_loop_body(1);
		in_compound--;
		break;
	case TOK_CASE: {
		// Each item is a TPAT with its patterns in words and its commands in left, and the items
		// are joined by TLIST. "case $x in a|b) c;; *) d;; esac" gives TLIST(TPAT(a b: c), TPAT(*:
		// d)).
		t = node_of(TCASE);
		t->name = expect_word(0);
		at_start++;
		in_compound++;
		expect_token(TOK_IN, CF_CONTINUE);
		at_start++;
		tree_node *items = nullptr;
		for (;;) {
			tok = lex_token(CF_CONTINUE);
			if (tok == TOK_ESAC)
				break;
			// A pattern may follow a "(".
			if (tok != '(')
				peek_token = tok;
			word_array *saved_words = command_words;
			command_words = nullptr;
			// Patterns joined by '|'; the first may be on a later line.
			int wcf = CF_CONTINUE;
			do {
				command_words = append_word(expect_word(wcf), command_words);
				wcf = 0;
				tok = lex_token(0);
			} while (tok == '|');
			if (tok != ')')
				syntax_error("syntax error");
			tree_node *item = make_node(TPAT, nullptr, nullptr, finish_words(command_words));
			command_words = saved_words;
			at_start = 1;
			item->left = parse_list();
			items = join_lists(items, item);
			tok = lex_token(CF_CONTINUE);
			// The last item may do without its ";;".
			if (tok == TOK_ESAC)
				break;
			if (tok != TOK_DSEMI)
				syntax_error("syntax error");
			at_start = 1;
		}
		t->left = items;
		in_compound--;
		break;
	}
	case TOK_IF:
		in_compound++;
		t = node_of(TIF);
		t->left = parse_list();
		t->right = parse_if_branches();
		expect_token(TOK_FI, 0);
		in_compound--;
		break;
	case TOK_DOT: {
		t = node_of(TDOT);
		char **w = static_cast<char **>(alloc_tree(2 * sizeof(char *)));
		w[0] = expect_word(0);
		w[1] = nullptr;
		t->words = w;
		break;
	}
	default: {
		peek_token = tok;
		word_array *saved_words = command_words;
		command_words = nullptr;
		bool any = false;
		for (;;) {
			tok = lex_token(0);
			int c = token_char(tok);
			if (c == '<' || c == '>') {
				peek_token = tok;
				parse_redirection(0);
				any = true;
				continue;
			}
			if (tok == TOK_WORD) {
				if (!t)
					t = node_of(TCOM);
				command_words = append_word(token_text, command_words);
				continue;
			}
			// A "(" makes a definition only after exactly one word that is a valid name, with no
			// redirection before or after it.
			if (tok == '(' && t && command_words->count == 1 && !any && !redir_list &&
			    is_function_name(command_words->words[0])) {
				t = parse_function(command_words->words[0]);
				command_words = saved_words;
				goto finish;
			}
			peek_token = tok;
			break;
		}
		// Redirections alone, as in ">f", still make a command, one without words.
		if (!t && (any || redir_list))
			t = node_of(TCOM);
		if (t)
			t->words = finish_words(command_words);
		command_words = saved_words;
		if (!t) {
			// This way out skips the code at finish, so it has to undo the entry steps itself.
			redir_list = saved_redirs;
			parse_depth--;
			return nullptr;
		}
		break;
	}
	}
finish:
	while (parse_redirection(0)) {
	}
	if (redir_list) {
		t->redirs = reinterpret_cast<redir **>(finish_words(redir_list));
		redir_list = nullptr;
		// Only TCOM and TPAREN nodes carry redirections. "{ a; } >f" therefore becomes a TPAREN
		// that holds the redirection, with the TBRACE as its left.
		if (t->kind != TCOM && t->kind != TPAREN) {
			tree_node *w = node_of(TPAREN, t);
			w->redirs = t->redirs;
			t->redirs = nullptr;
			t = w;
		}
	}
	redir_list = saved_redirs;
	parse_depth--;
	return t;
}

// "_a1" passes; "1a", "a-b" and an empty word do not. A quoted name fails as well, since its quote
// mark is no letter.
static bool is_function_name(const char *w)
{
	auto letter = [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
	};
	if (!letter(*w))
		return false;
	for (; *w; w++)
		if (!letter(*w) && !(*w >= '0' && *w <= '9'))
			return false;
	return true;
}

// After "name(": the ")" and the body, a command on this or a later line.
static tree_node *parse_function(char *name)
{
	expect_token(')', 0);
	at_start = 1;
	tree_node *body = parse_command(CF_CONTINUE);
	if (!body)
		syntax_error("syntax error");
	tree_node *t = node_of(TFUNC, body);
	t->name = name;
	return t;
}

// in_compound stays raised until the closer is read, so newlines within the group separate
// commands instead of ending the line.
static tree_node *parse_group(int kind, int closer)
{
	in_compound++;
	tree_node *t = parse_list();
	expect_token(closer, 0);
	in_compound--;
	return node_of(kind, t);
}

// With only_done set, as for while and until, "done" may follow the condition directly and the
// body is null; a for loop must have its "do".
static tree_node *parse_loop_body(int only_done)
{
	int tok = lex_token(CF_CONTINUE);
	if (tok == TOK_DONE && only_done)
		return nullptr;
	if (tok != TOK_DO)
		syntax_error("syntax error");
	tree_node *t = parse_list();
	expect_token(TOK_DONE, 0);
	return t;
}

// The node made here keeps kind 0 and holds the "then" list in left and what follows in right: an
// "else" list, a TELIF or null. "if a; then b; elif c; then d; else e; fi" nests as TIF(a, (b,
// TELIF(c, (d, e)))). The "fi" is put back at every depth, and the TIF case takes it once.
static tree_node *parse_if_branches()
{
	int tok = lex_token(0);
	if (tok != TOK_THEN) {
		peek_token = tok;
		return nullptr;
	}
	tree_node *t = new_node();
	t->left = parse_list();
	if (!t->left)
		syntax_error("syntax error");
	tok = lex_token(0);
	if (tok == TOK_ELSE) {
		t->right = parse_list();
		if (!t->right)
			syntax_error("syntax error");
	} else if (tok == TOK_ELIF) {
		tree_node *e = node_of(TELIF);
		e->left = parse_list();
		e->right = parse_if_branches();
		t->right = e;
	} else {
		peek_token = tok;
	}
	return t;
}

// Returns 1 when it took a redirection and 0 when it put the token back. The operator's flags sit
// above its low byte: token 0x23c is '<' (0x3c) with REDIR_HERE (0x02).
static int parse_redirection(int cf)
{
	int tok = lex_token(cf);
	int c = token_char(tok);
	if (c != '<' && c != '>') {
		peek_token = tok;
		return 0;
	}
	int flags = token_flags(tok);
	char *word = expect_word(0);
	auto *rd = static_cast<redir *>(alloc_tree(sizeof(redir)));
	rd->unit = int16_t(pending_fd);
	rd->flags = uint16_t(flags);
	rd->name = word;
	rd->here_fd = -1;
	redir_list = append_word(reinterpret_cast<char *>(rd), redir_list);
	// Cleared so that the number does not stick to the next redirection; -1 stands for none given.
	pending_fd = -1;
	if (flags & REDIR_HERE)
		note_here_doc(word, rd);
	return 1;
}

// ---- here-documents -----------------------------------------------------

static void note_here_doc(char *word, redir *rd)
{
	// Without its record the body would be read as commands.
	auto *h = static_cast<here_doc *>(alloc_tree(sizeof(here_doc)));
	char *d = eval_string(word, 0);
	if (!d)
		return;
	rd->name = nullptr;
	rd->flags |= REDIR_HERE | REDIR_HERE_EXPAND;
	// Quoting any part of the delimiter makes the body literal: <<EOF is substituted later,
	// <<'EOF' is not. The marks are then stripped, because body lines are compared with the bare
	// text.
	if (strchr(d, QUOTE_MARK)) {
		rd->flags &= ~REDIR_HERE_EXPAND;
		strip_quotes(d);
	}
	h->delimiter = d;
	h->expand = rd->flags & REDIR_HERE_EXPAND;
	h->rd = rd;
	h->fd = -1;
	h->next = nullptr;
	// Added at the end, because the bodies follow in the order of their operators: for "cat <<A;
	// cat <<B" the text of A comes first.
	here_doc **tail = &pending_heres;
	while (*tail)
		tail = &(*tail)->next;
	*tail = h;
}

int make_temp_file()
{
	const char *dir = getenv("TMPDIR");
	// The limit keeps the name within its buffer: 200 + 12 for the suffix + 1 for the NUL is 213
	// of 256 bytes.
	if (!dir || dir[0] != '/' || strlen(dir) > 200)
		dir = "/tmp";
	char name[256];
	strcpy(name, dir);
	strcat(name, "/.msh_XXXXXX");
	int fd = mkostemp(name, O_CLOEXEC);
	if (fd < 0)
		return -1;
	// The open descriptor keeps the file alive, so nothing is left behind however the shell ends.
	unlink(name);
	// Low numbers are left free for the script's own redirections. If the copy fails, the -1 from
	// fcntl is what the caller gets.
	if (fd < 10) {
		int n = fcntl(fd, F_DUPFD_CLOEXEC, 10);
		close(fd);
		fd = n;
	}
	return fd;
}

// Buffered writes of a body into its file.
struct body_writer {
	int fd;
	size_t n;
	char buf[512];
	void put(char c)
	{
		if (n == sizeof buf)
			flush();
		buf[n++] = c;
	}
	// Goes on after short writes. n returns to 0 even when a write fails, so put never stores past
	// the end of buf.
	void flush()
	{
		size_t off = 0;
		while (off < n) {
			ssize_t w = write(fd, buf + off, n - off);
			if (w <= 0)
				break;
			off += size_t(w);
		}
		n = 0;
	}
};

static void read_here_body(here_doc *h, int ec)
{
	// Without a file the body is still read, and dropped: its lines must
	// never be taken for commands.  The redirection fails when it is run.
	int fd = make_temp_file();
	h->fd = fd;
	h->rd->here_fd = fd;
	// Static, so its contents are still well defined after a jump back to point, which the last
	// flush relies on.
	static body_writer out;
	out.fd = fd;
	out.n = 0;
	jmp_buf point;
	volatile bool unclosed = false;
	if (setjmp(point) == 0) {
		env_push(&point);
		level.source_floor = level.source_top;
		size_t dlen = strlen(h->delimiter);
		// The line is compared with the delimiter as it comes; a line
		// longer than the buffer cannot be the delimiter and is written out
		// in pieces.
		// A body that is substituted later keeps its quote marks.
		char line[LINE_BUFFER + 1];
		bool tabs = h->rd->flags & REDIR_HERE_TABS;
		for (;;) {
			if (is_interactive && level.source_top <= 0)
				editor_prompt = const_cast<char *>(var_value("PS2"));
			size_t n = 0;
			bool spilled = false;
			int c;
			for (;;) {
				c = input_char(ec);
				if (c == '\n')
					line_number++;
				if (c == 0 || c == '\n')
					break;
				// Tabs go only at the true start of a line: after a spill n is 0 again in
				// mid-line. The delimiter's own line loses its tabs too, so it may be indented.
				if (tabs && c == '\t' && n == 0 && !spilled)
					continue;
				// put_char can store two bytes, so room for both is needed before each character.
				if (n + 2 > LINE_BUFFER) {
					for (size_t i = 0; i < n; i++)
						out.put(line[i]);
					n = 0;
					spilled = true;
				}
				if (ec == '\'')
					line[n++] = char(c);
				else
					n = size_t(put_char(line + n, c) - line);
			}
			// After a spill the buffer holds just the tail of a long line, which must not pass for
			// the delimiter. The test comes before the one for end of input, so a delimiter
			// without a final newline still closes the body.
			if (!spilled && n == dlen && memcmp(line, h->delimiter, n) == 0)
				break;
			if (c == 0) {
				if (n || spilled) {
					for (size_t i = 0; i < n; i++)
						out.put(line[i]);
					out.put('\n');
				}
				unclosed = true;
				break;
			}
			for (size_t i = 0; i < n; i++)
				out.put(line[i]);
			out.put('\n');
		}
		out.flush();
		if (unclosed) {
			shell_print("here document `");
			shell_print(h->delimiter);
			shell_error("' unclosed");
		}
		unwind_to(&point);
	} else {
		unwind_to(&point);
	}
	// Writes what was still buffered if an error cut the body short; after a normal end the buffer
	// is already empty.
	out.flush();
}

void collect_heres()
{
	if (!pending_heres)
		return;
	// The list moves to the active one first, so an error while reading a
	// body still leaves every file to the cleanup.
	here_doc *list = pending_heres;
	pending_heres = nullptr;
	here_doc *last = list;
	while (last->next)
		last = last->next;
	last->next = active_heres;
	active_heres = list;
	// last->next is the old head of the active list, so the loop stops there and reads only the
	// bodies just moved.
	for (here_doc *h = list; h != last->next; h = h->next)
		read_here_body(h, h->expand ? '<' : '\'');
}

} // namespace msh
