// Dispatch: the base name of argv[0], or the first argument after
// "varkit", chooses the applet.

#include "core/applets.h"

#include "common/libvk.h"

#include <cstring>

int been_there_done_that;
int dispatch_depth;

// argv[0] names the applet: a login shell's leading '-' and any path are
// dropped; argv[0] itself stays as it was.
void vk_enter(int argc, char **argv)
{
	const char *name = argc > 0 ? argv[0] : "";
	if (*name == '-')
		name++;
	const char *slash = strrchr(name, '/');
	if (slash)
		name = slash + 1;
	vk_applet_name = name;
	run_applet_by_name(vk_applet_name, argc, argv);
	vk_error_msg_and_die("applet not found");
}

void run_applet_by_name(const char *name, int argc, char **argv)
{
	dispatch_depth++;
	current_applet = find_applet_by_name(name);
	if (current_applet) {
		select_applet(current_applet);
		if (argc > 1 && strcmp(argv[1], "--help") == 0) {
			if (strcmp(current_applet->name, "varkit") == 0)
				current_applet = argc > 2 ? find_applet_by_name(argv[2]) : nullptr;
			if (current_applet) {
				select_applet(current_applet);
				vk_show_usage();
			}
			been_there_done_that = 1;
			varkit_main(0, nullptr);
		}
		vk_exit(applet_main(current_applet)(argc, argv));
	}
	if (dispatch_depth == 1)
		run_applet_by_name("varkit", argc, argv);
	dispatch_depth--;
}

// The kernel lays the argument strings out one after another; only then can
// the text be moved.
static bool arguments_are_contiguous(int argc, char **argv)
{
	for (int i = 0; i + 1 < argc; i++)
		if (argv[i + 1] != argv[i] + strlen(argv[i]) + 1)
			return false;
	return true;
}

// Drops argv[0], pointer and text, so that the process's command line (as
// ps and /proc show it) reads as the applet's own invocation.
static void shift_arguments(int argc, char **argv)
{
	if (arguments_are_contiguous(argc, argv)) {
		size_t shift = size_t(argv[1] - argv[0]);
		size_t len = size_t(argv[argc - 1] + strlen(argv[argc - 1]) - argv[1]);
		memmove(argv[0], argv[1], len);
		memset(argv[0] + len, 0, shift);
		memmove(argv, argv + 1, size_t(argc) * sizeof *argv);
		for (int i = 0; i < argc - 1; i++)
			argv[i] -= shift;
	} else {
		memmove(argv, argv + 1, size_t(argc) * sizeof *argv);
	}
}

int varkit_main(int argc, char **argv)
{
	if (been_there_done_that || argc <= 1)
		vk_print_applet_listing();
	been_there_done_that = 1;
	shift_arguments(argc, argv);
	vk_enter(argc - 1, argv);
}
