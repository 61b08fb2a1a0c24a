// ftpget: fetch one file from an FTP server (passive mode, binary).

#include "common/libvk.h"
#include "transfer/download.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum : unsigned long {
	OPT_c = 1 << 0,
	OPT_v = 1 << 1,
	OPT_u = 1 << 2,
	OPT_p = 1 << 3,
	OPT_P = 1 << 4,
	OPT_T = 1 << 5,
};

const struct option ftpget_long_options[] = {
	{"continue", no_argument, nullptr, 'c'},
	{"verbose", no_argument, nullptr, 'v'},
	{"username", required_argument, nullptr, 'u'},
	{"password", required_argument, nullptr, 'p'},
	{"port", required_argument, nullptr, 'P'},
	{"timeout", required_argument, nullptr, 'T'},
	{nullptr, 0, nullptr, 0},
};

char copy_buf[64 * 1024];

} // namespace

int ftpget_main(int argc, char **argv)
{
	const char *user = "anonymous", *password = "lantern@", *port_text = nullptr, *timeout = nullptr;
	vk_applet_long_options = ftpget_long_options;
	unsigned long opt = vk_getopt_ulflags(argc, argv, "cvu:p:P:T:", &user, &password, &port_text, &timeout);
	if (argc - optind != 3)
		vk_show_usage();
	// Seconds without a byte before a connect or read gives up; 0 waits
	// for ever.
	if (opt & OPT_T)
		vk_download_idle_seconds = unsigned(vk_xgetularg10_bnd(timeout, 0, 24 * 3600 * 365));
	const char *host = argv[optind];
	const char *local_name = argv[optind + 1];
	const char *remote = argv[optind + 2];
	if (vk_has_control_char(remote) || vk_has_control_char(user) ||
	    vk_has_control_char(password))
		vk_error_msg_and_die("bad character in argument");
	bool continuing = opt & OPT_c;

	struct sockaddr_in server;
	vk_lookup_host(&server, host);
	server.sin_port = htons(vk_lookup_port(port_text, "tcp", 21));

	vk_ftp *f = static_cast<vk_ftp *>(xmalloc(sizeof *f));
	vk_ftp_login(f, &server, user, password, opt & OPT_v);
	vk_ftp_command(f, "TYPE I", nullptr);

	// A new file is written beside the local one and takes its place once
	// the whole file has arrived; a continued one is appended to.
	uint64_t offset = 0;
	vk_output out;
	bool to_stdout = strcmp(local_name, "-") == 0;
	if (to_stdout) {
		out.fd = STDOUT_FILENO;
		continuing = false;
	} else if (!continuing || !vk_output_append(&out, local_name, &offset)) {
		continuing = false;
		vk_output_create(&out, local_name);
	}

	uint64_t size;
	bool length_known = vk_ftp_size(f, remote, &size);
	vk_conn data;
	vk_conn_attach(&data, vk_ftp_open_data(f));
	if (continuing && !vk_ftp_rest(f, offset)) {
		// The server cannot resume: fetch the whole file again.
		vk_output_restart(&out);
		offset = 0;
	}
	uint64_t remaining = length_known && size > offset ? size - offset : 0;
	vk_ftp_retr(f, remote);

	for (;;) {
		ssize_t n = vk_conn_read(&data, copy_buf, sizeof copy_buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			vk_perror_msg_and_die("network read error");
		}
		if (n == 0)
			break;
		// Not a byte past the size the server announced.
		if (length_known && uint64_t(n) > remaining)
			vk_error_msg_and_die("more data than the announced size");
		if (vk_full_write(out.fd, copy_buf, size_t(n)) != n)
			vk_perror_msg_and_die("write error");
		if (length_known)
			remaining -= uint64_t(n);
	}
	if (length_known && remaining)
		vk_error_msg_and_die("connection closed prematurely");
	close(data.fd);
	vk_ftp_finish(f);
	free(f);
	if (!to_stdout)
		vk_output_commit(&out);
	vk_fflush_stdout_and_exit(0);
}
