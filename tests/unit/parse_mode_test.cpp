#include "common/fs.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr mode_t DIR = S_IFDIR;

struct mode_case {
	mode_t start;
	const char *text;
	mode_t mask;
	bool valid;
	mode_t expected;
	// GNU chmod on a file of the start mode under the same umask ends the
	// same way.  false where this parser deliberately differs.
	bool gnu_agrees;
};

constexpr mode_case cases[] = {
	// Octal texts replace the mode.
	{0644, "755", 022, true, 0755, true},
	{0644, "7777", 022, true, 07777, true},
	{0644, "4755", 022, true, 04755, true},
	{0644, "0", 022, true, 0, true},
	{0644, "0000000644", 022, true, 0644, true},
	{0644, "10000", 022, false, 0, false},
	{0644, "0755x", 022, false, 0, false},
	{0644, "8", 022, false, 0, false},
	{0644, "79", 022, false, 0, false},
	// Who letters and actions.
	{0644, "u+x", 022, true, 0744, true},
	{0644, "go=", 022, true, 0600, true},
	{0644, "a=rwx", 022, true, 0777, true},
	{0644, "g=u", 022, true, 0664, true},
	{0644, "u+s", 022, true, 04644, true},
	{0644, "+x", 022, true, 0755, true},
	// GNU refuses an empty text; here it is valid and changes nothing.
	{0644, "", 022, true, 0644, false},
	{0644, "u=u", 022, true, 0644, true},
	{0755, "a=X", 022, true, 0111, true},
	{0644, "a=X", 022, true, 0, true},
	{DIR | 0700, "a=X", 022, true, DIR | 0111, true},
	{0644, "a+X", 022, true, 0644, true},
	{0744, "a+X", 022, true, 0755, true},
	{DIR | 0600, "+X", 022, true, DIR | 0711, true},
	{0644, "+t", 022, true, 01644, true},
	{0644, "a+t", 022, true, 01644, true},
	// The table gives `o` only the bits 0007: o+t leaves the sticky bit.
	{0644, "o+t", 022, true, 0644, false},
	{0777, "=r", 022, true, 0444, true},
	{0644, "u+,g-", 022, true, 0644, true},
	// Empty clauses are allowed here; GNU refuses them.
	{0644, ",", 022, true, 0644, false},
	{0644, ",,u+x,", 022, true, 0744, false},
	{0644, "u-w+x", 022, true, 0544, true},
	{0644, "+s", 022, true, 06644, true},
	{0644, "g+s", 022, true, 02644, true},
	{0644, "o+s", 022, true, 0644, true},
	{0644, "a-rwx", 022, true, 0, true},
	{0644, "-w", 022, true, 0444, true},
	{0600, "+w", 022, true, 0600, true},
	{0600, "+r", 022, true, 0644, true},
	{0644, "a+w", 022, true, 0666, true},
	{0604, "g=o", 022, true, 0644, true},
	{0754, "o=u", 022, true, 0757, true},
	{0777, "u=rw,g=r,o=", 022, true, 0640, true},
	{0644, "go-rwx,u=rwx", 022, true, 0700, true},
	{DIR | 0755, "a-x", 022, true, DIR | 0644, true},
	{06755, "u-s", 022, true, 02755, true},
	{0644, "ug+w", 022, true, 0664, true},
	{0644, "uo+x", 022, true, 0745, true},
	{0644, "+w", 077, true, 0644, true},
	{0644, "a+rw", 077, true, 0666, true},
	// Who-less "=" clears everything, then adds what the umask lets through.
	{0644, "=rw", 077, true, 0600, true},
	// Invalid texts leave the mode as it was.
	{0644, "u", 022, false, 0, false},
	{0644, "rw", 022, false, 0, false},
	{0644, "u,", 022, false, 0, false},
	{0644, "ug", 022, false, 0, false},
	{0644, "u=gx", 022, false, 0, false},
	{0644, "u+x;", 022, false, 0, false},
	{0644, "x", 022, false, 0, false},
	{0644, "u+z", 022, false, 0, false},
	{0644, "a+rw,g", 022, false, 0, false},
	{0644, " u+x", 022, false, 0, false},
};

std::string describe(const mode_case &c)
{
	char buf[64];
	snprintf(buf, sizeof buf, "%o \"%s\" umask %03o", unsigned(c.start), c.text, unsigned(c.mask));
	return buf;
}

TEST(ParseMode, Table)
{
	mode_t saved = umask(0);
	for (const auto &c : cases) {
		umask(c.mask);
		mode_t m = c.start;
		int r = vk_parse_mode(c.text, &m);
		EXPECT_EQ(r, c.valid ? 1 : 0) << describe(c);
		EXPECT_EQ(m, c.valid ? c.expected : c.start) << describe(c) << " gave " << std::oct << m;
	}
	umask(saved);
}

// The same texts through GNU chmod on real files.
TEST(ParseMode, AgreesWithGnuChmod)
{
	temp_dir dir;
	mode_t saved = umask(0);
	int n = 0;
	for (const auto &c : cases) {
		if (!c.gnu_agrees)
			continue;
		std::string f = dir / ("m" + std::to_string(n++));
		if (S_ISDIR(c.start))
			mkdir(f.c_str(), 0700);
		else
			write_file(f, "");
		chmod(f.c_str(), c.start & 07777);
		char cmd[512];
		snprintf(cmd, sizeof cmd, "umask %03o; LC_ALL=C chmod -- '%s' '%s'", unsigned(c.mask),
		         c.text, f.c_str());
		if (system(cmd) != 0) {
			ADD_FAILURE() << "GNU chmod refused " << describe(c);
			continue;
		}
		umask(c.mask);
		mode_t m = c.start;
		vk_parse_mode(c.text, &m);
		umask(0);
		EXPECT_EQ(m & 07777, lstat_of(f).st_mode & 07777) << describe(c);
	}
	umask(saved);
}

} // namespace
