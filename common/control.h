// Control of the running init.
#pragma once

// Sends `sig` to the running init (or linuxrc); "no process killed" and an
// exit when there is none.  The result is kill()'s.
int kill_init(int sig);
