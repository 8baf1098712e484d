// clock.cpp - the one monotonic clock that every time bound counts on: the
// loop's phases, the waits, sign-in's sessions and its guessing guard.
#include "tables/tables.h"

#include <time.h>

namespace {

// CLOCK_MONOTONIC as multiply_s units a second, each divide_ns nanoseconds
// long, modulo 2^32.
uint32_t clock_read(uint32_t divide_ns, uint32_t multiply_s)
{
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return static_cast<uint32_t>(now.tv_sec) * multiply_s +
           static_cast<uint32_t>(now.tv_nsec) / divide_ns;
}

} // namespace

uint32_t qbweb_clock_ms() { return clock_read(1000000u, 1000u); }

uint32_t qbweb_clock_seconds() { return clock_read(1000000000u, 1u); }
