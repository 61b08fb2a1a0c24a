// sysinfo: the time, uptime, load averages and memory.

#include "common/libvk.h"

#include <sys/sysinfo.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Memory values in KiB: the kernel counts in units that may be above 1, and
// a product of two 32-bit numbers needs 64 bits.
static int64_t kib(unsigned long value, unsigned unit)
{
	// A unit of 0 counts as 1. Multiplying before dividing keeps units below 1024 from vanishing:
	// 5 units of 512 give 2560 / 1024 = 2 KiB, rounded down.
	return int64_t(uint64_t(value) * (unit ? unit : 1) / 1024);
}

static void print_load(const char *label, unsigned long load, bool last)
{
	// The load is fixed point with 16 fraction bits, and the hundredths are cut, not rounded:
	// 98304 gives 98304 >> 16 = 1 and (32768 * 100) >> 16 = 50, printed as 1.50.
	printf("%s%ld.%02ld%s", label, long(load >> 16), long(((load & 0xffff) * 100) >> 16),
	       last ? "\n" : ", ");
}

int sysinfo_main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	struct sysinfo info;
	sysinfo(&info);
	printf("Number of processes: %d\n", int(info.procs));

	time_t now = time(nullptr);
	struct tm *t = localtime(&now);
	// Midnight and noon both leave 0 here, which is printed as 12.
	int hour = t->tm_hour % 12;
	printf(" %2d:%02d%s  up ", hour ? hour : 12, t->tm_min, t->tm_hour < 12 ? "am" : "pm");

	long uptime = long(info.uptime);
	long days = uptime / 86400;
	if (days)
		printf("%ld day%s, ", days, days == 1 ? "" : "s");
	// Hours beyond the whole days: 93784 seconds are 1 day, 26 - 24 = 2 hours and 1563 % 60 = 3
	// minutes.
	long hours = uptime / 3600 - days * 24;
	long minutes = uptime / 60 % 60;
	if (hours)
		printf("%2ld:%02ld, ", hours, minutes);
	else
		printf("%ld min, ", minutes);

	print_load("\nload average: 1 min:", info.loads[0], false);
	print_load("5 min:", info.loads[1], false);
	print_load("15 min:", info.loads[2], true);

	// Read again, so the unit and all the memory figures below come from one later snapshot.
	sysinfo(&info);
	unsigned u = info.mem_unit;
	int64_t total = kib(info.totalram, u), free_ram = kib(info.freeram, u);
	int64_t swap = kib(info.totalswap, u), free_swap = kib(info.freeswap, u);
	printf("%6s%13s%13s%13s%13s%13s\n", "", "total", "used", "free", "shared", "buffers");
	printf("%6s%13" PRId64 "%13" PRId64 "%13" PRId64 "%13" PRId64 "%13" PRId64 "\n", "Mem:", total,
	       total - free_ram, free_ram, kib(info.sharedram, u), kib(info.bufferram, u));
	printf("%6s%13" PRId64 "%13" PRId64 "%13" PRId64 "\n", "Swap:", swap, swap - free_swap,
	       free_swap);
	printf("%6s%13" PRId64 "%13" PRId64 "%13" PRId64 "\n", "Total:", total + swap,
	       total + swap - free_ram - free_swap, free_ram + free_swap);
	vk_fflush_stdout_and_exit(0);
}
