// smuxctl: creates and removes overlay interfaces (PPPoE, IPoE, bridged)
// on a lower interface, and sets or reads port mirroring, through the
// device kernel's private socket request.

#include "common/libvk.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <iterator>
#include <strings.h>

namespace {

constexpr unsigned long SIOC_OVERLAY = 0x89C2;

struct overlay_request {
	int cmd;
	int value;  // the protocol (add) or the mirror bits (setmirror)
	char name1[IFNAMSIZ];
	char name2[IFNAMSIZ];
};
static_assert(sizeof(overlay_request) == 40);

enum : int { CMD_ADD = 0, CMD_REM = 1, CMD_SETMIRROR = 2, CMD_GETMIRROR = 3 };

struct command {
	char name[10];
	int argc;  // including the program name
	int code;
};

const command smux_commands[] = {
	{"add", 5, CMD_ADD},
	{"rem", 3, CMD_REM},
	{"setmirror", 6, CMD_SETMIRROR},
	{"getmirror", 2, CMD_GETMIRROR},
};

const char protocols[][7] = {"pppoe", "ipoe", "bridge"};

// The row of `word`, in any case; a word of no row prints the usage text.
const command *find_command(const command *table, size_t rows, const char *word)
{
	for (size_t i = 0; i < rows; i++)
		if (strcasecmp(table[i].name, word) == 0)
			return &table[i];
	vk_show_usage();
}

void copy_ifname(char *dst, const char *src)
{
	if (strlen(src) >= IFNAMSIZ)
		vk_error_msg_and_die("if_name >= %d chars\n", IFNAMSIZ);
	strcpy(dst, src);
}

}  // namespace

int smuxctl_main(int argc, char **argv)
{
	if (argc < 2)
		vk_show_usage();
	const command *cmd = find_command(smux_commands, std::size(smux_commands), argv[1]);
	if (argc != cmd->argc)
		vk_show_usage();
	int code = cmd->code;

	overlay_request req = {};
	req.cmd = code;
	const char *what = argv[1];
	switch (code) {
	case CMD_ADD: {
		int proto = -1;
		for (int i = 0; i < 3; i++)
			if (strcasecmp(protocols[i], argv[2]) == 0)
				proto = i;
		if (proto < 0)
			vk_show_usage();
		req.value = proto;
		copy_ifname(req.name1, argv[3]);
		copy_ifname(req.name2, argv[4]);
		what = argv[2];
		break;
	}
	case CMD_REM:
		copy_ifname(req.name2, argv[2]);
		break;
	case CMD_SETMIRROR:
		copy_ifname(req.name1, argv[2]);
		copy_ifname(req.name2, argv[3]);
		req.value = (strcmp(argv[4], "in") != 0 ? 0x10 : 0) | (argv[5][0] != 'n' ? 0x01 : 0);
		break;
	default:
		break;
	}

	vk_fd sock(socket(AF_INET, SOCK_STREAM, 0));
	if (!sock.valid() || ioctl(sock.get(), SIOC_OVERLAY, &req) < 0)
		vk_perror_msg_and_die("socket or ioctl error for %s", what);
	return 0;
}
