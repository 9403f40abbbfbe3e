// Joins threads whose owner goes away without waiting for them: a watcher
// thread may be in the middle of a broadcast (whose callback may even be the
// one destroying the watcher), so its owner hands it over here instead of
// joining it. One reaper thread per process, started on first use and joined,
// with everything handed over, at exit. Thread-safe.
#pragma once

#include <thread>

namespace kestrix::directory {

// Takes the thread over; it is joined soon after it ends.
void hand_over_for_join(std::jthread thread);

}  // namespace kestrix::directory
