// $(( )) arithmetic: a table of expressions with the value dash gives for
// each (dash -c 'echo $((EXPR))' with the same variables), then the cases
// where dash wraps or crashes and we report the overflow instead.

#include "shell/arith.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace msh;

struct vars {
	std::map<std::string, std::string> v{{"x", "5"},   {"y", "010"}, {"h", "0x1f"},
	                                     {"bad", "abc"}, {"e", ""},    {"n", "-3"},
	                                     {"s", " 7 "}, {"ro", "1"}};
	int sets = 0;
};

const char *get_var(std::string_view name, void *ctx)
{
	auto &m = static_cast<vars *>(ctx)->v;
	auto it = m.find(std::string(name));
	return it == m.end() ? nullptr : it->second.c_str();
}

bool set_var(std::string_view name, int64_t value, void *ctx)
{
	auto *vs = static_cast<vars *>(ctx);
	if (name == "ro")
		return false;
	vs->sets++;
	vs->v[std::string(name)] = std::to_string(value);
	return true;
}

// The value, or "error: " and the message; then the variables that
// changed, as "name=value" words.
std::string run(const std::string &expr, vars &vs)
{
	arith_env env{get_var, set_var, &vs};
	arith_result r = arith_eval(expr.c_str(), env);
	if (r.status == arith_status::illegal_number)
		return "error: Illegal number: " + std::string(r.bad);
	if (r.status == arith_status::assign_failed)
		return "error: refused";
	if (r.status != arith_status::ok)
		return std::string("error: ") + arith_message(r.status);
	return std::to_string(r.value);
}

std::string changed(const vars &vs)
{
	vars fresh;
	std::string out;
	for (auto &[k, val] : vs.v) {
		auto it = fresh.v.find(k);
		if (it != fresh.v.end() && it->second == val)
			continue;
		if (!out.empty())
			out += ' ';
		out += k + "=" + val;
	}
	return out;
}

struct arith_case {
	const char *expr;
	const char *result;
	const char *after;
};

const arith_case same_as_dash[] = {
	{"1+2*3", "7", ""},
	{"(1+2)*3", "9", ""},
	{"1-2-3", "-4", ""},
	{"2*3+4*5", "26", ""},
	{"10/3", "3", ""},
	{"-7/2", "-3", ""},
	{"7%-3", "1", ""},
	{"-7%3", "-1", ""},
	{"1<2==1", "1", ""},
	{"6&3^1|8", "11", ""},
	{"-2>>1", "-1", ""},
	{"1<<4", "16", ""},
	{"1<<63", "-9223372036854775808", ""},
	{"1<<64", "1", ""},
	{"1<<-1", "-9223372036854775808", ""},
	{"~0", "-1", ""},
	{"!5", "0", ""},
	{"!0", "1", ""},
	{"- -5", "5", ""},
	{"++x", "5", ""},
	{"-x", "-5", ""},
	{"1?2:3", "2", ""},
	{"0?2:3", "3", ""},
	{"1?2:0?4:5", "2", ""},
	{"0?2:0?4:5", "5", ""},
	{"3>2>1", "0", ""},
	{"1&&2", "1", ""},
	{"0&&1/0", "0", ""},
	{"1||1/0", "1", ""},
	{"0?1/0:2", "2", ""},
	{"0||0", "0", ""},
	{"2||0", "1", ""},
	{" 010 + 0x10 ", "24", ""},
	{"0X1f", "31", ""},
	{"077", "63", ""},
	{"0", "0", ""},
	{"x", "5", ""},
	{"y", "8", ""},
	{"h", "31", ""},
	{"n", "-3", ""},
	{"s", "7", ""},
	{"e", "0", ""},
	{"unset_var", "0", ""},
	{"A1", "0", ""},
	{"_x", "0", ""},
	{"x=3", "3", "x=3"},
	{"x+=2", "7", "x=7"},
	{"x-=7", "-2", "x=-2"},
	{"x*=4", "20", "x=20"},
	{"x/=2", "2", "x=2"},
	{"x%=3", "2", "x=2"},
	{"x<<=2", "20", "x=20"},
	{"x>>=1", "2", "x=2"},
	{"x&=4", "4", "x=4"},
	{"x^=1", "4", "x=4"},
	{"x|=8", "13", "x=13"},
	{"a=b=4", "4", "a=4 b=4"},
	{"x=1?2:3", "2", "x=2"},
	{"1?x=7:9", "7", "x=7"},
	{"(((((1)))))", "1", ""},
	{"1 != 1", "0", ""},
	{"1 == 1", "1", ""},
	{"1 <= 1", "1", ""},
	{"2 >= 3", "0", ""},
	{"9223372036854775807", "9223372036854775807", ""},
	{"-9223372036854775807-1", "-9223372036854775808", ""},
	{"1/0", "error: division by zero", ""},
	{"1%0", "error: division by zero", ""},
	{"x/=0", "error: division by zero", ""},
	{"1 2", "error: expecting EOF", ""},
	{"(1", "error: expecting ')'", ""},
	{"1?2", "error: expecting ':'", ""},
	{"1?2:", "error: expecting primary", ""},
	{"(1))", "error: expecting EOF", ""},
	{")", "error: expecting primary", ""},
	{"1 ? 2 3", "error: expecting ':'", ""},
	{"0 ? 1 : z=3", "error: expecting EOF", ""},
	{"x=", "error: expecting primary", ""},
	{"=1", "error: expecting primary", ""},
	{"5 += 1", "error: expecting EOF", ""},
	{"(x)=1", "error: expecting EOF", ""},
	{"x y", "error: expecting EOF", ""},
	{"1 +", "error: expecting primary", ""},
	{"08", "error: expecting EOF", ""},
	{"0x", "error: expecting EOF", ""},
	{"0x1g", "error: expecting EOF", ""},
	{"1e3", "error: expecting EOF", ""},
	{"x++", "error: expecting primary", ""},
	{"2**3", "error: expecting primary", ""},
	{"1,2", "error: expecting EOF", ""},
	{"$", "error: expecting primary", ""},
	{"\"1\"", "error: expecting primary", ""},
	{"bad", "error: Illegal number: abc", ""},
	{"bad+1", "error: Illegal number: abc", ""},
	{"0&&bad", "0", ""},
};

