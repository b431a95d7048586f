// The demo server's loop: one wait for everything it serves (the listener,
// each request being read, the answer being delivered, the log), then
// whatever has become ready, and every deadline, on each turn.
#pragma once

#include "schedule.h"

#include <signal.h>

// Waits until something is ready or a deadline has come, with the signals
// of `waiting` let in, then serves what is ready and what is due.
void serve_once(Service &s, const sigset_t &waiting);
