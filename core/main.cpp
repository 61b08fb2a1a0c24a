// Process entry.

#include "common/libvk.h"
#include "common/runtime.h"
#include "core/applets.h"

#include <cstdlib>

void vk_runtime_out_of_memory()
{
	vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
}

void vk_runtime_misuse(const char *what)
{
	vk_error_msg("%s", what);
	abort();
}

int main(int argc, char **argv)
{
	// vk_enter never returns, so no return statement follows; the applet's result reaches the
	// process through vk_exit.
	vk_enter(argc, argv);
}
