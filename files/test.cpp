// test and [: file, string and integer conditions, answered by the exit
// status (0 true, 1 false).  A recursive-descent parser over a cursor into
// the words of the command line; errors end the applet with status 1.

#include "common/libvk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Evaluates a condition given as separate words and turns the result into an exit status.
// test_main() first tries shortcut() for short commands, then the grammar: or_expr() calls
// and_expr(), that calls not_expr(), and that calls primary(), which returns to or_expr() for
// parentheses. They share the cursor t_wp, and each leaves it on the first word it did not take,
// so a word left over at the end is an error. The operator table gives each word a class, which
// steers the parser, and a token, which picks the test to run.
enum token : unsigned char {
	end_of_words = 0,
	file_readable = 1,
	file_writable = 2,
	file_executable = 3,
	file_exists = 4,
	file_regular = 5,
	file_directory = 6,
	file_chardev = 7,
	file_blockdev = 8,
	file_fifo = 9,
	file_socket = 10,
	file_symlink = 11,
	file_nonempty = 12,
	fd_terminal = 13,
	file_setuid = 14,
	file_setgid = 15,
	file_sticky = 16,
	file_newer = 17,
	file_older = 18,
	file_same = 19,
	file_owned = 20,
	file_group = 21,
	string_empty = 22,
	string_nonempty = 23,
	string_eq = 24,
	string_ne = 25,
	string_lt = 26,
	string_gt = 27,
	int_eq = 28,
	int_ne = 29,
	int_ge = 30,
	int_gt = 31,
	int_le = 32,
	int_lt = 33,
	op_not = 34,
	op_and = 35,
	op_or = 36,
	paren_open = 37,
	paren_close = 38,
	operand = 39,
};

enum op_class : unsigned char { unary, binary, negation, conjunction, disjunction, parenthesis };

struct test_op {
	// Room for three characters and the null, as in "-eq"; a longer operator needs a larger array.
	char text[4];
	token tok;
	op_class cls;
};

constexpr test_op test_ops[] = {
	{"-r", file_readable, unary},    {"-w", file_writable, unary},
	{"-x", file_executable, unary},  {"-e", file_exists, unary},
	{"-f", file_regular, unary},     {"-d", file_directory, unary},
	{"-c", file_chardev, unary},     {"-b", file_blockdev, unary},
	{"-p", file_fifo, unary},        {"-u", file_setuid, unary},
	{"-g", file_setgid, unary},      {"-k", file_sticky, unary},
	{"-s", file_nonempty, unary},    {"-t", fd_terminal, unary},
	{"-z", string_empty, unary},     {"-n", string_nonempty, unary},
	{"-h", file_symlink, unary},     {"-O", file_owned, unary},
	{"-G", file_group, unary},       {"-L", file_symlink, unary},
	{"-S", file_socket, unary},      {"=", string_eq, binary},
	{"!=", string_ne, binary},       {"<", string_lt, binary},
	{">", string_gt, binary},        {"-eq", int_eq, binary},
	{"-ne", int_ne, binary},         {"-ge", int_ge, binary},
	{"-gt", int_gt, binary},         {"-le", int_le, binary},
	{"-lt", int_lt, binary},         {"-nt", file_newer, binary},
	{"-ot", file_older, binary},     {"-ef", file_same, binary},
	{"!", op_not, negation},         {"-a", op_and, conjunction},
	{"-o", op_or, disjunction},      {"(", paren_open, parenthesis},
	{")", paren_close, parenthesis},
};

// Each level of parentheses costs a few stack frames; a long enough list of
// "(" words would otherwise overflow the stack.
constexpr int max_nesting = 500;

// The cursor: the next word not yet taken; the words end with a null.
char **t_wp;
// Parentheses open at the moment, not the total seen: "( a ) -a ( b )" never goes above 1.
int nesting;

// Accepts null, so callers can pass the word under the cursor without first checking for the end.
const test_op *find_op(const char *word)
{
	if (!word)
		return nullptr;
	for (const test_op &op : test_ops)
		if (strcmp(word, op.text) == 0)
			return &op;
	return nullptr;
}

const test_op *binary_op(const char *word)
{
	const test_op *op = find_op(word);
	return op && op->cls == binary ? op : nullptr;
}

bool is_bang(const char *word)
{
	return strcmp(word, "!") == 0;
}

long getn(const char *s)
{
	char *end;
	errno = 0;
	long r = strtol(s, &end, 10);
	// Only ERANGE: some C libraries also set EINVAL where there is no
	// digit, which is a bad number (or, for the empty text, 0).
	if (errno == ERANGE)
		vk_error_msg_and_die("%s: %s", s, "out of range");
	if (*vk_skip_whitespace(end))
		vk_error_msg_and_die("%s: %s", s, "bad number");
	return r;
}

