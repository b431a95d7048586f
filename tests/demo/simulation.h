// The demo server's whole service, its real loop and rules, run over the
// simulated kernel for a run of events that bytes choose: clients that
// connect and send in pieces, end or reset; a listener on port 9000 that
// comes, goes and changes hands; a log reader that takes all, part, nothing
// or fails; answers connected at once, later or refused; failed accepts;
// and the clock. After every turn it checks what the server promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the service for the events that `bytes` choose, then until all is
// done. Gives the first promise broken, or nothing.
std::string simulate(const uint8_t *bytes, size_t size);
