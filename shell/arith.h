// Integer arithmetic of $(( )): 64-bit signed values, C operators and
// precedence, variables by name through the caller's callbacks.  Knows
// nothing of the shell's storage, so it can be tried on its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace msh {

struct arith_env {
	// The text of variable name, or null when it is unset.
	const char *(*get)(std::string_view name, void *ctx);
	// Gives variable name the value; false when it cannot (the callback
	// has said why).
	bool (*set)(std::string_view name, int64_t value, void *ctx);
	void *ctx;
};

enum class arith_status : uint8_t {
	ok,
	expecting_primary,
	expecting_eof,
	expecting_paren,
	expecting_colon,
	division_by_zero,
	overflow,
	too_deep,
	illegal_number, // a variable's text is not a number: `bad` holds it
	assign_failed,  // the set callback refused and reported
};

struct arith_result {
	int64_t value;
	arith_status status;
	std::string_view bad;
};

// Nesting of parentheses and unary operators allowed in one expression.
inline constexpr int ARITH_DEPTH = 64;

// expr ends at its first zero byte.
arith_result arith_eval(const char *expr, const arith_env &env);

// The words that follow "arithmetic expression: " for a failure of the
// expression itself; null for ok, illegal_number and assign_failed.
const char *arith_message(arith_status s);

// A variable's text as a number: blanks around it, an optional sign, then
// decimal, 0-octal or 0x-hex digits.  An empty or all-blank text is 0.
bool arith_number(const char *text, int64_t *out);

} // namespace msh
