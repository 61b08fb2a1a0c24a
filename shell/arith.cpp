// Integer arithmetic of $(( )): a precedence-climbing evaluator that works
// while it parses, one function for every level.  The branch not taken by
// &&, || and ?: is parsed with evaluation off, so it neither assigns nor
// fails on its values.  Every result that does not fit in 64 bits is an
// error, never a wrapped value.

#include "shell/arith.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace msh {

namespace {

// The one-character operators, in the order of their tokens.
constexpr char single_ops[] = "*/%+-<>&^|!~()?:=";

// Operators count from 1: op 0 is an assignment without one.
enum tok : uint8_t {
	T_MUL = 1,
	T_DIV,
	T_MOD,
	T_ADD,
	T_SUB,
	T_LT,
	T_GT,
	T_BAND,
	T_BXOR,
	T_BOR,
	T_NOT,
	T_TILDE,
	T_LP,
	T_RP,
	T_QUESTION,
	T_COLON,
	T_ASSIGN, // '=' or an operator and '=' (the operator in op)
	T_SHL,
	T_SHR,
	T_LAND,
	T_LOR,
	T_LE,
	T_GE,
	T_EQ,
	T_NE,
	T_END,
	T_NUM,
	T_NAME,
	T_BAD,
};

// Binding strength of each token as an operator between two operands (0:
// none); ?: binds least, unary operators most.
constexpr int PREC_TERNARY = 1;
constexpr int PREC_UNARY = 12;
constexpr uint8_t prec_of[T_END] = {
	0, 11, 11, 11, 10, 10, 8, 8, 6, 5, 4, 0, 0, 0, 0, PREC_TERNARY, 0, 0, 9, 9, 3, 2, 8, 8, 7, 7,
};
// For a comparison, the outcomes it holds for: bit 0 less, bit 1 equal,
// bit 2 greater.
constexpr uint8_t holds_for[T_END] = {
	0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 6, 2, 5,
};

// The token that the operator twice is, and the one that it and '=' are.
constexpr uint8_t twice[T_ASSIGN + 1] = {
	0, 0, 0, 0, 0, 0, T_SHL, T_SHR, T_LAND, 0, T_LOR,
};
constexpr uint8_t with_equals[T_LOR + 1] = {
	0, T_ASSIGN, T_ASSIGN, T_ASSIGN, T_ASSIGN, T_ASSIGN, T_LE, T_GE, T_ASSIGN, T_ASSIGN, T_ASSIGN,
	T_NE,     0,        0,        0,        0,        0,    T_EQ, T_ASSIGN, T_ASSIGN,
};

inline bool is_blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool is_name_start(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_name_char(char c)
{
	return is_name_start(c) || (c >= '0' && c <= '9');
}
// Reads digits at p as a C constant would be read (0x hex, 0 octal, else
// decimal).  Returns the position after them, or null when there is no
// digit or the magnitude passes limit.
const char *scan_digits(const char *p, uint64_t limit, uint64_t *out)
{
	if (*p < '0' || *p > '9')
		return nullptr;
	char *q;
	errno = 0;
	*out = strtoull(p, &q, 0);
	return errno || *out > limit ? nullptr : q;
}

struct arith_parser {
	const char *p = nullptr;
	const arith_env *env = nullptr;
	arith_status status = arith_status::ok;
	std::string_view bad;
	int depth = 0;
	// the current token
	uint8_t token = T_END;
	uint8_t op = 0;
	int64_t num = 0;
	std::string_view name;

	bool failed() const { return status != arith_status::ok; }
	int64_t fail(arith_status s)
	{
		if (status == arith_status::ok)
			status = s;
		return 0;
	}

	void next()
	{
		while (is_blank(*p))
			p++;
		char c = *p;
		op = 0;
		token = T_BAD;
		if (!c) {
			token = T_END;
		} else if (c >= '0' && c <= '9') {
			uint64_t v;
			const char *q = scan_digits(p, uint64_t(INT64_MAX), &v);
			if (!q) {
				fail(arith_status::overflow);
				return;
			}
			p = q;
			num = int64_t(v);
			token = T_NUM;
		} else if (is_name_start(c)) {
			const char *s = p;
			while (is_name_char(*p))
				p++;
			name = std::string_view(s, size_t(p - s));
			token = T_NAME;
		} else if (const char *s = strchr(single_ops, c)) {
			uint8_t t = uint8_t(s - single_ops + 1);
			p++;
			// << >> && || are the operator twice.
			if (*p == c && twice[t]) {
				t = twice[t];
				p++;
			}
			if (*p == '=' && with_equals[t]) {
				uint8_t e = with_equals[t];
				if (e == T_ASSIGN)
					op = t;
				t = e;
				p++;
			}
			token = t;
		}
	}

	int64_t lookup(std::string_view n)
	{
		const char *text = env->get(n, env->ctx);
		int64_t v = 0;
		if (text && !arith_number(text, &v)) {
			bad = text;
			return fail(arith_status::illegal_number);
		}
		return v;
	}

	int64_t apply(uint8_t o, int64_t a, int64_t b)
	{
		if (uint8_t holds = holds_for[o]) {
			int outcome = a < b ? 1 : a == b ? 2 : 4;
			return (holds & outcome) != 0;
		}
		int64_t r = 0;
		switch (o) {
		case T_MUL:
			// Checked by division, which the program has anyway; the
			// overflow built-in is long code on a 32-bit processor.
			r = int64_t(uint64_t(a) * uint64_t(b));
			if (a && (r / a != b || (a == -1 && b == INT64_MIN)))
				return fail(arith_status::overflow);
			return r;
		case T_DIV:
		case T_MOD:
			if (b == 0)
				return fail(arith_status::division_by_zero);
			if (b == -1)
				return o == T_MOD ? 0 : apply(T_SUB, 0, a);
			return o == T_DIV ? a / b : a % b;
		// Wrapped when the result's sign is neither operand's (for +) or
		// not the first's where the operands' signs differ (for -).
		case T_ADD:
			r = int64_t(uint64_t(a) + uint64_t(b));
			if (((a ^ r) & (b ^ r)) < 0)
				return fail(arith_status::overflow);
			return r;
		case T_SUB:
			r = int64_t(uint64_t(a) - uint64_t(b));
			if (((a ^ b) & (a ^ r)) < 0)
				return fail(arith_status::overflow);
			return r;
		// The count is taken modulo 64, as the host's own shift does it.
		case T_SHL:
			return int64_t(uint64_t(a) << (b & 63));
		case T_SHR:
			return a >> (b & 63);
		case T_BAND:
			return a & b;
		case T_BXOR:
			return a ^ b;
		case T_BOR:
			return a | b;
		}
		// Op 0: a plain assignment, which gives b.
		return b;
	}

	// The operand after the current token and every operator after it
	// that binds at least min; min 0 also takes an assignment.  Ends at the
	// first token that it does not take.  What nests in an operand
	// (parentheses, unary operators) counts towards the limit.
	int64_t expr(int min, bool noeval)
	{
		next();
		if (++depth > ARITH_DEPTH)
			return fail(arith_status::too_deep);
		uint8_t t = token;
		std::string_view n = name;
		int64_t v = num;
		if (t == T_LP) {
			v = expr(0, noeval);
			if (!failed() && token != T_RP)
				fail(arith_status::expecting_paren);
		} else if (t == T_ADD || t == T_SUB || t == T_NOT || t == T_TILDE) {
			// +x, -x, !x and ~x as 0 + x, 0 - x, 0 == x and -1 ^ x.
			int64_t rhs = expr(PREC_UNARY, noeval);
			if (!noeval && !failed())
				v = apply(t == T_NOT ? uint8_t(T_EQ) : t == T_TILDE ? uint8_t(T_BXOR) : t, t == T_TILDE ? -1 : 0, rhs);
		} else if (t != T_NUM && t != T_NAME) {
			fail(arith_status::expecting_primary);
		}
		depth--;
		if (t == T_NAME) {
			// Where an assignment may stand, the token after the name is
			// read before its value; elsewhere the value comes first (and
			// so do its errors).
			uint8_t o = 0;
			bool assign = false;
			int64_t rhs = 0;
			if (!min) {
				next();
				o = op;
				assign = token == T_ASSIGN;
				if (assign)
					rhs = expr(0, noeval);
			}
			v = 0;
			// A plain assignment does not read the old value.
			if (!noeval && (!assign || (o && !failed())))
				v = lookup(n);
			if (assign) {
				if (!noeval && !failed()) {
					v = apply(o, v, rhs);
					if (!failed() && !env->set(n, v, env->ctx))
						fail(arith_status::assign_failed);
				}
				return v;
			}
		}
		if (t == T_LP || t == T_NUM || (t == T_NAME && min))
			next();
		while (!failed()) {
			uint8_t o = token;
			int prec = o < T_END ? prec_of[o] : 0;
			if (!prec || prec < min)
				break;
			if (o == T_QUESTION) {
				int64_t a = expr(0, noeval || !v);
				if (!failed() && token != T_COLON)
					fail(arith_status::expecting_colon);
				int64_t b = expr(PREC_TERNARY, noeval || v);
				v = v ? a : b;
			} else if (o == T_LAND || o == T_LOR) {
				bool decided = o == T_LAND ? !v : v != 0;
				int64_t rhs = expr(prec + 1, noeval || decided);
				v = o == T_LAND ? (v && rhs) : (v || rhs);
			} else {
				int64_t rhs = expr(prec + 1, noeval);
				if (!failed() && !noeval)
					v = apply(o, v, rhs);
			}
		}
		return v;
	}
};

} // namespace

bool arith_number(const char *text, int64_t *out)
{
	const char *p = text;
	while (is_blank(*p))
		p++;
	*out = 0;
	if (!*p)
		return true;
	bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	uint64_t v;
	const char *q = scan_digits(p, uint64_t(INT64_MAX) + negative, &v);
	if (!q)
		return false;
	while (is_blank(*q))
		q++;
	if (*q)
		return false;
	*out = negative ? int64_t(0 - v) : int64_t(v);
	return true;
}

arith_result arith_eval(const char *expr, const arith_env &env)
{
	arith_parser ps;
	ps.p = expr;
	ps.env = &env;
	int64_t v = ps.expr(0, false);
	if (!ps.failed() && ps.token != T_END)
		ps.fail(arith_status::expecting_eof);
	return {ps.failed() ? 0 : v, ps.status, ps.bad};
}

const char *arith_message(arith_status s)
{
	if (s == arith_status::ok || s >= arith_status::illegal_number)
		return nullptr;
	// One text after the other, in the order of the statuses.
	const char *m = "expecting primary\0expecting EOF\0expecting ')'\0expecting ':'\0"
	                "division by zero\0result out of range\0nested too deeply";
	for (int i = int(s); --i > 0;)
		m += strlen(m) + 1;
	return m;
}

} // namespace msh