bool is_group_member(gid_t gid)
{
	static gid_t *groups;
	static int ngroups = -1;

	if (gid == getgid() || gid == getegid())
		return true;
	// The supplementary groups are fetched once and kept for later calls. A failure is stored as 0
	// groups, so it is not tried again.
	if (ngroups < 0) {
		int n = getgroups(0, nullptr);
		if (n > 0) {
			groups = static_cast<gid_t *>(xmalloc(size_t(n) * sizeof *groups));
			n = getgroups(n, groups);
		}
		ngroups = n > 0 ? n : 0;
	}
	for (int i = 0; i < ngroups; i++)
		if (groups[i] == gid)
			return true;
	return false;
}

// mode: 4 read, 2 write, 1 execute.
bool has_access(const struct stat &st, unsigned mode)
{
	uid_t euid = geteuid();
	// Root may read and write whatever the mode bits say, but counts as able to execute only if at
	// least one of the three execute bits is set.
	if (euid == 0) {
		if (mode != 1)
			return true;
		return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
	}
	// Shifts the wanted bit to the one class that applies: read for the owner is 4 << 6 = 0400.
	// The classes are not combined, so an owner facing mode 0077 is refused even though group and
	// others have access.
	if (st.st_uid == euid)
		mode <<= 6;
	else if (is_group_member(st.st_gid))
		mode <<= 3;
	return (st.st_mode & mode) != 0;
}

bool file_test(const char *path, token tok)
{
	struct stat st;
	// Has to come before stat(), which follows links and so would report the target instead of the
	// link.
	if (tok == file_symlink)
		return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
	// Also covers a dangling link: stat() fails on it, so even -e is false.
	if (stat(path, &st) != 0)
		return false;
	switch (tok) {
	case file_readable: return has_access(st, 4);
	case file_writable: return has_access(st, 2);
	case file_executable: return has_access(st, 1);
	case file_exists: return true;
	case file_regular: return S_ISREG(st.st_mode);
	case file_directory: return S_ISDIR(st.st_mode);
	case file_chardev: return S_ISCHR(st.st_mode);
	case file_blockdev: return S_ISBLK(st.st_mode);
	case file_fifo: return S_ISFIFO(st.st_mode);
	case file_socket: return S_ISSOCK(st.st_mode);
	case file_nonempty: return st.st_size > 0;
	case file_setuid: return (st.st_mode & S_ISUID) != 0;
	case file_setgid: return (st.st_mode & S_ISGID) != 0;
	case file_sticky: return (st.st_mode & S_ISVTX) != 0;
	case file_owned: return st.st_uid == geteuid();
	case file_group: return st.st_gid == getegid();
	default: return false;
	}
}

bool unary_test(token tok, const char *arg)
{
	switch (tok) {
	case string_empty: return *arg == '\0';
	case string_nonempty: return *arg != '\0';
	case fd_terminal: {
		// A number beyond int names no descriptor; it must not wrap to one.
		long fd = getn(arg);
		return fd >= 0 && fd <= INT_MAX && isatty(int(fd));
	}
	// The remaining unary tokens are all file tests, with arg as the path.
	default: return file_test(arg, tok);
	}
}

