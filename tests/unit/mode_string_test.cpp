// vk_mode_string against GNU stat's %A over real files of every type.

#include "common/fs.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// A sample for the types that are costlier to create than regular files. It mixes plain
// permissions with the set-id and sticky bits, with and without the matching execute bit.
constexpr mode_t some_modes[] = {0, 0755, 0644, 07777, 01777, 04755, 02755, 06644, 01000,
                                 04000, 02000, 0111, 0222, 0444, 0700, 0070, 0007, 02010};

// Binding creates the socket's file, which stays after the descriptor is closed. The path must
// leave room for its terminating null in sun_path, so a length equal to the array size is refused.
bool make_socket(const std::string &path)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	if (s < 0 || path.size() >= sizeof a.sun_path)
		return false;
	strcpy(a.sun_path, path.c_str());
	bool ok = bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
	close(s);
	return ok;
}

// Device nodes are made only where the caller says it is safe: inside the
// sandbox of the system tests, whose temporary folder is a private tmpfs.
TEST(ModeString, AgreesWithStat)
{
	temp_dir dir;
	const bool devices = getenv("VK_DEVICE_NODES") != nullptr;
	// With a zero umask the requested permission bits are not masked when files are created.
	mode_t saved = umask(0);
	for (mode_t m = 0; m <= 07777; m++) {
		char name[16];
		snprintf(name, sizeof name, "f%04o", unsigned(m));
		write_file(dir / name, "", m);
	}
	int n = 0;
	for (mode_t m : some_modes) {
		std::string i = std::to_string(n++);
		ASSERT_EQ(mkdir((dir / ("d" + i)).c_str(), 0700), 0);
		ASSERT_EQ(mkfifo((dir / ("p" + i)).c_str(), 0600), 0);
		ASSERT_TRUE(make_socket(dir / ("s" + i)));
		// The special bits are applied by chmod, since creation alone need not keep them.
		for (const char *kind : {"d", "p", "s"})
			ASSERT_EQ(chmod((dir / (kind + i)).c_str(), m), 0);
		if (devices) {
			ASSERT_EQ(mknod((dir / ("c" + i)).c_str(), S_IFCHR | m, makedev(1, 3)), 0);
			ASSERT_EQ(mknod((dir / ("b" + i)).c_str(), S_IFBLK | m, makedev(7, 0)), 0);
			chmod((dir / ("c" + i)).c_str(), m);
			chmod((dir / ("b" + i)).c_str(), m);
		}
	}
	symlink("f0000", (dir / "link").c_str());
	umask(saved);

	// Entries of mode 0 cause no trouble: reading their metadata needs search permission on the
	// parent folder, not on the entry.
	std::string cmd = "cd '" + dir.path() + "' && LC_ALL=C stat -c '%n %A' -- *";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	char line[256];
	// Counting by the first character of stat's text proves that no file was skipped. Modes 0 to
	// 07777 give 4096 regular files, and the link adds one 'l'.
	std::map<char, int> kinds;
	while (fgets(line, sizeof line, p)) {
		char name[128], text[16];
		ASSERT_EQ(sscanf(line, "%127s %15s", name, text), 2) << line;
		EXPECT_STREQ(vk_mode_string(lstat_of(dir / name).st_mode), text) << name;
		kinds[text[0]]++;
	}
	EXPECT_EQ(pclose(p), 0);
	EXPECT_EQ(kinds['-'], 4096);
	EXPECT_EQ(kinds['l'], 1);
	for (char k : {'d', 'p', 's'})
		EXPECT_EQ(kinds[k], int(std::size(some_modes))) << k;
	if (devices) {
		EXPECT_EQ(kinds['c'], int(std::size(some_modes)));
		EXPECT_EQ(kinds['b'], int(std::size(some_modes)));
	}
}

} // namespace
