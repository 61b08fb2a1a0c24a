// top: the busiest processes with memory and load figures, redrawn every
// few seconds until the program is killed.

#include "common/libvk.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One process's processor ticks as of the last refresh. compute_shares subtracts the total from
// the current one to get the ticks used in between.
struct tick_history {
	unsigned long total;
	int pid;
	unsigned long utime, stime;
};

// Made when top first uses them, not at every applet's start: an object
// with a destructor at namespace scope costs each start an atexit call.
struct top_lists {
	std::vector<process_record> entries;
	std::vector<tick_history> history; // sorted by pid
};

top_lists &lists()
{
	static top_lists l;
	return l;
}

struct timeval previous_refresh;
// Zero means not measured yet; top_main tests for it to recognise its first pass.
unsigned tick_rate;

struct rate_range {
	unsigned low, high, rate;
};

constexpr rate_range rate_table[] = {
	{30, 34, 32},     {48, 52, 50},     {58, 62, 60},     {63, 65, 64},
	{124, 132, 128},  {195, 204, 200},  {253, 260, 256},  {295, 304, 300},
	{393, 408, 400},  {495, 504, 500},  {595, 604, 600},  {695, 704, 700},
	{790, 808, 800},  {895, 904, 900},  {990, 1010, 1000}, {1015, 1035, 1024},
	{1095, 1104, 1100}, {1180, 1220, 1200},
};

// Snaps a measured rate to a known one, both bounds included: 997.3 lies in 990 to 1010 and gives
// 1000. A reading in no range, such as 0, gives 100, so the result is never zero and
// compute_shares can divide by it.
unsigned round_rate(double measured)
{
	for (const rate_range &r : rate_table)
		if (measured >= r.low && measured <= r.high)
			return r.rate;
	return 100;
}

void collect()
{
	std::vector<process_record> &entries = lists().entries;
	entries.clear();
	while (process_record *p = procps_scan(0))
		entries.push_back(*p);
	if (entries.empty())
		vk_perror_msg_and_die("scandir('/proc')");
}

// Names are relative: top_main must have changed to /proc first.
FILE *open_proc_file(const char *name)
{
	FILE *f = fopen(name, "r");
	if (!f)
		vk_perror_msg_and_die("/proc not be mounted?");
	return f;
}

double read_uptime(FILE *f)
{
	double up;
	// The stream stays open between readings, so it is rewound and its buffer dropped to make the
	// next scan fetch fresh figures.
	rewind(f);
	fflush(f);
	if (fscanf(f, "%lf", &up) != 1)
		vk_error_msg_and_die("%s", "uptime");
	return up;
}

// Ticks of all processors over the uptime, per processor.
void measure_tick_rate()
{
	FILE *uptime = open_proc_file("uptime");
	FILE *stat = open_proc_file("stat");
	unsigned long user, nice, system, idle;
	double u1, u2;
	for (;;) {
		u1 = read_uptime(uptime);
		rewind(stat);
		fflush(stat);
		if (fscanf(stat, "cpu %lu %lu %lu %lu", &user, &nice, &system, &idle) != 4)
			vk_error_msg_and_die("%s", "stat");
		u2 = read_uptime(uptime);
		// The tick counts are read between two uptimes and accepted only if the gap is under a
		// thousandth of the uptime. From 100.0 to 100.2 gives 2 and tries again; from 1000.0 to
		// 1000.5 gives 0 and ends the loop.
		if (u1 <= 0 || long((u2 - u1) * 1000 / u1) == 0)
			break;
	}
	fclose(uptime);
	fclose(stat);
	long cpus = sysconf(_SC_NPROCESSORS_CONF);
	if (cpus < 1)
		cpus = 1;
	// The midpoint stands for the moment the ticks were read. 20000 ticks over 100 seconds on 2
	// processors give a rate of 100.
	double half = (u1 + u2) * 0.5;
	double measured = half > 0 ? double(user + nice + system + idle) / half / double(cpus) : 0;
	tick_rate = round_rate(measured);
}

const tick_history *history_of(int pid)
{
	const std::vector<tick_history> &history = lists().history;
	// The binary search holds only while history is sorted by pid, which compute_shares sees to
	// before storing it.
	auto it = std::lower_bound(history.begin(), history.end(), pid,
	                           [](const tick_history &h, int p) { return h.pid < p; });
	return it != history.end() && it->pid == pid ? &*it : nullptr;
}

// A pid seen before with more ticks than now is a new process under a
// reused id: it gets no share rather than a negative one.
void compute_shares()
{
	struct timeval now;
	gettimeofday(&now, nullptr);
	double elapsed = double(now.tv_sec - previous_refresh.tv_sec) +
	                 double(now.tv_usec - previous_refresh.tv_usec) / 1e6;
	previous_refresh = now;

	std::vector<process_record> &entries = lists().entries;
	std::vector<tick_history> next;
	next.reserve(entries.size());
	for (process_record &p : entries) {
		unsigned long total = p.utime + p.stime;
		unsigned long delta = total;
		if (const tick_history *h = history_of(p.pid))
			delta = total >= h->total ? total - h->total : 0;
		double share = elapsed > 0 ? double(delta) * 1000.0 / tick_rate / elapsed : 0;
		p.cpu_share = share < 999 ? unsigned(share) : 999;
		next.push_back({total, p.pid, p.utime, p.stime});
	}
	std::sort(next.begin(), next.end(),
	          [](const tick_history &a, const tick_history &b) { return a.pid < b.pid; });
	lists().history.swap(next);
	// The busiest first: the larger share, then the larger resident size,
	// then more ticks; ties keep the scan's order.  The positions are
	// sorted, with the position as the last key, which is as stable as a
	// stable sort at a fraction of its code.
	size_t count = entries.size();
	auto *order = static_cast<size_t *>(xmalloc((count ? count : 1) * sizeof(size_t)));
	for (size_t i = 0; i < count; i++)
		order[i] = i;
	std::sort(order, order + count, [&entries](size_t i, size_t j) {
		const process_record &a = entries[i], &b = entries[j];
		if (a.cpu_share != b.cpu_share)
			return a.cpu_share > b.cpu_share;
		if (a.rss != b.rss)
			return a.rss > b.rss;
		if (a.utime + a.stime != b.utime + b.stime)
			return a.utime + a.stime > b.utime + b.stime;
		return i < j;
	});
	std::vector<process_record> sorted;
	sorted.reserve(count);
	for (size_t i = 0; i < count; i++)
		sorted.push_back(entries[order[i]]);
	free(order);
	entries.swap(sorted);
}

