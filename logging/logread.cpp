// logread: print the log daemon's acslog ring, or follow it (-f).

#include "common/libvk.h"
#include "logging/logring.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static sigjmp_buf interrupted;
static vk_ring ring = {VK_ACSLOG_KEY, -1, -1, nullptr, 0};
static bool follow;

static void on_interrupt(int)
{
	signal(SIGINT, SIG_IGN);
	siglongjmp(interrupted, 1);
}

[[noreturn]] static void finish(int status)
{
	vk_ring_detach(&ring);
	fflush(stdout);
	_exit(status);
}

static bool sem_apply(struct sembuf *ops, size_t n)
{
	while (semop(ring.semid, ops, n) != 0)
		if (errno != EINTR)
			return false;
	return true;
}

// Prints the lines from p up to tail; returns the new position.  The
// header is read once under the reader's count and checked, and no more
// than one ring's worth is printed, whatever the data holds.
static int32_t print_from(int32_t p, const vk_ring_state &st)
{
	int64_t budget = st.size;
	while (p != st.tail && budget > 0) {
		const char *text;
		size_t len;
		int32_t next = vk_ring_line(ring.base, st, p, &text, &len);
		if (next < 0)
			break;
		fwrite(text, 1, len, stdout);
		budget -= int64_t(len) + 1;
		p = next;
	}
	return st.tail;
}

int logread_main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "-f") == 0)
		follow = true;
	else if (argc != 1)
		vk_show_usage();

	if (sigsetjmp(interrupted, 1))
		finish(0);
	signal(SIGINT, on_interrupt);

	if (!vk_ring_attach(&ring, true))
		finish(1);
	ring.semid = semget(ring.key, 0, 0);
	if (ring.semid < 0)
		finish(1);

	vk_ring_state st;
	bool started = false;
	int32_t p = 0;
	uint32_t written = 0;  // the writer's count when p was reached
	for (;;) {
		if (!sem_apply(SMrdn, 2))
			finish(1);
		vk_ring_state_of(ring.base, ring.segsize, &st);
		if (!started) {
			p = follow ? st.tail : st.head;
			started = true;
		} else if (!vk_ring_follow(ring.base, ring.segsize, st, p, written)) {
			// Overtaken by the writer, or the ring was cleared: what was
			// at p is gone, so go on from the oldest whole line.
			p = st.head;
		}
		written = vk_ring_written(ring.base, ring.segsize);
		if (st.head == st.tail || p == st.tail) {
			if (follow) {
				if (!sem_apply(SMrup, 1))
					finish(1);
				fflush(stdout);
				sleep(1);
				continue;
			}
			puts("<empty syslog>");
		} else {
			p = print_from(p, st);
		}
		if (!sem_apply(SMrup, 1))
			finish(1);
		if (!follow)
			break;
		fflush(stdout);
	}
	finish(0);
}
