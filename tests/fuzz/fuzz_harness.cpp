// Replaces the two ways out of the library (vk_exit, vk_show_usage) with a
// jump back into the fuzz target; they are defined here, so the archive's
// versions are never linked.

#include "fuzz_harness.h"

#include "common/libvk.h"

#include <cstdlib>

jmp_buf vk_fuzz_exit;
bool vk_fuzz_armed;
int vk_fuzz_exit_status;

void vk_exit(int status)
{
	// An applet the shell runs in its own process returns to the shell.
	if (vk_exit_hook)
		vk_exit_hook(status);
	if (!vk_fuzz_armed)
		abort();
	vk_fuzz_exit_status = status;
	longjmp(vk_fuzz_exit, 1);
}

// Weak: a target that links the applet table (the shell does) gets the
// table's own, which ends in vk_exit above all the same.
__attribute__((weak)) void vk_show_usage()
{
	vk_exit(1);
}

// Applets free nothing before they exit; the jumps leave the same memory.
extern "C" const char *__asan_default_options()
{
	return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// Quiet the messages; sanitizer reports still reach descriptor 2.
	stderr = fopen("/dev/null", "w");
	return 0;
}
