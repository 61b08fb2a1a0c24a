// Process entry: the applets, and the programs of their own that share
// this executable.

#include "common/libvk.h"
#include "common/runtime.h"
#include "core/applets.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

int quayd_main(int argc, char **argv);
int quayd_listen_main(int argc, char **argv);
int tftpd_launch_main(int argc, char **argv);

void (*vk_runtime_report)(const char *what);

void vk_runtime_out_of_memory()
{
	if (vk_runtime_report) {
		vk_runtime_report(vk_msg_memory_exhausted);
		_exit(1);
	}
	vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
}

void vk_runtime_misuse(const char *what)
{
	if (vk_runtime_report)
		vk_runtime_report(what);
	else
		vk_error_msg("%s", what);
	abort();
}

namespace {

// quayd and the parents that hand the servers their sockets: each has its
// own main function and is reached only through the name it is installed
// under.  They are no applets: the listing does not show them and
// "varkit quayd" does not start one.  None keeps a set-uid start's ids.
struct program {
	char name[13];
	applet_main_fn main;
};
constexpr program programs[] = {
	{"quayd", quayd_main},
	{"quayd-listen", quayd_listen_main},
	{"tftpd-launch", tftpd_launch_main},
};

void run_program_by_name(int argc, char **argv)
{
	const char *name = vk_invoked_name(argc, argv);
	for (const program &p : programs) {
		if (applet_name_compare(name, p.name) != 0)
			continue;
		vk_applet_name = p.name;
		prctl(PR_SET_NAME, p.name, 0, 0, 0);
		vk_drop_set_uid();
		exit(p.main(argc, argv));
	}
}

} // namespace

int main(int argc, char **argv)
{
	run_program_by_name(argc, argv);
	vk_enter(argc, argv);
}
