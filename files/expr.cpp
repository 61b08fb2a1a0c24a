// expr: evaluates the expression its words spell and prints the result;
// exit status 1 when the result is null (0 or the empty text).  A
// recursive-descent parser over a cursor into the words, one function per
// precedence level, lowest first.

#include "common/libvk.h"

#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Each level of parentheses, and each keyword that takes a primary, costs
// stack frames; a long enough list of words would otherwise overflow it.
constexpr int max_nesting = 500;

// Integers are 64 bits on every target: the 32-bit device's long would
// refuse sizes and counters of 2^31 and more.
using number = long long;

// An integer, or a text the value owns.
struct value {
	enum kind_t { integer, text } kind = integer;
	number i = 0;
	char *s = nullptr;

	explicit value(number n) : i(n) {}
	explicit value(char *owned) : kind(text), s(owned) {}
	value(const value &) = delete;
	value &operator=(const value &) = delete;
	value(value &&o) noexcept : kind(o.kind), i(o.i), s(std::exchange(o.s, nullptr)) {}
	value &operator=(value &&o) noexcept
	{
		std::swap(kind, o.kind);
		std::swap(i, o.i);
		std::swap(s, o.s);
		return *this;
	}
	~value() { free(s); }
};

// The cursor: the next word not yet taken; the words end with a null.
char **args;
int nesting;

value text_value(const char *s)
{
	return value(vk_xstrdup(s));
}

bool is_null(const value &v)
{
	if (v.kind == value::integer)
		return v.i == 0;
	return v.s[0] == '\0' || strcmp(v.s, "0") == 0;
}

void to_text(value &v)
{
	if (v.kind == value::integer) {
		v.s = vk_xasprintf("%lld", v.i);
		v.kind = value::text;
	}
}

enum number_form { not_a_number, in_range, out_of_range };

// A text is a number when strtoll takes it whole.  Beyond 64 bits `n`
// holds the nearest number, which only substr may use as it is.
number_form number_of(const value &v, number &n)
{
	if (v.kind == value::integer) {
		n = v.i;
		return in_range;
	}
	char *end;
	errno = 0;
	n = strtoll(v.s, &end, 10);
	if (end == v.s || *end)
		return not_a_number;
	return errno == ERANGE ? out_of_range : in_range;
}

[[noreturn]] void out_of_range_error(const value &v)
{
	vk_error_msg_and_die("%s: %s", v.s, "out of range");
}

bool nextarg(const char *word)
{
	return *args && strcmp(*args, word) == 0;
}

[[noreturn]] void syntax_error()
{
	vk_error_msg_and_die("syntax error");
}

number arithmetic(const value &l, const value &r, char op)
{
	number a, b, result = 0;
	number_form fa = number_of(l, a), fb = number_of(r, b);
	if (fa == not_a_number || fb == not_a_number)
		vk_error_msg_and_die("non-numeric argument");
	if (fa == out_of_range)
		out_of_range_error(l);
	if (fb == out_of_range)
		out_of_range_error(r);
	bool overflow = false;
	switch (op) {
	case '+': overflow = __builtin_add_overflow(a, b, &result); break;
	case '-': overflow = __builtin_sub_overflow(a, b, &result); break;
	case '*': overflow = __builtin_mul_overflow(a, b, &result); break;
	default:
		if (b == 0)
			vk_error_msg_and_die("division by zero");
		// LLONG_MIN / -1 does not fit, and the machine traps on it (and on
		// LLONG_MIN % -1, whose value is 0).
		if (b == -1 && op == '/')
			overflow = __builtin_sub_overflow(0LL, a, &result);
		else if (b != -1)
			result = op == '/' ? a / b : a % b;
		break;
	}
	if (overflow)
		vk_error_msg_and_die("arithmetic overflow");
	return result;
}

// Whether a `\{' of the pattern has no `\}' after it (outside bracket
// expressions): one C library calls that an unmatched brace, another a bad
// interval; expr says the former.
bool has_unclosed_interval(const char *p)
{
	bool open = false;
	while (*p) {
		if (*p == '[') {
			p++;
			if (*p == '^')
				p++;
			if (*p == ']')
				p++;
			while (*p && *p != ']') {
				if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
					char end = p[1];
					p += 2;
					while (*p && !(*p == end && p[1] == ']'))
						p++;
					if (*p)
						p += 2;
					continue;
				}
				p++;
			}
			if (*p)
				p++;
			continue;
		}
		if (*p == '\\' && p[1]) {
			if (p[1] == '{')
				open = true;
			else if (p[1] == '}')
				open = false;
			p += 2;
			continue;
		}
		p++;
	}
	return open;
}