TEST(ShellArith, SameAsDash)
{
	for (const arith_case &c : same_as_dash) {
		vars vs;
		EXPECT_EQ(run(c.expr, vs), c.result) << c.expr;
		EXPECT_EQ(changed(vs), c.after) << c.expr;
	}
}

// dash wraps these, clamps the constants or dies of SIGFPE; a value that
// does not fit in 64 bits is an error here.
const arith_case out_of_range[] = {
	{"9223372036854775807+1", "error: result out of range", ""},
	{"-9223372036854775807-2", "error: result out of range", ""},
	{"3037000500*3037000500", "error: result out of range", ""},
	{"-(-9223372036854775807-1)", "error: result out of range", ""},
	{"(-9223372036854775807-1)/-1", "error: result out of range", ""},
	{"(-9223372036854775807-1)%-1", "0", ""},
	{"99999999999999999999", "error: result out of range", ""},
	{"0x8000000000000000", "error: result out of range", ""},
	{"0 && 99999999999999999999", "error: result out of range", ""},
	{"x=9223372036854775807", "9223372036854775807", "x=9223372036854775807"},
	{"x+=9223372036854775807", "error: result out of range", ""},
	{"0 && (x+=9223372036854775807)", "0", ""},
};

TEST(ShellArith, OverflowIsAnError)
{
	for (const arith_case &c : out_of_range) {
		vars vs;
		EXPECT_EQ(run(c.expr, vs), c.result) << c.expr;
		EXPECT_EQ(changed(vs), c.after) << c.expr;
	}
}

TEST(ShellArith, NotTakenBranchesNeitherAssignNorFail)
{
	const arith_case cases[] = {
		{"0 && (x=1)", "0", ""},
		{"1 || (x=1)", "1", ""},
		{"1 ? 2 : (x=1)", "2", ""},
		{"0 ? (x=1) : 3", "3", ""},
		{"0 && bad", "0", ""},
		{"0 && (1/0) || 4", "1", ""},
		{"1 ? 1 : 0 ? 1/0 : x/=0", "error: expecting EOF", ""},
		{"1 ? 1 : (0 ? 1/0 : (x/=0))", "1", ""},
	};
	for (const arith_case &c : cases) {
		vars vs;
		EXPECT_EQ(run(c.expr, vs), c.result) << c.expr;
		EXPECT_EQ(changed(vs), c.after) << c.expr;
		EXPECT_EQ(vs.sets, 0) << c.expr;
	}
}

TEST(ShellArith, RefusedAssignmentStopsTheExpression)
{
	vars vs;
	EXPECT_EQ(run("ro=2", vs), "error: refused");
	EXPECT_EQ(run("(x=1) + (ro+=1)", vs), "error: refused");
	EXPECT_EQ(vs.v["x"], "1");
}

TEST(ShellArith, NestingIsBounded)
{
	std::string ok(ARITH_DEPTH - 1, '(');
	ok += "1" + std::string(ARITH_DEPTH - 1, ')');
	vars vs;
	EXPECT_EQ(run(ok, vs), "1");
	std::string deep(100000, '(');
	EXPECT_EQ(run(deep, vs), "error: nested too deeply");
	EXPECT_EQ(run(std::string(100000, '-') + "1", vs), "error: nested too deeply");
	EXPECT_EQ(run(std::string(100000, '!') + "1", vs), "error: nested too deeply");
}

TEST(ShellArith, VariableTexts)
{
	const struct {
		const char *text;
		bool ok;
		int64_t value;
	} cases[] = {
		{"", true, 0},
		{"   ", true, 0},
		{" 3 ", true, 3},
		{"+4", true, 4},
		{"-3", true, -3},
		{"010", true, 8},
		{"0x10", true, 16},
		{"0X1f", true, 31},
		{"-9223372036854775808", true, INT64_MIN},
		{"9223372036854775807", true, INT64_MAX},
		{"9223372036854775808", false, 0},
		{"1+2", false, 0},
		{"08", false, 0},
		{"0x", false, 0},
		{"1.5", false, 0},
		{"- 3", false, 0},
		{"-", false, 0},
		{"abc", false, 0},
	};
	for (auto &c : cases) {
		int64_t v = 77;
		EXPECT_EQ(arith_number(c.text, &v), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(v, c.value) << c.text;
		}
	}
}

} // namespace
