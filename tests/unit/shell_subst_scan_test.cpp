// The end of a $( ), $(( )) or ${ }: each row is the text after the
// opening, and what is left of it after the character that closes it
// ("UNCLOSED" when nothing does).

#include "shell/subst_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string rest_after_close(const std::string &text, char closer = ')')
{
	msh::subst_scan scan(closer);
	for (size_t i = 0; i < text.size(); i++)
		if (scan.feed(static_cast<unsigned char>(text[i])))
			return scan.failed() ? "FAILED" : text.substr(i + 1);
	return "UNCLOSED";
}

struct scan_case {
	const char *text;
	const char *rest;
};

const scan_case paren_cases[] = {
	{"echo a) b", " b"},
	{"echo ')' \")\" \\)) b", " b"},
	{"echo $(echo x) y) z", " z"},
	{"echo `echo )`) z", " z"},
	{"echo \"$(echo \")\")\") z", " z"},
	{"case a in a) echo x;; esac) z", " z"},
	{"case a in (a) echo x;; esac) z", " z"},
	{"echo case) z", "UNCLOSED"},
	{"echo a # comment )\n) z", " z"},
	{"echo a#b) z", " z"},
	{"echo ${x%)}) z", " z"},
	{"((1+2)*3)) z", " z"},
	{"(1<<2)) z", " z"},
	{"(x<<y))\n) z", "\n) z"},
	{"cat <<E\n)'\nE\n) z", " z"},
	{"cat <<-'E' # c\n\t)\"\n\tE\n) z", " z"},
	{"cat <<E\nE \n)\nE\n) z", " z"},
	{"echo \"$((1<<2))\"\n) z", " z"},
	{"echo (", "UNCLOSED"},
	{"echo '", "UNCLOSED"},
};

TEST(ShellSubstScan, FindsTheClosingParenthesis)
{
	for (const scan_case &c : paren_cases)
		EXPECT_EQ(rest_after_close(c.text), c.rest) << c.text;
}

TEST(ShellSubstScan, FindsTheClosingBrace)
{
	EXPECT_EQ(rest_after_close("x} y", '}'), " y");
	EXPECT_EQ(rest_after_close("1?\"a ${0##*/} `b}` }\"} y", '}'), " y");
	EXPECT_EQ(rest_after_close("x#*}} y", '}'), "} y");
	EXPECT_EQ(rest_after_close("x:-'}'} y", '}'), " y");
}

TEST(ShellSubstScan, GivesUpPastItsDepth)
{
	EXPECT_EQ(rest_after_close(std::string(100, '(')), "FAILED");
}

// Comments are dropped from the text, unless a here-document may follow.
TEST(ShellSubstScan, TellsWhatToKeep)
{
	auto kept = [](const std::string &text) {
		msh::subst_scan scan;
		std::string out;
		for (char ch : text) {
			bool closes = scan.feed(static_cast<unsigned char>(ch));
			if (scan.keep())
				out += ch;
			if (closes)
				break;
		}
		return out;
	};
	EXPECT_EQ(kept("echo a # note\necho b)"), "echo a \necho b)");
	EXPECT_EQ(kept("cat <<E\n# body\nE\n)"), "cat <<E\n# body\nE\n)");
}

} // namespace
