// quayd-listen ADDRESS PORT PROGRAM [ARGS...]: binds a dual-stack TCP
// listening socket to ADDRESS and PORT and starts PROGRAM with it as
// descriptor 3.  An IPv4 address is bound in its IPv4-mapped form; with
// port 0 the port chosen by the system is printed on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

[[noreturn]] static void die(const char *what)
{
	fprintf(stderr, "quayd-listen: %s: %s\n", what, strerror(errno));
	exit(1);
}

int quayd_listen_main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "Usage: quayd-listen ADDRESS PORT PROGRAM [ARGS...]\n");
		return 1;
	}
	struct sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	struct in_addr v4;
	if (inet_pton(AF_INET, argv[1], &v4) == 1) {
		a.sin6_addr.s6_addr[10] = 0xff;
		a.sin6_addr.s6_addr[11] = 0xff;
		memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
	} else if (inet_pton(AF_INET6, argv[1], &a.sin6_addr) != 1) {
		fprintf(stderr, "quayd-listen: bad address '%s'\n", argv[1]);
		return 1;
	}
	char *end;
	unsigned long port = strtoul(argv[2], &end, 10);
	if (*end || end == argv[2] || port > 65535) {
		fprintf(stderr, "quayd-listen: bad port '%s'\n", argv[2]);
		return 1;
	}
	a.sin6_port = htons(uint16_t(port));

	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		die("socket");
	int zero = 0, one = 1;
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) < 0)
		die("IPV6_V6ONLY");
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
		die("bind");
	if (listen(fd, SOMAXCONN) < 0)
		die("listen");
	if (port == 0) {
		socklen_t len = sizeof a;
		if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
			die("getsockname");
		printf("%u\n", ntohs(a.sin6_port));
		fflush(stdout);
	}
	if (fd != 3) {
		if (dup2(fd, 3) < 0)
			die("dup2");
		close(fd);
	}
	execvp(argv[3], argv + 3);
	die(argv[3]);
}
