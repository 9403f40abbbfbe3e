// Named threads. Linux keeps at most 15 bytes of a thread's name; the engine's
// names are longer ("thread-kestrix-meta-file-watcher"), so the full name is
// kept for logs and diagnostics and the OS gets a shortened form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kx {

// Starts fn on a new thread carrying the given name. The caller owns the
// thread and joins it (std::jthread joins on destruction).
std::jthread spawn_named(std::string name, std::function<void()> fn);

// The same for a body that takes the jthread's stop token.
std::jthread spawn_named_stoppable(std::string name, std::function<void(std::stop_token)> fn);

// Asks the scheduler to give the calling thread short slices (a tenth of a
// millisecond): a thread that runs short steps and then waits, such as an
// event loop, then runs soon after it wakes, before threads that use whole
// slices, instead of waiting for the end of theirs (several milliseconds on a
// machine whose processors are all busy). Its share of the processors is
// unchanged. A kernel without custom slices for ordinary threads ignores the
// request; a refusal changes nothing either, so nothing is reported.
void ask_for_short_slices();

// The full name given to the calling thread, or "" for a thread not started
// through spawn_named (the main thread, library threads).
const std::string& current_thread_name();

// The name as the OS keeps it: the name itself when it fits in 15 bytes,
// otherwise its first 7 bytes, "~" and its last 7 bytes.
std::string os_thread_name(std::string_view name);

}  // namespace kx
