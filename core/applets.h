// The applet table and the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using applet_main_fn = int (*)(int argc, char **argv);

enum applet_install_dir : uint32_t { ROOT = 0, BIN = 1, SBIN = 2, USR_BIN = 3 };
enum applet_suid_mode : uint32_t { SUID_NEVER = 0, SUID_MAYBE = 1 };

// One row of `applets`.  The name is held in the row and the main function
// is found by applet_main: a pointer in a table costs a load-time fix-up at
// every start of every applet.  The word holds the install folder in its
// top four bits and the set-uid mode in the next four; the rest is zero.
// Shifts, not bit-fields, so the layout is the same on either byte order.
struct applet {
	char name[9];
	uint32_t word;
};

constexpr uint32_t applet_word(applet_install_dir dir, applet_suid_mode suid)
{
	return (uint32_t(dir) << 28) | (uint32_t(suid) << 24);
}
constexpr unsigned applet_install_dir_of(const applet &a) { return a.word >> 28; }
constexpr unsigned applet_suid_mode_of(const applet &a) { return (a.word >> 24) & 0xf; }

// strcmp's order.  The dispatcher compares with this and calls nothing of
// the C library before the applet runs: the first call of each library
// function costs a symbol lookup, which the smallest applets would
// otherwise pay for at every start.
constexpr int applet_name_compare(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return (unsigned char)*a - (unsigned char)*b;
}

#define APPLET(name, main, dir, suid, usage) int main(int argc, char **argv);
#include "core/applets.def"
#undef APPLET

#define APPLET(name, main, dir, suid, usage) +1
inline constexpr int NUM_APPLETS = 0
#include "core/applets.def"
	;
#undef APPLET

extern const applet applets[NUM_APPLETS + 1];
extern const char usage_texts[];
extern const applet *current_applet;
extern int been_there_done_that;
extern int dispatch_depth;

// The entry logic: chooses the applet by argv[0] and runs it.
[[noreturn]] void vk_enter(int argc, char **argv);
// argv[0]'s base name, without a login shell's leading '-'.
const char *vk_invoked_name(int argc, char **argv);
// A set-uid start's ids are given up for the caller's own.
void vk_drop_set_uid();
const applet *find_applet_by_name(const char *name);
// The row's main function; null for the closing row.
applet_main_fn applet_main(const applet *a);
void run_applet_by_name(const char *name, int argc, char **argv);
// Makes a the running applet: its name and usage text for the messages.
void select_applet(const applet *a);
[[noreturn]] void vk_print_applet_listing();

// Writes the applet-name block of the listing for any list of names.
void vk_write_applet_names(FILE *out, const char *const *names, size_t count);
