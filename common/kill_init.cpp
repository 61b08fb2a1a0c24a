// kill_init: a signal to the running init, found by name.

#include "common/libvk.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

// The first process of that name other than this one ("init -q" is named
// init itself); 0 when there is none.
static pid_t other_process_named(const char *name)
{
	long *pids = find_pid_by_name(name);
	pid_t found = 0;
	for (long *p = pids; p && *p > 0; p++)
		if (pid_t(*p) != getpid()) {
			found = pid_t(*p);
			break;
		}
	free(pids);
	return found;
}

int kill_init(int sig)
{
	pid_t pid = other_process_named("init");
	if (pid == 0)
		pid = other_process_named("linuxrc");
	if (pid == 0)
		vk_error_msg_and_die("no process killed");
	return kill(pid, sig);
}