// The words for a pattern that does not compile are expr's own, whichever
// C library compiled it; a code missing here takes the library's words.
const char *regex_error_text(int code, const regex_t &re)
{
	struct error_text {
		int code;
		const char *text;
	};
	static const error_text texts[] = {
		{REG_BADPAT, "Invalid regular expression"},
		{REG_ECOLLATE, "Invalid collation character"},
		{REG_ECTYPE, "Invalid character class name"},
		{REG_EESCAPE, "Trailing backslash"},
		{REG_ESUBREG, "Invalid back reference"},
		{REG_EBRACK, "Unmatched [, [^, [:, [., or [="},
		{REG_EPAREN, "Unmatched ( or \\("},
		{REG_EBRACE, "Unmatched \\{"},
		{REG_BADBR, "Invalid content of \\{\\}"},
		{REG_ERANGE, "Invalid range end"},
		{REG_ESPACE, "Memory exhausted"},
		{REG_BADRPT, "Invalid preceding regular expression"},
	};
	for (const error_text &t : texts)
		if (t.code == code)
			return t.text;
	static char buf[256];
	regerror(code, &re, buf, sizeof buf);
	return buf;
}

value docolon(value &sv, value &pv)
{
	to_text(sv);
	to_text(pv);
	// Whatever the warning says, the pattern is compiled as it is.
	if (pv.s[0] == '^')
		fprintf(stderr,
		        "warning: unportable BRE: `%s': using `^' as the first character\n"
		        "of a basic regular expression is not portable; it is being ignored",
		        pv.s);

	// The match is anchored at the start of the text; a pattern that
	// starts with `^' is anchored already (a second one would be literal).
	char *anchored = pv.s[0] == '^' ? pv.s : vk_xasprintf("^%s", pv.s);
	regex_t re;
	int rc = regcomp(&re, anchored, 0);
	if (anchored != pv.s)
		free(anchored);
	if (rc == REG_BADBR && has_unclosed_interval(pv.s))
		rc = REG_EBRACE;
	if (rc)
		vk_error_msg_and_die("%s", regex_error_text(rc, re));

	regmatch_t m[2];
	bool group = re.re_nsub > 0;
	bool matched = regexec(&re, sv.s, 2, m, 0) == 0;
	// A closing `$' also matches before a newline of the text: failing
	// at its end, the longest text up to a newline that matches.
	for (size_t end = strlen(sv.s); !matched && end-- > 0;) {
		if (sv.s[end] != '\n')
			continue;
		char *head = vk_xstrndup(sv.s, end);
		matched = regexec(&re, head, 2, m, 0) == 0;
		free(head);
	}
	value v(0LL);
	if (matched && group) {
		// A group left out of the match (a\(b\)* against a) has
		// no offsets: the empty text.
		if (m[1].rm_so >= 0)
			v = value(vk_xstrndup(sv.s + m[1].rm_so, size_t(m[1].rm_eo - m[1].rm_so)));
		else
			v = text_value("");
	} else if (matched) {
		v = value(number(m[0].rm_eo));
	} else if (group) {
		v = text_value("");
	}
	regfree(&re);
	return v;
}

value eval();

