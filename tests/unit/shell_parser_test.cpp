// The shell's parser: a table of inputs and the trees they give, written
// as nested lists of node kinds with their words.

#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace msh;

// Puts a space before each word and drops the quote marks, so 'a' and a differ here only by their
// quote characters. A null list gives an empty string.
std::string words(char **w)
{
	std::string r;
	for (; w && *w; w++) {
		r += ' ';
		for (const char *p = *w; *p; p++)
			if (*p != QUOTE_MARK)
				r += *p;
	}
	return r;
}

// Writes a node as (KIND name words [redirections] left right). A missing child is "-", but a TCOM
// or TDOT without children leaves both out, so a plain command stays as short as (TCOM echo a b).
std::string dump(tree_node *t)
{
	if (!t)
		return "-";
	std::string r = "(";
	r += node_kind_names[t->kind];
	if (t->name)
		r += std::string(" name=") + t->name;
	// A null list and an empty one differ: "for x; do" has no list at all, while "for x in; do"
	// has one with no words and prints nothing here.
	if (t->words)
		r += words(t->words);
	else if (t->kind == TFOR)
		r += " (no list)";
	for (redir **rd = t->redirs; rd && *rd; rd++) {
		r += " [";
		// Unit, flags and target: "2>&1" gives [2:36:1], and a redirection without a number in
		// front has unit -1.
		r += std::to_string((*rd)->unit) + ":" + std::to_string((*rd)->flags);
		if ((*rd)->name)
			r += std::string(":") + (*rd)->name;
		r += "]";
	}
	if (t->left || t->right || (t->kind != TCOM && t->kind != TDOT))
		r += " " + dump(t->left) + " " + dump(t->right);
	return r + ")";
}

// Parses one line and gives its tree as text. A syntax error jumps back to the setjmp and gives
// "FAIL"; a nonzero return of parse_line gives "ERRORS"; otherwise the result is read from the
// global parse_tree.
std::string parse(const std::string &text)
{
	shell_test::reset_shell(text + "\n");
	jmp_buf point;
	recovery_point = &point;
	if (setjmp(point))
		return "FAIL";
	if (parse_line())
		return "ERRORS";
	return dump(parse_tree);
}

struct parse_case {
	const char *input;
	const char *tree;
};

// Some shapes are easy to miss. Redirections on a compound command hang on a TPAREN put around it,
// and so does the left part of a longer pipeline. When an if has an else or elif, a PLACEHOLDER
// holds the two branches. An empty body is accepted after do, but not after then or else.
const parse_case cases[] = {
	{"echo a b", "(TCOM echo a b)"},
	{"a; b", "(TLIST (TCOM a) (TCOM b))"},
	{"a; b; c", "(TLIST (TLIST (TCOM a) (TCOM b)) (TCOM c))"},
	{"a && b || c", "(TOR (TAND (TCOM a) (TCOM b)) (TCOM c))"},
	{"a | b | c", "(TPIPE (TPAREN (TPIPE (TCOM a) (TCOM b)) -) (TCOM c))"},
	{"a & b", "(TLIST (TASYNC (TCOM a) -) (TCOM b))"},
	{"a &", "(TASYNC (TCOM a) -)"},
	{"echo a | while read x; do echo $x; done",
	 "(TPIPE (TCOM echo a) (TWHILE (TCOM read x) (TCOM echo $x)))"},
	{"{ echo a; } | cat", "(TPIPE (TPAREN (TBRACE (TCOM echo a) -) -) (TCOM cat))"},
	{"while true; do echo x; done > file",
	 "(TPAREN [-1:4:file] (TWHILE (TCOM true) (TCOM echo x)) -)"},
	{"while false; done", "(TWHILE (TCOM false) -)"},
	{"if true; fi", "(TIF (TCOM true) -)"},
	{"if a; then b; elif c; then d; else e; fi",
	 "(TIF (TCOM a) (PLACEHOLDER (TCOM b) (TELIF (TCOM c) (PLACEHOLDER (TCOM d) (TCOM e)))))"},
	{"for x; do y; done", "(TFOR name=x (no list) (TCOM y) -)"},
	{"for x in; do y; done", "(TFOR name=x (TCOM y) -)"},
	{"for x in a b\ndo y\ndone", "(TFOR name=x a b (TCOM y) -)"},
	{"case x in a|x) echo y;; esac",
	 "(TCASE name=x (TPAT a x (TCOM echo y) -) -)"},
	{"case x in a) b;; c) d\nesac",
	 "(TCASE name=x (TLIST (TPAT a (TCOM b) -) (TPAT c (TCOM d) -)) -)"},
	{"(a; b) >f", "(TPAREN [-1:4:f] (TLIST (TCOM a) (TCOM b)) -)"},
	{"> f", "(TCOM [-1:4:f])"},
	{"2>&1 cmd <in", "(TCOM cmd [2:36:1] [-1:1:in])"},
	{". ./file", "(TDOT ./file)"},
	{"x=1 . ./file", "(TCOM x=1 . ./file)"},
	{"a |", "FAIL"},
	{"a && ", "FAIL"},
	{"if a; then fi", "FAIL"},
	{"while a; b; done", "(TWHILE (TLIST (TCOM a) (TCOM b)) -)"},
	{"while a; do done", "(TWHILE (TCOM a) -)"},
	{"while a; do b; od", "FAIL"},
	{"for do", "FAIL"},
	{"case x in (a) b;; esac", "(TCASE name=x (TPAT a (TCOM b) -) -)"},
	{"{ a", "FAIL"},
	{"a )", "FAIL"},
	{"if a; then b; else fi", "FAIL"},
};

