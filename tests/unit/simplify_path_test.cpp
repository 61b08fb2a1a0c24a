// vk_simplify_path against GNU realpath -ms (no links resolved, missing
// components allowed).

#include "common/fs.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The single quotes carry blanks through the shell, so a path must not contain a quote itself. The
// "--" lets a name such as -n pass as a path and not as an option.
std::string realpath_ms(const std::string &path)
{
	std::string cmd = "LC_ALL=C realpath -ms -- '" + path + "'";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return "(popen failed)";
	char buf[4096] = {};
	if (!fgets(buf, sizeof buf, p))
		buf[0] = '\0';
	pclose(p);
	std::string s = buf;
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

TEST(SimplifyPath, AgreesWithRealpath)
{
	// Relative paths are resolved against the working directory, so the test moves into a real
	// nested one. That directory belongs to the whole process, so it is put back before the test
	// ends.
	temp_dir dir;
	mkdir((dir / "a").c_str(), 0755);
	mkdir((dir / "a/b").c_str(), 0755);
	char *cwd = xgetcwd(nullptr);
	ASSERT_EQ(chdir((dir / "a/b").c_str()), 0);
	const char *paths[] = {
		"/a/./b/../c//", "/..", "/", "//", "///a", "/a/../../b", "/a/b/..", "/.../.",
		"/a//b///c/", "/a/..b/..", "/a/b/c/../..", "/.a/..b/", "/a/b/../../..", "/./.",
		"x", ".", "..", "../..", "../../../../../../..", "a/./b/", "./", "a//b", "x/../../y",
		"...", "..x/.x/x.", "-n", "a b/ c",
	};
	// Both sides work from the same directory, so no expected strings are needed. Going up past
	// the root stays there: /a/../../b becomes /b.
	for (const char *path : paths) {
		char *ours = vk_simplify_path(path);
		ASSERT_NE(ours, nullptr);
		EXPECT_EQ(ours, realpath_ms(path)) << path;
		free(ours);
	}
	ASSERT_EQ(chdir(cwd), 0);
	free(cwd);
}

} // namespace
