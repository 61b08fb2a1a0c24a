// The usage block of the running applet.  The dispatcher points
// vk_applet_name and vk_applet_usage at the applet's row before it runs.

#include "common/libvk.h"
#include "vk_build_date.h"

#include <cstdio>

const char vk_msg_full_version[] = "Varkit v1.00 (" VK_BUILD_DATE ") multi-call binary";
const char *vk_applet_usage = "\b";

void vk_show_usage()
{
	if (*vk_applet_usage == '\b')
		fprintf(stderr, "%s\n\nNo help available.\n\n", vk_msg_full_version);
	else
		fprintf(stderr, "%s\n\nUsage: %s %s\n\n", vk_msg_full_version, vk_applet_name, vk_applet_usage);
	vk_exit(1);
}
