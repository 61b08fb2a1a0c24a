// vconfig: creates, removes and tunes 802.1Q VLAN interfaces through the
// kernel's VLAN request.

#include "common/libvk.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <iterator>
#include <strings.h>

#ifndef SIOCSIFVLAN
#define SIOCSIFVLAN 0x8983
#endif

namespace {

// The kernel's VLAN request record.
struct vlan_request {
	int cmd;
	char device1[24];
	union {
		char device2[24];
		unsigned value;  // VLAN id, packet priority, name type or flag
	} u;
	short vlan_qos;
	short padding;
};
static_assert(sizeof(vlan_request) == 56);

struct command {
	char name[19];
	int argc;  // including the program name
	int code;
	unsigned long upper;   // range of the first value
	unsigned long upper2;  // range of the second, carried as the VLAN priority
};

// set_flag's second value turns the flag on or off: the kernel reads it from
// the priority field.
const command vconfig_commands[] = {
	{"add", 4, 0, 4095, 0},
	{"rem", 3, 1, 0, 0},
	{"set_name_type", 3, 6, 0, 0},
	{"set_flag", 5, 7, ~0u, 1},
	{"set_egress_map", 5, 3, ~0u, 7},
	{"set_ingress_map", 5, 2, ~0u, 7},
	{"add_mcvlan", 4, 11, 4095, 0},
	{"del_mcvlan", 4, 12, 4095, 0},
	{"nfmark_to_priority", 4, 10, 29, 0},
};

const struct {
	char name[21];
	unsigned code;
} name_types[] = {
	{"VLAN_PLUS_VID", 0},
	{"VLAN_PLUS_VID_NO_PAD", 2},
	{"DEV_PLUS_VID", 1},
	{"DEV_PLUS_VID_NO_PAD", 3},
};

const char vlan_config[] = "/proc/net/vlan/config";

// The row of `word`, in any case; a word of no row prints the usage text.
const command *find_command(const command *table, size_t rows, const char *word)
{
	for (size_t i = 0; i < rows; i++)
		if (strcasecmp(table[i].name, word) == 0)
			return &table[i];
	vk_show_usage();
}

}  // namespace

int vconfig_main(int argc, char **argv)
{
	if (argc < 3)
		vk_show_usage();
	FILE *probe = fopen(vlan_config, "r");
	if (!probe)
		vk_perror_msg_and_die("open %s", vlan_config);
	fclose(probe);

	const command *cmd = find_command(vconfig_commands, std::size(vconfig_commands), argv[1]);
	if (argc != cmd->argc)
		vk_show_usage();

	vlan_request req = {};
	req.cmd = cmd->code;
	if (cmd->code == 6) {
		bool found = false;
		for (const auto &t : name_types)
			if (strcasecmp(t.name, argv[2]) == 0) {
				req.u.value = t.code;
				found = true;
			}
		if (!found)
			vk_show_usage();
	} else {
		if (strlen(argv[2]) >= 16)
			vk_error_msg_and_die("if_name >= %d chars\n", 16);
		strcpy(req.device1, argv[2]);
		if (argc > 3)
			req.u.value = unsigned(vk_xgetularg10_bnd(argv[3], 0, cmd->upper));
		if (argc > 4)
			req.vlan_qos = short(vk_xgetularg10_bnd(argv[4], 0, cmd->upper2));
	}

	vk_fd sock(socket(AF_INET, SOCK_STREAM, 0));
	if (!sock.valid() || ioctl(sock.get(), SIOCSIFVLAN, &req) < 0)
		vk_perror_msg_and_die("socket or ioctl error for %s", argv[1]);
	return 0;
}