struct memory_figures {
	unsigned long total, used, free, shared, buffers, cached;
};

// The lines are found by their keys: kernels differ in which lines they
// have and in their order.
memory_figures read_meminfo()
{
	memory_figures m{};
	FILE *f = vk_xfopen("meminfo", "r");
	char line[256];
	bool have_total = false;
	while (fgets(line, sizeof line, f)) {
		unsigned long v;
		char key[64];
		// Lines without a key, a colon and a number are passed over, among them a heading.
		if (sscanf(line, "%63[^:]: %lu", key, &v) != 2)
			continue;
		if (strcmp(key, "MemTotal") == 0) {
			m.total = v;
			have_total = true;
		} else if (strcmp(key, "MemFree") == 0) {
			m.free = v;
		} else if (strcmp(key, "MemShared") == 0) {
			m.shared = v;
		} else if (strcmp(key, "Buffers") == 0) {
			m.buffers = v;
		} else if (strcmp(key, "Cached") == 0) {
			m.cached = v;
		} else if (!have_total && strcmp(key, "Mem") == 0) {
			// The old layout: one line of byte counts under a heading.
			unsigned long long b[6];
			// The six values come in the order of the struct's fields, and are divided down to the
			// kilobytes that the keyed lines use.
			if (sscanf(line, "Mem: %llu %llu %llu %llu %llu %llu", &b[0], &b[1], &b[2], &b[3],
			           &b[4], &b[5]) == 6) {
				fclose(f);
				return {(unsigned long)(b[0] / 1024), (unsigned long)(b[1] / 1024),
				        (unsigned long)(b[2] / 1024), (unsigned long)(b[3] / 1024),
				        (unsigned long)(b[4] / 1024), (unsigned long)(b[5] / 1024)};
			}
		}
	}
	fclose(f);
	// Keyed lines are not searched for a used figure, so it is derived; the test keeps the
	// unsigned subtraction from wrapping.
	m.used = m.total >= m.free ? m.total - m.free : 0;
	return m;
}

void display()
{
	memory_figures m = read_meminfo();
	FILE *f = vk_xfopen("loadavg", "r");
	float load[3];
	if (fscanf(f, "%f %f %f", &load[0], &load[1], &load[2]) != 3)
		vk_error_msg_and_die("failed to read '%s'", "loadavg");
	fclose(f);

	printf("\33[H\33[JMem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached\n", m.used,
	       m.free, m.shared, m.buffers, m.cached);
	printf("Load average: %.2f, %.2f, %.2f    (State: S=sleeping R=running, W=waiting)\n",
	       double(load[0]), double(load[1]), double(load[2]));
	printf("\n\33[7m  PID USER     STATUS   RSS  PPID %%CPU %%MEM COMMAND\33[0m\n");
	const std::vector<process_record> &entries = lists().entries;
	size_t shown = std::min<size_t>(20, entries.size());
	for (size_t i = 0; i < shown; i++) {
		const process_record &p = entries[i];
		unsigned long long share = m.total ? (unsigned long long)p.rss * 1000 / m.total : 0;
		unsigned mem = share < 999 ? unsigned(share) : 999;
		char size[24];
		if (p.rss < 10241)
			snprintf(size, sizeof size, "%7lu", p.rss);
		else
			snprintf(size, sizeof size, "%6luM", p.rss / 1024);
		printf("%5d %-8s %s  %s %5d %2u.%u %2u.%u %.29s\n", p.pid, p.user, p.state, size, p.ppid,
		       p.cpu_share / 10, p.cpu_share % 10, mem / 10, mem % 10, p.comm);
	}
	// A screen that cannot be shown ends top: on a full or closed output it
	// would otherwise refresh for ever.
	if (fflush(stdout) || ferror(stdout))
		vk_perror_msg_and_die("%s", vk_msg_write_error);
}

} // namespace

int top_main(int argc, char **argv)
{
	unsigned interval = 5;
	int c;
	while ((c = getopt(argc, argv, "d:")) != -1) {
		if (c != 'd')
			vk_show_usage();
		int seconds = atoi(optarg);
		// Zero, a negative number or text that is no number gives 0, which redraws without a
		// pause.
		interval = seconds > 0 ? unsigned(seconds) : 0;
	}
	if (chdir("/proc") < 0)
		vk_perror_msg_and_die("chdir('/proc')");
	for (;;) {
		collect();
		// The first pass only finds the tick rate and fills the history; nothing is drawn. After
		// one second the second pass has a real interval to compute shares over.
		if (!tick_rate) {
			measure_tick_rate();
			compute_shares();
			sleep(1);
			continue;
		}
		compute_shares();
		display();
		sleep(interval);
	}
}
