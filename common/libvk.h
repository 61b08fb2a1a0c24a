// The shared library of varkit, one header per concern.  Applets include
// this one; a new concern adds its header here by one line.
#pragma once

#include "common/messages.h"
#include "common/xalloc.h"
#include "common/io.h"
#include "common/sleep.h"
#include "common/options.h"
#include "common/strings.h"
#include "common/fs.h"
#include "common/tree_walk.h"
#include "common/ids.h"

#include "common/procps.h"
#include "common/inet.h"
#include "common/devices.h"
#include "common/control.h"
