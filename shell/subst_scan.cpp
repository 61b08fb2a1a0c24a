// The end of a $( ) or $(( )): a stack of the contexts that are open.

#include "shell/subst_scan.h"

#include <cstring>

namespace msh {

static bool is_word_char(int c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool ends_word(int c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
	       c == ')' || c == '<' || c == '>';
}

// false when there is no room: the scan gives up.
bool subst_scan::push(char c)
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

bool subst_scan::pop()
{
	return --depth_ == 0;
}

// "case" opens patterns whose ")" closes nothing, until "esac".
void subst_scan::end_word(bool keyword_may_end)
{
	if (keyword_may_end && word_len_ == 4) {
		uint8_t &n = cases_[depth_ - 1];
		if (memcmp(word_, "case", 4) == 0)
			n++;
		else if (memcmp(word_, "esac", 4) == 0 && n)
			n--;
	}
	word_len_ = 0;
}

bool subst_scan::feed(int c)
{
	if (failed_ || depth_ == 0)
		return true;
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
		word_len_ = 5;
		return false;
	}
	bool after_dollar = dollar_;
	dollar_ = c == '$';
	if (top == '`' || top == '"') {
		if (c == top)
			pop();
		else if (top == '"' && c == '`')
			return !push('`');
		else if (top == '"' && after_dollar && (c == '(' || c == '{'))
			return !push(c == '(' ? ')' : '}');
		return false;
	}
	if (comment_) {
		if (c == '\n') {
			comment_ = false;
			word_start_ = true;
		}
		return false;
	}
	if (c == '<' && after_lt_)
		here_seen_ = true;
	after_lt_ = c == '<';
	if (is_word_char(c)) {
		if (word_start_)
			word_len_ = 0;
		if (word_len_ < 5)
			word_[word_len_++] = char(c);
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
		word_len_ = 5;
		return !push(char(c));
	case '(':
		word_start_ = true;
		return !push(')');
	case '{':
		word_start_ = false;
		return after_dollar && !push('}');
	case ')':
		word_start_ = true;
		if (top != ')' || cases_[depth_ - 1])
			return false;
		return pop();
	case '}':
		word_start_ = false;
		return top == '}' && pop();
	default:
		word_start_ = ends_word(c);
		if (!word_start_)
			word_len_ = 5;
		return false;
	}
}

} // namespace msh
