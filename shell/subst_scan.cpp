// The end of a $( ) or $(( )): a stack of the contexts that are open.

#include "shell/subst_scan.h"

#include <cstring>

namespace msh {

static bool is_word_char(int c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Blanks, newline and the operators' characters: ; & | ( ) < >
static bool ends_word(int c)
{
	constexpr auto bits = [](const char *set, int base) {
		uint32_t m = 0;
		for (; *set; set++)
			if (*set >= base && *set < base + 32)
				m |= uint32_t(1) << (*set - base);
		return m;
	};
	static constexpr uint32_t below_64[2] = {bits(" \t\n;&|()<>", 0), bits(" \t\n;&|()<>", 32)};
	return c < 64 ? (below_64[c >> 5] >> (c & 31)) & 1 : c == '|';
}

subst_scan::subst_scan(char closer)
{
	ctx_[0] = closer;
	cases_[0] = 0;
}

static constexpr uint32_t keyword(const char (&w)[5])
{
	return uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | uint32_t(w[3]);
}

// "case" opens patterns whose ")" closes nothing, until "esac".
inline void subst_scan::end_word(bool keyword_may_end)
{
	if (keyword_may_end) {
		uint8_t &n = cases_[depth_ - 1];
		if (word_ == keyword("case"))
			n++;
		else if (word_ == keyword("esac") && n)
			n--;
	}
	word_ = 0;
}

// A character of a here-document's delimiter or body; false when it is
// code to be scanned as usual.
inline bool subst_scan::here_char(int c)
{
	switch (here_) {
	case HERE_DELIMITER:
		if (c == '-' && delim_len_ == 0 && !here_tabs_) {
			here_tabs_ = true;
			return true;
		}
		if ((c == ' ' || c == '\t') && delim_len_ == 0)
			return true;
		if (c == '\'' || c == '"' || c == '\\')
			return true;
		if (delim_len_ && ends_word(c)) {
			here_ = HERE_PENDING;
			return false;
		}
		if (delim_len_ < int(sizeof delim_))
			delim_[delim_len_++] = char(c);
		return true;
	case HERE_BODY:
		if (c == '\n') {
			if (line_len_ == delim_len_)
				here_ = HERE_NONE;
			line_len_ = 0;
			line_start_ = true;
			return true;
		}
		if (c == '\t' && line_start_ && here_tabs_)
			return true;
		line_start_ = false;
		if (line_len_ >= 0 && line_len_ < delim_len_ && delim_[line_len_] == c)
			line_len_++;
		else
			line_len_ = -1;
		return true;
	default:
		return false;
	}
}

bool subst_scan::feed(int c)
{
	if (failed_ || depth_ == 0)
		return true;
	if (here_char(c))
		return false;
	char top = ctx_[depth_ - 1];
	if (top == '\'') {
		if (c == '\'')
			pop();
		return false;
	}
	if (escaped_) {
		escaped_ = false;
		return false;
	}
	if (c == '\\') {
		escaped_ = true;
		word_start_ = false;
		word_ = NOT_KEYWORD;
		return false;
	}
	bool after_dollar = dollar_;
	dollar_ = c == '$';
	if (top == '`' || top == '"') {
		if (c == top)
			pop();
		else if (top == '"' && c == '`')
			return !push('`');
		else if (top == '"' && after_dollar && (c == '(' || c == '{')) {
			after_open_ = c == '(';
			return !push(c == '(' ? ')' : '}');
		}
		return false;
	}
	// A comment's newline is code.
	if (comment_) {
		if (c != '\n')
			return false;
		comment_ = false;
	}
	bool opened = after_open_;
	after_open_ = c == '(';
	if (c == '<' && after_lt_ && memchr(ctx_, ']', size_t(depth_)) == nullptr) {
		here_seen_ = true;
		here_ = HERE_DELIMITER;
		here_tabs_ = false;
		delim_len_ = 0;
		after_lt_ = false;
		return false;
	}
	after_lt_ = c == '<';
	if (c == '\n' && here_ == HERE_PENDING) {
		here_ = HERE_BODY;
		line_len_ = 0;
		line_start_ = true;
		word_start_ = true;
		return false;
	}
	if (is_word_char(c)) {
		if (word_start_)
			word_ = 0;
		// A fifth character makes it no keyword for good.
		word_ = word_ >> 24 ? NOT_KEYWORD : word_ << 8 | uint32_t(c);
		word_start_ = false;
		return false;
	}
	if (c == '#' && word_start_ && top == ')') {
		comment_ = true;
		return false;
	}
	end_word(ends_word(c));
	switch (c) {
	case '\'':
	case '"':
	case '`':
		word_start_ = false;
		word_ = NOT_KEYWORD;
		return !push(char(c));
	case '(':
		word_start_ = true;
		// "((" opens arithmetic, where "<<" is a shift.
		return !push(opened ? ']' : ')');
	case '{':
		word_start_ = false;
		return after_dollar && !push('}');
	case ')':
		word_start_ = true;
		if ((top != ')' && top != ']') || cases_[depth_ - 1])
			return false;
		return pop();
	case '}':
		word_start_ = false;
		return top == '}' && pop();
	default:
		word_start_ = ends_word(c);
		if (!word_start_)
			word_ = NOT_KEYWORD;
		return false;
	}
}

} // namespace msh
