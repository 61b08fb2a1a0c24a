// The log of quayd goes through the management binding's log_log; before
// the login the part that reads the client hands its lines to the part
// that may write the log (ftpd/prelogin.cpp).
#pragma once

#include "mgmt/tral.h"

void quayd_log(int level, const char *function, int line, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
