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
	explicit subst_scan(char closer = ')') { ctx_[0] = closer; }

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
	// ')' code inside $( or (, '}' inside ${, or the quote that is open.
	char ctx_[MAX_DEPTH] = {')'};
	uint8_t cases_[MAX_DEPTH] = {};
	int depth_ = 1;
	bool failed_ = false;
	bool escaped_ = false;
	bool comment_ = false;
	bool dollar_ = false;     // the last character was an unquoted $
	bool word_start_ = true;  // the next character starts a word
	bool here_seen_ = false;
	bool after_lt_ = false;
	char word_[5] = {};
	int word_len_ = 0;

	bool push(char c);
	bool pop();
	void end_word(bool keyword_may_end);
};

} // namespace msh
