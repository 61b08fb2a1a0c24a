// The log of quayd goes through the management binding's log_log.
#pragma once

#if __has_include("mgmt/tral.h")
#include "mgmt/tral.h"
#else
// Until the binding lands.
void log_log(int level, const char *function, int line, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
int tralLog_init(int entity);
void tralLog_setLevel(int level);
int tralMsg_init(int entity, void **handle);
int tralNet_isAddressOnLanSide(const char *address);
#endif

#define quayd_log log_log
