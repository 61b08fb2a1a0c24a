// tftpd-launch: the parent that tftpd expects.  Binds one UDP socket to the
// address it is given (IPv6, with IPv4 clients reaching it through mapped
// addresses), and for each request that arrives runs the server program
// once with that socket as descriptor 3, waiting for it before the next.
//
//   tftpd-launch [-p PORT] [-n COUNT] ADDRESS PROGRAM [ARG...]
//
// There is no default address: the caller decides which network may reach
// the server.  With -p 0 the kernel picks the port; the port is printed as
// "port N" on standard output once the socket is bound.  -n ends the
// launcher after COUNT runs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void usage()
{
	fputs("usage: tftpd-launch [-p PORT] [-n COUNT] ADDRESS PROGRAM [ARG...]\n", stderr);
	exit(2);
}

static bool parse_address(const char *text, struct sockaddr_in6 *sa)
{
	memset(sa, 0, sizeof *sa);
	sa->sin6_family = AF_INET6;
	if (inet_pton(AF_INET6, text, &sa->sin6_addr) == 1)
		return true;
	struct in_addr v4;
	if (inet_pton(AF_INET, text, &v4) != 1)
		return false;
	// ::ffff:a.b.c.d
	sa->sin6_addr.s6_addr[10] = 0xff;
	sa->sin6_addr.s6_addr[11] = 0xff;
	memcpy(&sa->sin6_addr.s6_addr[12], &v4, 4);
	return true;
}

int tftpd_launch_main(int argc, char **argv)
{
	long port = 69, count = -1;
	int c;
	while ((c = getopt(argc, argv, "+p:n:")) != -1) {
		char *end;
		switch (c) {
		case 'p':
			port = strtol(optarg, &end, 10);
			if (*end || port < 0 || port > 65535)
				usage();
			break;
		case 'n':
			count = strtol(optarg, &end, 10);
			if (*end || count < 1)
				usage();
			break;
		default: usage();
		}
	}
	if (argc - optind < 2)
		usage();
	struct sockaddr_in6 addr;
	if (!parse_address(argv[optind], &addr)) {
		fprintf(stderr, "tftpd-launch: not an address: %s\n", argv[optind]);
		return 1;
	}
	addr.sin6_port = htons(uint16_t(port));
	char **program = argv + optind + 1;

	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("tftpd-launch: socket");
		return 1;
	}
	int off = 0;
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
		perror("tftpd-launch: bind");
		return 1;
	}
	socklen_t len = sizeof addr;
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
	printf("port %u\n", unsigned(ntohs(addr.sin6_port)));
	fflush(stdout);

	while (count != 0) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			perror("tftpd-launch: poll");
			return 1;
		}
		pid_t pid = fork();
		if (pid < 0) {
			perror("tftpd-launch: fork");
			return 1;
		}
		if (pid == 0) {
			// dup2 clears close-on-exec on the new descriptor.
			if (fd == 3) {
				fcntl(3, F_SETFD, 0);
			} else if (dup2(fd, 3) < 0) {
				_exit(127);
			}
			execvp(program[0], program);
			perror("tftpd-launch: exec");
			_exit(127);
		}
		int status;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
		if (count > 0)
			count--;
		// A server that could not even start would leave the request
		// waiting and be started again at once for ever.
		if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
			fprintf(stderr, "tftpd-launch: %s did not start\n", program[0]);
			return 1;
		}
		// A server that failed says why itself; the launcher tells that
		// it did.
		if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
			fprintf(stderr, "tftpd-launch: %s ended with status %d\n", program[0], WEXITSTATUS(status));
		else if (WIFSIGNALED(status))
			fprintf(stderr, "tftpd-launch: %s killed by signal %d\n", program[0], WTERMSIG(status));
	}
	return 0;
}
