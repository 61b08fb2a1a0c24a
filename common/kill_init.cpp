// kill_init: a signal to the running init, found by name.

#include "common/libvk.h"

#include <csignal>
#include <cstdlib>

int kill_init(int sig)
{
	long *pids = find_pid_by_name("init");
	if (!pids || pids[0] <= 0) {
		free(pids);
		pids = find_pid_by_name("linuxrc");
	}
	if (!pids || pids[0] <= 0)
		vk_error_msg_and_die("no process killed");
	pid_t pid = pid_t(pids[0]);
	free(pids);
	return kill(pid, sig);
}
