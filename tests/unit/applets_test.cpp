/*
 * Holds the built-in applet table to the properties that the rest of the program depends on. Most
 * tests walk applets[] from 0 up to NUM_APPLETS and check its order, its lookup by name, the main
 * function behind a row and the packed word with install folder and set-uid mode. The usage texts
 * are walked in step with the same rows. The listing test alone brings its own names, so its
 * expected line breaks do not depend on the table.
 */
#include "core/applets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Applets, TableIsSortedAndClosed)
{
	// Strictly less, so a duplicate name fails as well. strcmp compares bytes, which puts "["
	// before the lower-case names.
	for (int i = 1; i < NUM_APPLETS; i++)
		EXPECT_LT(strcmp(applets[i - 1].name, applets[i].name), 0) << applets[i].name;
	// Index NUM_APPLETS is a real row that closes the table: empty name, no main function, zero
	// word.
	EXPECT_STREQ(applets[NUM_APPLETS].name, "");
	EXPECT_EQ(applet_main(&applets[NUM_APPLETS]), nullptr);
	EXPECT_EQ(applets[NUM_APPLETS].word, 0u);
}

// The main functions come from a switch over the rows, not from the table.
TEST(Applets, EveryRowHasItsMain)
{
	for (int i = 0; i < NUM_APPLETS; i++)
		EXPECT_NE(applet_main(&applets[i]), nullptr) << applets[i].name;
	char name[] = "x";
	char *argv[] = {name, nullptr};
	// Only true and false are run; the other main functions are compared by address.
	EXPECT_EQ(applet_main(find_applet_by_name("true"))(1, argv), 0);
	EXPECT_EQ(applet_main(find_applet_by_name("false"))(1, argv), 1);
	EXPECT_EQ(applet_main(find_applet_by_name("[")), applet_main(find_applet_by_name("test")));
	EXPECT_EQ(applet_main(find_applet_by_name("sh")), applet_main(find_applet_by_name("msh")));
}

TEST(Applets, LookupFindsEveryRowAndNothingElse)
{
	for (int i = 0; i < NUM_APPLETS; i++)
		EXPECT_EQ(find_applet_by_name(applets[i].name), &applets[i]) << applets[i].name;
	// The empty string is the closing row's own name, yet must not find that row. "ca" and "cats"
	// are one letter short of and beyond "cat".
	for (const char *absent : {"", "!", "0", "zzz", "~", "ca", "cats", "varkit2"})
		EXPECT_EQ(find_applet_by_name(absent), nullptr) << absent;
}

TEST(Applets, WordHoldsInstallFolderAndSuidMode)
{
	const applet *v = find_applet_by_name("varkit");
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(applet_install_dir_of(*v), 1u);
	EXPECT_EQ(applet_suid_mode_of(*v), 1u);
	// Folder 1 and mode 1 take one hex digit each of the top byte; the low 24 bits stay zero in
	// every row.
	EXPECT_EQ(v->word, 0x11000000u);
	const applet *t = find_applet_by_name("tty");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->word, 0x30000000u);
	for (int i = 0; i < NUM_APPLETS; i++)
		EXPECT_EQ(applets[i].word & 0x00ffffffu, 0u) << applets[i].name;
}

// The rows whose folder or set-uid mode the install and the dispatcher
// act on: the daemons a parent starts from /bin, and the one applet that
// keeps a set-uid root start.
TEST(Applets, InstallFoldersAndSetUidRows)
{
	struct {
		const char *name;
		unsigned dir, suid;
	} rows[] = {
		{"tftpd", 1, 0}, {"sendarp", 1, 0}, {"ping", 1, 1},   {"ping6", 1, 0},
		{"varkit", 1, 1}, {"init", 2, 0},   {"sh", 1, 0},     {"linuxrc", 0, 0},
	};
	for (auto &r : rows) {
		const applet *a = find_applet_by_name(r.name);
		ASSERT_NE(a, nullptr) << r.name;
		EXPECT_EQ(applet_install_dir_of(*a), r.dir) << r.name;
		EXPECT_EQ(applet_suid_mode_of(*a), r.suid) << r.name;
	}
	// The total catches a set-uid row missing from the list above; the two expected are ping and
	// varkit.
	int set_uid = 0;
	for (int i = 0; i < NUM_APPLETS; i++)
		set_uid += applet_suid_mode_of(applets[i]) != SUID_NEVER;
	EXPECT_EQ(set_uid, 2);
}

TEST(Applets, OneUsageTextPerRow)
{
	// The texts lie end to end, each closed by a NUL, in table order. One missing or surplus text
	// shifts all later ones, which the checks at cat and varkit can reveal.
	const char *t = usage_texts;
	for (int i = 0; i < NUM_APPLETS; i++) {
		if (strcmp(applets[i].name, "varkit") == 0) {
			EXPECT_STREQ(t, "\b");
		}
		if (strcmp(applets[i].name, "cat") == 0) {
			EXPECT_EQ(std::string(t).substr(0, 15), "[-u] [FILE]...\n");
		}
		t += strlen(t) + 1;
	}
}

// The listing's line breaks, over the full set of names the device carries.
TEST(Applets, ListingOfTheFullSetHasSevenLines)
{
	std::vector<const char *> names = {
		"[", "cat", "chmod", "cp", "date", "df", "dmesg", "echo", "expr", "false",
		"ftpget", "fuser", "ifconfig", "init", "insmod", "kill", "killall", "klogd",
		"linuxrc", "ln", "logger", "logread", "ls", "lsmod", "mkdir", "mknod",
		"mount", "msh", "netstat", "ping", "ping6", "ps", "pwd", "reboot", "rm",
		"rmmod", "route", "sendarp", "sh", "sleep", "smuxctl", "sysinfo", "syslogd",
		"test", "tftp", "tftpd", "top", "true", "tty", "umount", "varkit",
		"vconfig", "wget",
	};
	ASSERT_EQ(names.size(), 53u);
	char *buf = nullptr;
	size_t len = 0;
	// buf and len are settled only by fclose, and the buffer must then be freed here.
	FILE *f = open_memstream(&buf, &len);
	vk_write_applet_names(f, names.data(), names.size());
	fclose(f);
	std::string out(buf, len);
	free(buf);
	EXPECT_EQ(out,
	          "\t[, cat, chmod, cp, date, df, dmesg, echo, expr, false, ftpget,\n"
	          "\tfuser, ifconfig, init, insmod, kill, killall, klogd, linuxrc,\n"
	          "\tln, logger, logread, ls, lsmod, mkdir, mknod, mount, msh, netstat,\n"
	          "\tping, ping6, ps, pwd, reboot, rm, rmmod, route, sendarp, sh, sleep,\n"
	          "\tsmuxctl, sysinfo, syslogd, test, tftp, tftpd, top, true, tty,\n"
	          "\tumount, varkit, vconfig, wget");
}

} // namespace
