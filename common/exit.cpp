// The one way out of the shared library.  exit() runs the standard I/O
// clean-up, so buffered output is flushed.

#include "common/libvk.h"

#include <cstdlib>

void vk_exit(int status)
{
	if (vk_exit_hook)
		vk_exit_hook(status);
	exit(status);
}