value primary_level()
{
	if (++nesting > max_nesting)
		vk_error_msg_and_die("expression nested too deeply");
	value v(0LL);
	if (nextarg("quote")) {
		args++;
		if (!*args)
			syntax_error();
		v = text_value(*args++);
	} else if (nextarg("length")) {
		args++;
		value r = primary_level();
		to_text(r);
		v = value(number(strlen(r.s)));
	} else if (nextarg("match")) {
		args++;
		value l = primary_level();
		value r = primary_level();
		v = docolon(l, r);
	} else if (nextarg("index")) {
		args++;
		value l = primary_level();
		value r = primary_level();
		to_text(l);
		to_text(r);
		size_t pos = strcspn(l.s, r.s);
		v = value(l.s[pos] ? number(pos + 1) : 0LL);
	} else if (nextarg("substr")) {
		args++;
		value l = primary_level();
		value pos = primary_level();
		value len = primary_level();
		to_text(l);
		size_t size = strlen(l.s);
		// Numbers beyond 64 bits still give the right piece as the nearest
		// number; the copy is bounded by what is left of the text, not by
		// the length asked for.
		number p, n;
		// Compared as numbers: a size_t of the 32-bit target would wrap.
		if (number_of(pos, p) == not_a_number || number_of(len, n) == not_a_number || p <= 0 ||
		    p > number(size) || n <= 0)
			v = text_value("");
		else
			v = value(vk_xstrndup(l.s + p - 1,
			                      size_t(std::min(n, number(size) - (p - 1)))));
	} else if (nextarg("(")) {
		args++;
		v = eval();
		if (!nextarg(")"))
			syntax_error();
		args++;
	} else if (!*args || nextarg(")")) {
		syntax_error();
	} else {
		v = text_value(*args++);
	}
	nesting--;
	return v;
}

value match_level()
{
	value l = primary_level();
	while (nextarg(":")) {
		args++;
		value r = primary_level();
		l = docolon(l, r);
	}
	return l;
}

value multiplicative_level()
{
	value l = match_level();
	for (;;) {
		char op;
		if (nextarg("*"))
			op = '*';
		else if (nextarg("/"))
			op = '/';
		else if (nextarg("%"))
			op = '%';
		else
			return l;
		args++;
		value r = match_level();
		l = value(arithmetic(l, r, op));
	}
}

value additive_level()
{
	value l = multiplicative_level();
	for (;;) {
		char op;
		if (nextarg("+"))
			op = '+';
		else if (nextarg("-"))
			op = '-';
		else
			return l;
		args++;
		value r = multiplicative_level();
		l = value(arithmetic(l, r, op));
	}
}

enum comparison { less, less_equal, equal, not_equal, greater_equal, greater };

struct comparison_word {
	char text[3];
	comparison op;
};

constexpr comparison_word comparison_words[] = {
	{"<", less},       {"<=", less_equal},    {"=", equal}, {"==", equal},
	{"!=", not_equal}, {">=", greater_equal}, {">", greater},
};

const comparison_word *comparison_at_cursor()
{
	for (const comparison_word &w : comparison_words)
		if (nextarg(w.text))
			return &w;
	return nullptr;
}

bool compare(value &l, value &r, comparison op)
{
	int c;
	number a, b;
	number_form fa = number_of(l, a), fb = number_of(r, b);
	if (fa == not_a_number || fb == not_a_number) {
		to_text(l);
		to_text(r);
		c = strcmp(l.s, r.s);
	} else if (fa == out_of_range) {
		out_of_range_error(l);
	} else if (fb == out_of_range) {
		out_of_range_error(r);
	} else {
		c = a < b ? -1 : a > b;
	}
	switch (op) {
	case less: return c < 0;
	case less_equal: return c <= 0;
	case equal: return c == 0;
	case not_equal: return c != 0;
	case greater_equal: return c >= 0;
	default: return c > 0;
	}
}

value comparison_level()
{
	value l = additive_level();
	while (const comparison_word *w = comparison_at_cursor()) {
		args++;
		value r = additive_level();
		l = value(number(compare(l, r, w->op)));
	}
	return l;
}

value and_level()
{
	value l = comparison_level();
	while (nextarg("&")) {
		args++;
		value r = comparison_level();
		if (is_null(l) || is_null(r))
			l = value(0LL);
	}
	return l;
}

value eval()
{
	value l = and_level();
	while (nextarg("|")) {
		args++;
		value r = and_level();
		if (is_null(l))
			l = std::move(r);
	}
	return l;
}

} // namespace

int expr_main(int argc, char **argv)
{
	if (argc < 2)
		vk_error_msg_and_die("too few arguments");
	args = argv + 1;
	nesting = 0;
	value v = eval();
	if (*args)
		syntax_error();
	if (v.kind == value::integer)
		printf("%lld\n", v.i);
	else
		puts(v.s);
	vk_fflush_stdout_and_exit(is_null(v) ? 1 : 0);
}
