// Pauses that signals do not cut short.

#include "common/sleep.h"

#include <cerrno>
#include <ctime>

void vk_sleep_us(unsigned long long microseconds)
{
	struct timespec t = {time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}
