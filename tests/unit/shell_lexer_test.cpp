// The shell's lexer: a table of inputs and the tokens they give.  Quoted
// characters are shown with a backslash in front.

#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace msh;

// Turns a word as the lexer stores it into printable form: QUOTE_MARK followed by b comes out as
// \b. The check of s[1] keeps a mark at the very end from pushing s past the terminator; such a
// mark is copied as it stands.
std::string render_text(const char *s)
{
	std::string r;
	for (; *s; s++) {
		if (*s == QUOTE_MARK && s[1]) {
			r += '\\';
			s++;
		}
		r += *s;
	}
	return r;
}

// Gives one token its spelling in the table. Words take their text from token_text, tokens above
// TOK_WORD are named by their distance from it, and the rest are single characters that may carry
// redirection flags.
std::string render(int t)
{
	// The order must follow the token numbers, since the index is t - TOK_WORD. "WORD" itself is
	// not reached, because words return earlier, but it keeps the other names at their places.
	static const char *const kinds[] = {"WORD", "&&", "||", ";;", "if", "then", "else", "elif",
	                                    "fi", "case", "esac", "for", "while", "until", "do",
	                                    "done", "in", "."};
	if (t == TOK_WORD)
		return "W:" + render_text(token_text);
	if (t >= TOK_WORD)
		return kinds[t - TOK_WORD];
	int c = token_char(t);
	if (c == '<' || c == '>') {
		std::string r;
		// The lexer leaves the digit before a redirection in pending_fd, so "2>f" shows as "2>".
		// Setting it back to -1 keeps the digit from showing up on the next redirection as well.
		if (pending_fd >= 0)
			r += char('0' + pending_fd);
		pending_fd = -1;
		r += char(c);
		int f = token_flags(t);
		if (f & REDIR_APPEND)
			r += "append";
		if (f & REDIR_HERE)
			r += "here";
		if (f & REDIR_DUP)
			r += "&";
		return r;
	}
	if (c == '\n')
		return "NL";
	return std::string(1, char(c));
}

// Loads the text into the shell and reads tokens until 0. A lexer error jumps back to the setjmp,
// so the result is the tokens read before it followed by "FAIL", as in the row for "a <> b".
std::vector<std::string> lex_all(const std::string &text, int cf = 0)
{
	shell_test::reset_shell(text);
	std::vector<std::string> out;
	jmp_buf point;
	recovery_point = &point;
	if (setjmp(point)) {
		out.push_back("FAIL");
		return out;
	}
	// The bound ends the test even if the lexer stops giving 0; an input of more than 100 tokens
	// would be cut here.
	for (int i = 0; i < 100; i++) {
		int t = lex_token(cf);
		if (t == 0)
			break;
		out.push_back(render(t));
	}
	return out;
}

struct lex_case {
	const char *input;
	std::vector<std::string> tokens;
};

// Each row is lexed with the flags at 0 throughout. Reserved words count only where a command may
// start, so "echo if" gives a plain word, and the "in" of a for comes out as W:in. A brace is a
// token only when it stands alone there: "{b" is a word.
const lex_case cases[] = {
	{"echo hello", {"W:echo", "W:hello"}},
	{"a'b c'd", {"W:a'b c'd"}},
	{"'if' \\if \"if\" if", {"W:'if'", "W:\\if", "W:\"if\"", "W:if"}},
	{"if x; then y; fi", {"if", "W:x", ";", "then", "W:y", ";", "fi"}},
	{"echo if", {"W:echo", "W:if"}},
	{"a&&b||c;;d", {"W:a", "&&", "W:b", "||", "W:c", ";;", "W:d"}},
	{"a | b ^ c & d ; e", {"W:a", "|", "W:b", "|", "W:c", "&", "W:d", ";", "W:e"}},
	{"x 2>f 2 >f 12>f", {"W:x", "2>", "W:f", "W:2", ">", "W:f", "W:12", ">", "W:f"}},
	{"a >>f <g <<h >&2 <&-", {"W:a", ">append", "W:f", "<", "W:g", "<here", "W:h", ">&", "W:2", "<&", "W:-"}},
	{"a <<&b", {"W:a", "<here", "&", "W:b"}},
	{"a <> b", {"W:a", "FAIL"}},
	{"$x${y}z `cmd a` \"q $v\"", {"W:$x${y}z", "W:`cmd a`", "W:\"q $v\""}},
	{"${a b}c d", {"W:${a b}c", "W:d"}},
	{"a\\\nb", {"W:ab"}},
	{"\"a\\\nb\"", {"W:\"a\\\nb\""}},
	{"'a\\\nb'", {"W:'a\\\nb'"}},
	{"`a\\\nb`", {"W:`a\\\nb`"}},
	{"a # comment\nb", {"W:a", "NL", "W:b"}},
	{"(a) { b;}", {"(", "W:a", ")", "{", "W:b", ";", "}"}},
	{"{b;}", {"W:{b", ";", "}"}},
	{"x { } .", {"W:x", "W:{", "W:}", "W:."}},
	{". file", {".", "W:file"}},
	{"for i in a; do :; done", {"for", "W:i", "W:in", "W:a", ";", "do", "W::", ";", "done"}},
	{"echo 'abc", {"W:echo", "FAIL"}},
	{"echo \"a\\\"b\"", {"W:echo", "W:\"a\\\"b\""}},
	{"\"a\\nb\" a\\nb \"\\$\\ \"", {"W:\"a\\\\\\nb\"", "W:a\\nb", "W:\"\\$\\\\\\ \""}},
	{"a\tb  c", {"W:a", "W:b", "W:c"}},
};

TEST(shell_lexer, token_table)
{
	for (const lex_case &c : cases) {
		shell_test::captured_stderr err;
		EXPECT_EQ(lex_all(c.input), c.tokens) << c.input;
	}
}

TEST(shell_lexer, newlines_skipped_with_continue)
{
	// The flag goes to every call, so the newline between a and b is skipped like the leading
	// ones.
	EXPECT_EQ(lex_all("\n\n a\nb", CF_CONTINUE), (std::vector<std::string>{"W:a", "W:b"}));
}

TEST(shell_lexer, long_word_is_cut_and_reported)
{
	shell_test::captured_stderr err;
	auto toks = lex_all(std::string(2200, 'x') + " y");
	ASSERT_EQ(toks.size(), 2u);
	// The 2 is the "W:" prefix. Of 2200 characters 2095 are kept and the rest is dropped, so the
	// next token is y and not the tail of the long word.
	EXPECT_EQ(toks[0].size(), 2 + 2095u);
	EXPECT_EQ(toks[1], "W:y");
	std::string e = err.text();
	EXPECT_EQ(e.substr(0, 14), "word too long\n");
}

TEST(shell_lexer, long_quoted_text_drops_the_line)
{
	shell_test::captured_stderr err;
	auto toks = lex_all("'" + std::string(2200, 'x') + "'");
	// Which tokens remain is left open; the test asks only for the message and that no token
	// outgrows the buffer.
	EXPECT_NE(err.text().find("input line too long\n"), std::string::npos);
	for (const std::string &t : toks)
		EXPECT_LE(t.size(), LINE_BUFFER);
}

TEST(shell_lexer, unclosed_quote_message)
{
	shell_test::captured_stderr err;
	lex_all("echo 'abc");
	EXPECT_EQ(err.text(), "no closing '\n");
}

} // namespace
