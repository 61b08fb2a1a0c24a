/*
 * Compares the device, kernel-version and mount-table helpers with fixed values, with what the
 * running kernel reports, or with a mount table the test writes itself. The mount lookup takes the
 * table's path as an argument, so invented entries can be tried without mounting anything. The
 * root device depends on the machine, so its test checks no more than the start of the name.
 */
#include "common/libvk.h"

#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(Devices, TerminalSizeIsFixed)
{
	int w = 0, h = 0;
	get_terminal_width_height(0, &w, &h);
	EXPECT_EQ(w, 80);
	EXPECT_EQ(h, 24);
	// Either result may be declined with a null pointer; these two calls pass by returning.
	get_terminal_width_height(0, nullptr, &h);
	get_terminal_width_height(0, &w, nullptr);
}

TEST(Devices, DeviceOpenKeepsTheAskedBlocking)
{
	int fd = device_open("/dev/null", O_WRONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	close(fd);
	fd = device_open("/dev/null", O_WRONLY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	close(fd);
	EXPECT_LT(device_open("/nonexistent/tty", O_WRONLY), 0);
}

TEST(Devices, KernelRevision)
{
	struct utsname u;
	ASSERT_EQ(uname(&u), 0);
	int a = 0, b = 0, c = 0;
	// A release with fewer than three numbers leaves the rest at 0; 5.10.3 must give 5 * 65536 +
	// 10 * 256 + 3 = 330243.
	sscanf(u.release, "%d.%d.%d", &a, &b, &c);
	EXPECT_EQ(get_kernel_revision(), a * 65536 + b * 256 + c);
}

TEST(Devices, FindMountPoint)
{
	temp_dir dir;
	std::string table = dir.path() + "/mounts";
	std::string sub = dir.path() + "/sub";
	std::string file = sub + "/file";
	mkdir(sub.c_str(), 0755);
	fclose(fopen(file.c_str(), "w"));
	FILE *f = fopen(table.c_str(), "w");
	ASSERT_NE(f, nullptr);
	// The first entry's directory does not exist, so the search has to get past it to reach the
	// second.
	fprintf(f, "/dev/fake1 /no/such/dir ext2 rw 0 0\n"
	           "fakedev %s tmpfs rw 0 0\n",
	        sub.c_str());
	fclose(f);

	struct mntent *e = find_mount_point(sub.c_str(), table.c_str());
	ASSERT_NE(e, nullptr) << "by its directory";
	EXPECT_STREQ(e->mnt_fsname, "fakedev");
	e = find_mount_point(file.c_str(), table.c_str());
	ASSERT_NE(e, nullptr) << "by the device that holds it";
	EXPECT_STREQ(e->mnt_fsname, "fakedev");
	// A name that cannot be examined is on no mount point.
	EXPECT_EQ(find_mount_point("/no/such/dir", table.c_str()), nullptr);
	EXPECT_EQ(find_mount_point(sub.c_str(), "/no/such/table"), nullptr);
}

TEST(Devices, RootDeviceName)
{
	char *name = find_real_root_device_name();
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(std::string(name).rfind("/dev/", 0), 0u) << name;
	free(name);
	EXPECT_STREQ(vk_path_mtab_file, "/proc/mounts");
	EXPECT_STREQ(vk_INET_default, "default");
}

} // namespace
