/*
 * Preloaded by the start-up tests in place of the system library's sysinfo:
 * the values come from VK_SYSINFO, twelve numbers separated by blanks:
 *   uptime procs totalram freeram sharedram bufferram totalswap freeswap
 *   mem_unit load1 load5 load15
 * Without VK_SYSINFO the kernel answers as usual.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

int sysinfo(struct sysinfo *info)
{
	const char *spec = getenv("VK_SYSINFO");
	unsigned long long v[12];

	if (!spec)
		return (int)syscall(SYS_sysinfo, info);
	memset(info, 0, sizeof *info);
	if (sscanf(spec, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
	           &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 12)
		abort();
	info->uptime = (long)v[0];
	info->procs = (unsigned short)v[1];
	info->totalram = (unsigned long)v[2];
	info->freeram = (unsigned long)v[3];
	info->sharedram = (unsigned long)v[4];
	info->bufferram = (unsigned long)v[5];
	info->totalswap = (unsigned long)v[6];
	info->freeswap = (unsigned long)v[7];
	info->mem_unit = (unsigned)v[8];
	info->loads[0] = (unsigned long)v[9];
	info->loads[1] = (unsigned long)v[10];
	info->loads[2] = (unsigned long)v[11];
	return 0;
}
