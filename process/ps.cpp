// ps: every process once, with its owner, size, state and command line.

#include "common/libvk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Daemons whose arguments stay private (they may carry passwords or keys):
// the remote-terminal server, web server, secure-shell server, WAN-side
// management client, console daemon, LAN-side management client and SNMP
// agent.  Matched against the start of the command name.
const char private_commands[][9] = {
	"telnetd", "httpd", "sshd", "tr69c", "consoled", "tr64c", "snmpd",
};

bool is_private(const char *comm)
{
	for (const char *prefix : private_commands)
		if (strncmp(comm, prefix, strlen(prefix)) == 0)
			return true;
	return false;
}

// The word after "-p" and one more character (the blank) is the PPP
// password: each of its characters becomes '*'.
void mask_ppp_password(char *line)
{
	char *p = strstr(line, "pppd");
	if (!p)
		return;
	p = strstr(p, "-p");
	if (!p || !p[2])
		return;
	for (p += 3; *p && *p != ' '; p++)
		*p = '*';
}

} // namespace

int ps_main(int, char **)
{
	int width;
	get_terminal_width_height(1, &width, nullptr);
	width--;
	puts("  PID  Uid     VmSize Stat Command");
	while (process_record *p = procps_scan(1)) {
		int n;
		if (p->rss)
			n = printf("%5d %-8s %6lu %s ", p->pid, p->user, p->rss, p->state);
		else
			n = printf("%5d %-8s        %s ", p->pid, p->user, p->state);
		if (is_private(p->comm)) {
			puts(p->comm);
		} else if (p->cmdline && *p->cmdline) {
			int room = width - n > 0 ? width - n : 0;
			if (strlen(p->cmdline) > size_t(room))
				p->cmdline[room] = '\0';
			if (strncmp(p->comm, "pppd", 4) == 0)
				mask_ppp_password(p->cmdline);
			puts(p->cmdline);
		} else {
			int room = width - n - 2 > 0 ? width - n - 2 : 0;
			printf("[%.*s]\n", room, p->comm);
		}
		free(p->cmdline);
	}
	vk_fflush_stdout_and_exit(0);
}