TEST(shell_parser, tree_table)
{
	for (const parse_case &c : cases) {
		shell_test::captured_stderr err;
		EXPECT_EQ(parse(c.input), c.tree) << c.input;
	}
}

// Each simple command's node keeps the line its first word is on.
std::string lines(tree_node *t)
{
	if (!t)
		return "";
	// Left, node, right is the order of the source, so the result lists the commands as they were
	// written.
	std::string r = lines(t->left);
	if (t->kind == TCOM)
		r += std::string(r.empty() ? "" : " ") + (t->words ? t->words[0] : "") + "@" +
		     std::to_string(t->line);
	std::string right = lines(t->right);
	return right.empty() ? r : r + " " + right;
}

// The lines of text parsed as a "." file is (newlines separate commands).
std::string parse_lines(const std::string &text)
{
	shell_test::reset_shell(text + "\n");
	jmp_buf point;
	recovery_point = &point;
	if (setjmp(point))
		return "FAIL";
	// parse_list is called directly here, not through parse_line, so the state it reads is set by
	// hand first.
	in_compound = 1;
	parse_active = 1;
	std::string got = lines(parse_list());
	parse_active = 0;
	return got;
}

TEST(shell_parser, commands_keep_their_lines)
{
	const parse_case cases[] = {
	    {"a\nb\n\nc", "a@1 b@2 c@4"},
	    {"a \\\n  x\nb", "a@1 b@3"},
	    {"cat <<E\nbody\nE\nd", "cat@1 d@4"},
	    {"f() {\n  g\n\n  h\n}\ni", "g@2 h@4 i@6"},
	    {"echo 'a\nb' \"c\nd\"\ne", "echo@1 e@4"},
	    {"if t\nthen x; y\nfi; z", "t@1 x@2 y@2 z@3"},
	    {"# comment\n\n# more\nk", "k@4"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_lines(c.input), c.tree) << c.input;
}

TEST(shell_parser, deep_nesting_is_a_syntax_error)
{
	shell_test::captured_stderr err;
	// Far more levels than the parser accepts: it must stop with one ordinary syntax error instead
	// of recursing until the stack runs out.
	std::string deep(5000, '(');
	EXPECT_EQ(parse(deep + "a" + std::string(5000, ')')), "FAIL");
	EXPECT_EQ(err.text(), "syntax error\n");
	// These ifs are never closed, so the parse fails in any case; what matters is that 3000 levels
	// of another construct also come back as an error.
	std::string ifs;
	for (int i = 0; i < 3000; i++)
		ifs += "if a; then ";
	EXPECT_EQ(parse(ifs), "FAIL");
}

TEST(shell_parser, moderate_nesting_parses)
{
	// The depth limit must leave room for ordinary scripts: 40 levels still parse.
	std::string s = std::string(40, '(') + "a" + std::string(40, ')');
	EXPECT_NE(parse(s), "FAIL");
}

TEST(shell_parser, here_documents_collect_in_order)
{
	shell_test::reset_shell("cat <<A <<'B'\none $x\nA\ntwo $x\nB\n");
	jmp_buf point;
	recovery_point = &point;
	// A syntax error during parse_line would return here a second time with a nonzero value and so
	// fail the test.
	ASSERT_EQ(setjmp(point), 0);
	ASSERT_EQ(parse_line(), 0);
	redir **r = parse_tree->redirs;
	ASSERT_TRUE(r && r[0] && r[1]);
	// The plain delimiter A asks for expansion of the body, the quoted 'B' does not. Both bodies
	// are stored unexpanded, so $x is still in the text read below.
	EXPECT_EQ(r[0]->flags, REDIR_HERE | REDIR_HERE_EXPAND);
	EXPECT_EQ(r[1]->flags, REDIR_HERE);
	for (int i = 0; i < 2; i++) {
		char buf[64] = {};
		// Descriptors 0 to 9 are those a script can name in a redirection, so the bodies must sit
		// above them.
		ASSERT_GE(r[i]->here_fd, 10);
		// pread with offset 0 reads from the start wherever the descriptor's position stands.
		ssize_t n = pread(r[i]->here_fd, buf, sizeof buf - 1, 0);
		EXPECT_EQ(std::string(buf, size_t(n)), i == 0 ? "one $x\n" : "two $x\n");
	}
	release_here_files(1);
}

TEST(shell_parser, here_document_long_line_is_kept)
{
	// Longer than the word the lexer cuts, yet a body line must come through whole. The buffer of
	// 4000 leaves room beyond the expected 3001 bytes, so surplus text would show as well.
	std::string line(3000, 'z');
	shell_test::reset_shell("cat <<E\n" + line + "\nE\n");
	jmp_buf point;
	recovery_point = &point;
	ASSERT_EQ(setjmp(point), 0);
	ASSERT_EQ(parse_line(), 0);
	redir *r = parse_tree->redirs[0];
	std::string body(4000, 0);
	ssize_t n = pread(r->here_fd, body.data(), body.size(), 0);
	EXPECT_EQ(body.substr(0, size_t(n)), line + "\n");
	release_here_files(1);
}

} // namespace