int compare_mtime(const struct stat &a, const struct stat &b)
{
	// Nanoseconds decide only when the seconds are equal. The result is negative when a is older,
	// positive when a is newer.
	if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
		return a.st_mtim.tv_sec < b.st_mtim.tv_sec ? -1 : 1;
	if (a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
		return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec ? -1 : 1;
	return 0;
}

bool binary_test(const char *left, const test_op &op, const char *right)
{
	switch (op.tok) {
	case string_eq: return strcmp(left, right) == 0;
	case string_ne: return strcmp(left, right) != 0;
	case string_lt: return strcmp(left, right) < 0;
	case string_gt: return strcmp(left, right) > 0;
	default: break;
	}
	// Relies on the integer tokens being consecutive in the enum, from int_eq to int_lt; one
	// placed outside that range would fall through to the file comparisons.
	if (op.tok >= int_eq && op.tok <= int_lt) {
		long l = getn(left);
		long r = getn(right);
		switch (op.tok) {
		case int_eq: return l == r;
		case int_ne: return l != r;
		case int_ge: return l >= r;
		case int_gt: return l > r;
		case int_le: return l <= r;
		default: return l < r;
		}
	}
	struct stat a, b;
	// If either file cannot be examined, all three comparisons are false, so -nt does not treat a
	// missing file as older.
	if (stat(left, &a) != 0 || stat(right, &b) != 0)
		return false;
	switch (op.tok) {
	case file_newer: return compare_mtime(a, b) > 0;
	case file_older: return compare_mtime(a, b) < 0;
	// Device and inode together identify a file, so two hard links to it, or a symbolic link and
	// its target, are the same.
	default: return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
	}
}

// The word under the cursor is the left operand and the next one is known
// to be a binary operator.
bool binary_at_cursor()
{
	const char *left = *t_wp++;
	const test_op &op = *binary_op(*t_wp++);
	// Taken literally even when it looks like an operator: "a = -f" compares with the text "-f".
	const char *right = *t_wp;
	if (!right)
		vk_error_msg_and_die("%s: %s", op.text, "argument expected");
	t_wp++;
	return binary_test(left, op, right);
}

bool or_expr();

bool primary()
{
	const char *word = *t_wp;
	if (!word)
		vk_error_msg_and_die("argument expected");
	const test_op *op = find_op(word);
	if (op && op->tok == paren_open) {
		if (++nesting > max_nesting)
			vk_error_msg_and_die("expression nested too deeply");
		t_wp++;
		// Starts again at the lowest precedence, so a group may hold a whole expression; it stops
		// at the first word it cannot use, which must be the closing parenthesis.
		bool r = or_expr();
		const test_op *close = find_op(*t_wp);
		if (!close || close->tok != paren_close)
			vk_error_msg_and_die("closing paren expected");
		t_wp++;
		nesting--;
		return r;
	}
	// Tested before the binary form, so here "-n = x" applies -n to "=" and leaves "x" over.
	if (op && op->cls == unary) {
		const char *arg = *++t_wp;
		if (!arg)
			vk_error_msg_and_die("%s: %s", word, "argument expected");
		t_wp++;
		return unary_test(op->tok, arg);
	}
	// word is not null, so t_wp[1] is at worst the terminating null, which binary_op() accepts.
	if (binary_op(t_wp[1]))
		return binary_at_cursor();
	t_wp++;
	return *word != '\0';
}

// The negations, the -a chains and the -o chains are loops, not recursion,
// so only parentheses deepen the stack.  Both sides of -a and -o are always
// evaluated, left first.
bool not_expr()
{
	bool negate = false;
	while (*t_wp && is_bang(*t_wp)) {
		negate = !negate;
		t_wp++;
	}
	// On two bools != is exclusive or: the result is flipped when the count of "!" is odd, so "! !
	// x" equals "x".
	return primary() != negate;
}

bool next_is(token tok)
{
	// At the end of the words the lookup gives null, which ends the loops in and_expr() and
	// or_expr().
	const test_op *op = find_op(*t_wp);
	return op && op->tok == tok;
}

bool and_expr()
{
	bool r = not_expr();
	while (next_is(op_and)) {
		t_wp++;
		// Evaluated into its own variable because evaluating is also what moves the cursor; r &&
		// not_expr() would leave the right side's words untaken whenever r is false.
		bool right = not_expr();
		r = r && right;
	}
	return r;
}

bool or_expr()
{
	// Each side is a whole -a chain, so -a binds tighter: "a -o b -a c" means a or (b and c).
	bool r = and_expr();
	while (next_is(op_or)) {
		t_wp++;
		bool right = and_expr();
		r = r || right;
	}
	return r;
}

// The fixed cases for one to four words, before the grammar; -1 when none
// applies.
int shortcut(char **words, int n)
{
	switch (n) {
	// No words at all is false, not an error.
	case 0: return 1;
	case 1: return words[0][0] ? 0 : 1;
	case 2:
		if (is_bang(words[0]))
			return words[1][0] ? 1 : 0;
		break;
	case 3:
		// A binary operator in the middle decides the meaning whatever the left word looks like:
		// "( = )" compares two strings, where primary() would open a group. A leading "!" is left
		// to the grammar.
		if (binary_op(words[1]) && !is_bang(words[0])) {
			t_wp = words;
			return binary_at_cursor() ? 0 : 1;
		}
		break;
	case 4:
		if (is_bang(words[0]) && binary_op(words[2])) {
			// The cursor starts after the "!", and the two statuses are swapped to apply it: "! a
			// = b" gives 0.
			t_wp = words + 1;
			return binary_at_cursor() ? 1 : 0;
		}
		break;
	default: break;
	}
	return -1;
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc < 1)
		return 1;
	if (strcmp(vk_applet_name, "[") == 0) {
		if (strcmp(argv[argc - 1], "]") != 0)
			vk_error_msg_and_die("missing ]");
		// The parser stops at a null word, so the null must stand where "]" was, and the count
		// must shrink for shortcut() to pick the right case.
		argv[--argc] = nullptr;
	}
	int r = shortcut(argv + 1, argc - 1);
	if (r >= 0)
		return r;

	nesting = 0;
	t_wp = argv + 1;
	bool result = or_expr();
	// For "a b c" the grammar takes "a" and stops at "b", which is no operator, so "b" is reported
	// here.
	if (*t_wp)
		vk_error_msg_and_die("%s: %s", *t_wp, "unknown operand");
	return result ? 0 : 1;
}
