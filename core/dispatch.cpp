// Dispatch: the base name of argv[0], or the first argument after
// "varkit", chooses the applet.

#include "core/applets.h"

#include "common/libvk.h"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

int been_there_done_that;
int dispatch_depth;

// The name argv[0] gives: a login shell's leading '-' and any path are
// dropped; argv[0] itself stays as it was.
const char *vk_invoked_name(int argc, char **argv)
{
	const char *name = argc > 0 ? argv[0] : "";
	if (*name == '-')
		name++;
	for (const char *p = name; *p; p++)
		if (*p == '/')
			name = p + 1;
	return name;
}

void vk_enter(int argc, char **argv)
{
	vk_applet_name = vk_invoked_name(argc, argv);
	run_applet_by_name(vk_applet_name, argc, argv);
	vk_error_msg_and_die("applet not found");
}

// Installed set-uid, the process runs with the caller's own ids, for good.
// AT_SECURE says whether the start gave any ids to drop.
void vk_drop_set_uid()
{
	if (!getauxval(AT_SECURE))
		return;
	gid_t g = getgid();
	uid_t u = getuid();
	if (setresgid(g, g, g) < 0 || setresuid(u, u, u) < 0 || geteuid() != u || getegid() != g)
		vk_perror_msg_and_die("setuid");
}

// Only the applets marked for it keep a set-uid start's privilege.
static void drop_unneeded_privileges(const applet *a)
{
	if (applet_suid_mode_of(*a) == SUID_NEVER)
		vk_drop_set_uid();
}

void run_applet_by_name(const char *name, int argc, char **argv)
{
	dispatch_depth++;
	current_applet = find_applet_by_name(name);
	if (current_applet) {
		// The process becomes the applet.  Started as /proc/self/exe, as
		// "varkit APPLET" or by the shell without exec, it would be known
		// to ps, top and killall by another name.
		prctl(PR_SET_NAME, current_applet->name, 0, 0, 0);
		select_applet(current_applet);
		if (argc > 1 && applet_name_compare(argv[1], "--help") == 0) {
			if (applet_name_compare(current_applet->name, "varkit") == 0)
				current_applet = argc > 2 ? find_applet_by_name(argv[2]) : nullptr;
			if (current_applet) {
				select_applet(current_applet);
				vk_show_usage();
			}
			been_there_done_that = 1;
			varkit_main(0, nullptr);
		}
		drop_unneeded_privileges(current_applet);
		vk_exit(applet_main(current_applet)(argc, argv));
	}
	if (dispatch_depth == 1)
		run_applet_by_name("varkit", argc, argv);
	dispatch_depth--;
}

// Plain loops here, not the C library's string functions: see
// applet_name_compare.
static const char *text_end(const char *s)
{
	while (*s)
		s++;
	return s;
}

// The kernel lays the argument strings out one after another; only then can
// the text be moved.
static bool arguments_are_contiguous(int argc, char **argv)
{
	for (int i = 0; i + 1 < argc; i++)
		if (argv[i + 1] != text_end(argv[i]) + 1)
			return false;
	return true;
}

// Drops argv[0], pointer and text, so that the process's command line (as
// ps and /proc show it) reads as the applet's own invocation.
static void shift_arguments(int argc, char **argv)
{
	size_t shift = 0;
	if (arguments_are_contiguous(argc, argv)) {
		shift = size_t(argv[1] - argv[0]);
		const char *end = text_end(argv[argc - 1]);
		char *to = argv[0];
		// Downwards, front to back: the overlap is safe.
		for (const char *from = argv[1]; from < end; from++)
			*to++ = *from;
		for (size_t i = 0; i < shift; i++)
			*to++ = '\0';
	}
	for (int i = 0; i + 1 < argc; i++)
		argv[i] = argv[i + 1] - shift;
	argv[argc - 1] = nullptr;
}

int varkit_main(int argc, char **argv)
{
	if (been_there_done_that || argc <= 1)
		vk_print_applet_listing();
	been_there_done_that = 1;
	shift_arguments(argc, argv);
	vk_enter(argc - 1, argv);
}
