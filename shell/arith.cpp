// Integer arithmetic of $(( )): a precedence-climbing evaluator that works
// while it parses.  The branch not taken by &&, || and ?: is parsed with
// evaluation off, so it neither assigns nor fails on its values.  Every
// result that does not fit in 64 bits is an error, never a wrapped value.

#include "shell/arith.h"

#include <cerrno>
#include <cstdlib>

namespace msh {

namespace {

enum tok : uint8_t {
	T_END,
	T_NUM,
	T_NAME,
	T_LP,
	T_RP,
	T_QUESTION,
	T_COLON,
	T_NOT,
	T_TILDE,
	T_ASSIGN, // '=' or an operator and '=' (the operator in op)
	T_BAD,
	// binary operators, in the order of prec_of below
	T_MUL,
	T_DIV,
	T_MOD,
	T_ADD,
	T_SUB,
	T_SHL,
	T_SHR,
	T_LT,
	T_LE,
	T_GT,
	T_GE,
	T_EQ,
	T_NE,
	T_BAND,
	T_BXOR,
	T_BOR,
	T_LAND,
	T_LOR,
};

// Binding strength of each binary operator, from T_MUL on.
constexpr uint8_t prec_of[] = {10, 10, 10, 9, 9, 8, 8, 7, 7, 7, 7, 6, 6, 5, 4, 3, 2, 1};

struct op_row {
	char text[4];
	uint8_t token;
	uint8_t op; // for T_ASSIGN: the operator applied before storing
};

// Longest first, so "<<=" is not read as "<<" and "=".
constexpr op_row op_table[] = {
	{"<<=", T_ASSIGN, T_SHL}, {">>=", T_ASSIGN, T_SHR}, {"<<", T_SHL, 0},
	{">>", T_SHR, 0},         {"<=", T_LE, 0},          {">=", T_GE, 0},
	{"==", T_EQ, 0},          {"!=", T_NE, 0},          {"&&", T_LAND, 0},
	{"||", T_LOR, 0},         {"+=", T_ASSIGN, T_ADD},  {"-=", T_ASSIGN, T_SUB},
	{"*=", T_ASSIGN, T_MUL},  {"/=", T_ASSIGN, T_DIV},  {"%=", T_ASSIGN, T_MOD},
	{"&=", T_ASSIGN, T_BAND}, {"^=", T_ASSIGN, T_BXOR}, {"|=", T_ASSIGN, T_BOR},
	{"+", T_ADD, 0},          {"-", T_SUB, 0},          {"*", T_MUL, 0},
	{"/", T_DIV, 0},          {"%", T_MOD, 0},          {"<", T_LT, 0},
	{">", T_GT, 0},           {"&", T_BAND, 0},         {"^", T_BXOR, 0},
	{"|", T_BOR, 0},          {"!", T_NOT, 0},          {"~", T_TILDE, 0},
	{"(", T_LP, 0},           {")", T_RP, 0},           {"?", T_QUESTION, 0},
	{":", T_COLON, 0},        {"=", T_ASSIGN, 0},
};

inline bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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
		if (!*p) {
			token = T_END;
			return;
		}
		if (*p >= '0' && *p <= '9') {
			uint64_t v;
			const char *q = scan_digits(p, uint64_t(INT64_MAX), &v);
			if (!q) {
				fail(arith_status::overflow);
				token = T_BAD;
				return;
			}
			p = q;
			num = int64_t(v);
			token = T_NUM;
			return;
		}
		if (is_name_start(*p)) {
			const char *s = p;
			while (is_name_char(*p))
				p++;
			name = std::string_view(s, size_t(p - s));
			token = T_NAME;
			return;
		}
		for (const op_row &r : op_table) {
			size_t n = 0;
			while (r.text[n] && p[n] == r.text[n])
				n++;
			if (!r.text[n]) {
				p += n;
				token = r.token;
				op = r.op;
				return;
			}
		}
		token = T_BAD;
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
		case T_ADD:
			if (__builtin_add_overflow(a, b, &r))
				return fail(arith_status::overflow);
			return r;
		case T_SUB:
			if (__builtin_sub_overflow(a, b, &r))
				return fail(arith_status::overflow);
			return r;
		// The count is taken modulo 64, as the host's own shift does it.
		case T_SHL:
			return int64_t(uint64_t(a) << (b & 63));
		case T_SHR:
			return a >> (b & 63);
		case T_LT:
		case T_LE:
		case T_GT:
		case T_GE:
		case T_EQ:
		case T_NE: {
			// One comparison for the six: bit 0 less, bit 1 equal, bit 2
			// greater, and for each operator the outcomes it is true for.
			static constexpr uint8_t holds[] = {1, 3, 4, 6, 2, 5};
			int outcome = a < b ? 1 : a == b ? 2 : 4;
			return (holds[o - T_LT] & outcome) != 0;
		}
		case T_BAND:
			return a & b;
		case T_BXOR:
			return a ^ b;
		case T_BOR:
			return a | b;
		}
		return 0;
	}

	int64_t unary(bool noeval)
	{
		if (++depth > ARITH_DEPTH)
			return fail(arith_status::too_deep);
		int64_t v = 0;
		uint8_t t = token;
		switch (t) {
		case T_ADD:
		case T_SUB:
		case T_NOT:
		case T_TILDE:
			next();
			v = unary(noeval);
			if (failed() || noeval)
				break;
			if (t == T_SUB)
				v = apply(T_SUB, 0, v);
			else if (t == T_NOT)
				v = !v;
			else if (t == T_TILDE)
				v = ~v;
			break;
		case T_LP:
			next();
			v = assign(noeval);
			if (failed())
				break;
			if (token != T_RP)
				return fail(arith_status::expecting_paren);
			next();
			break;
		case T_NUM:
			v = num;
			next();
			break;
		case T_NAME:
			if (!noeval)
				v = lookup(name);
			next();
			break;
		default:
			return fail(arith_status::expecting_primary);
		}
		depth--;
		return v;
	}

	int64_t binary(int min_prec, bool noeval)
	{
		int64_t lhs = unary(noeval);
		while (!failed() && token >= T_MUL) {
			uint8_t o = token;
			int prec = prec_of[o - T_MUL];
			if (prec < min_prec)
				break;
			next();
			if (o == T_LAND || o == T_LOR) {
				bool decided = o == T_LAND ? !lhs : lhs != 0;
				int64_t rhs = binary(prec + 1, noeval || decided);
				lhs = o == T_LAND ? (lhs && rhs) : (lhs || rhs);
				continue;
			}
			int64_t rhs = binary(prec + 1, noeval);
			if (!failed() && !noeval)
				lhs = apply(o, lhs, rhs);
		}
		return lhs;
	}

	int64_t ternary(bool noeval)
	{
		int64_t c = binary(1, noeval);
		if (failed() || token != T_QUESTION)
			return c;
		next();
		int64_t a = assign(noeval || !c);
		if (failed())
			return 0;
		if (token != T_COLON)
			return fail(arith_status::expecting_colon);
		next();
		int64_t b = ternary(noeval || c);
		return c ? a : b;
	}

	int64_t assign(bool noeval)
	{
		if (token == T_NAME) {
			const char *saved_p = p;
			std::string_view n = name;
			next();
			if (token == T_ASSIGN) {
				uint8_t o = op;
				next();
				int64_t v = assign(noeval);
				if (failed() || noeval)
					return v;
				if (o)
					v = apply(o, lookup(n), v);
				if (!failed() && !env->set(n, v, env->ctx))
					return fail(arith_status::assign_failed);
				return v;
			}
			p = saved_p;
			name = n;
			token = T_NAME;
		}
		return ternary(noeval);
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
	ps.next();
	int64_t v = ps.assign(false);
	if (!ps.failed() && ps.token != T_END)
		ps.fail(arith_status::expecting_eof);
	return {ps.failed() ? 0 : v, ps.status, ps.bad};
}

const char *arith_message(arith_status s)
{
	switch (s) {
	case arith_status::expecting_primary:
		return "expecting primary";
	case arith_status::expecting_eof:
		return "expecting EOF";
	case arith_status::expecting_paren:
		return "expecting ')'";
	case arith_status::expecting_colon:
		return "expecting ':'";
	case arith_status::division_by_zero:
		return "division by zero";
	case arith_status::overflow:
		return "result out of range";
	case arith_status::too_deep:
		return "nested too deeply";
	default:
		return nullptr;
	}
}

} // namespace msh
