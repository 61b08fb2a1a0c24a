// The system log's shared pieces: the rings, the stored record and the
// reading of syslog messages.
#pragma once

#include "common/logring.h"
#include "common/logstore.h"
#include "common/syslog_text.h"
