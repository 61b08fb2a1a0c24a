// Finding the end of a $( ), $(( )) or ${ } in raw text: the characters
// after the opening "$(" or "${" are fed one by one, and the one that
// closes it is told.
// Quotes, backslashes, nested $( ), ( ), ${ } and backquotes, comments
// and the ")" of case patterns do not close it.  The lexer uses it to take
// the whole substitution into a word, the expansion to find it again.
#pragma once

#include <cstdint>

namespace msh {

class subst_scan {
public:
	// closer: ')' after "$(", '}' after "${".
	explicit subst_scan(char closer = ')');

	// true when c is the ")" that closes the substitution.
	bool feed(int c);
	// Contexts still open (1 at the start): at the end of the input,
	// non-zero means the substitution is unclosed.
	int open() const { return depth_; }
	// Nesting beyond what is followed: the scan stopped (feed said close).
	bool failed() const { return failed_; }
	// Whether the character just fed belongs in the text: a comment can be
	// left out, unless a here-document (whose body the scan does not tell
	// from code) may be in it.
	bool keep() const { return !comment_ || here_seen_; }

private:
	static constexpr int MAX_DEPTH = 32;
	// ')' code inside $( or (, ']' inside the (( of arithmetic, '}' inside
	// ${, or the quote that is open.
	// Written as contexts open: only the first is set at the start.
	char ctx_[MAX_DEPTH];
	uint8_t cases_[MAX_DEPTH];
	int depth_ = 1;
	bool failed_ = false;
	bool escaped_ = false;
	bool comment_ = false;
	bool dollar_ = false;     // the last character was an unquoted $
	bool word_start_ = true;  // the next character starts a word
	bool here_seen_ = false;
	bool after_lt_ = false;
	bool after_open_ = true;  // the last character opened a "(" (or "$(")
	// A here-document: its delimiter is read after "<<", its body from the
	// next newline of the code on, and nothing in the body counts.
	enum : uint8_t { HERE_NONE, HERE_DELIMITER, HERE_PENDING, HERE_BODY } here_ = HERE_NONE;
	bool here_tabs_ = false;
	char delim_[32];
	int delim_len_ = 0;
	int line_len_ = 0;     // of the body line so far (-1: it cannot match)
	bool line_start_ = true;
	bool here_char(int c);
	// The word so far, a byte for each character; a word of more than
	// four is no keyword.
	static constexpr uint32_t NOT_KEYWORD = 0xff000000;
	uint32_t word_ = 0;

	// false when there is no room: the scan gives up.
	bool push(char c)
	{
		if (depth_ == MAX_DEPTH) {
			failed_ = true;
			return false;
		}
		ctx_[depth_] = c;
		cases_[depth_] = 0;
		depth_++;
		return true;
	}
	bool pop() { return --depth_ == 0; }
	void end_word(bool keyword_may_end);
};

} // namespace msh
