// The log of quayd goes through the management binding's log_log.
#pragma once

#include "mgmt/tral.h"

#define quayd_log log_log
