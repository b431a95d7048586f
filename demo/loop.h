// The demo server's loop: one wait for everything it serves (the listener,
// each request being read, the answer being delivered, the log), then the
// turn's plan carried out: whatever has become ready, and every deadline.
#pragma once

#include "schedule.h"
#include "turn.h"

#include <signal.h>

// Waits until something is ready or a deadline has come, with the signals
// of `waiting` let in, then carries out the turn's plan, in `room`.
void serve_once(Service &s, TurnRoom &room, const sigset_t &waiting);
