/*
 * Starts threads that carry a name and lets a thread ask the kernel for a short time slice. A new
 * thread first names itself and then runs the caller's function, so that function can already read
 * its name. The full name lives in a thread-local string, while the system gets a version cut to
 * fit its limit.
 */
#include "kx/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kx {
namespace {

// Stays empty on a thread that was not started through the spawn functions here.
thread_local std::string t_thread_name;

constexpr std::uint64_t SHORT_SLICE_NS = 100'000;

// The kernel's struct sched_attr, in its first version.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

void name_this_thread(std::string name) {
  std::string os_name = os_thread_name(name);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // Seven bytes from each end and the tilde make 15, the longest name Linux takes besides the
  // terminating zero. The ends are kept because related threads often differ only there.
  std::string out(name.substr(0, 7));
  out += '~';
  out += name.substr(name.size() - 7);
  return out;
}

std::jthread spawn_named(std::string name, std::function<void()> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)]() mutable {
    name_this_thread(std::move(name));
    fn();
  });
}

std::jthread spawn_named_stoppable(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token token) mutable {
    name_this_thread(std::move(name));
    fn(std::move(token));
  });
}

void ask_for_short_slices() {
  // The attributes replace the thread's niceness too: keep the one it has.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // -1 is also a valid niceness, so only errno, cleared beforehand, tells a failure from it. After
  // a failure the request is dropped, since sending it would set a wrong niceness.
  if (nice == -1 && errno != 0) return;
  SchedAttr attr{};
  // The kernel reads the size to learn which version of the struct it was given.
  attr.size = sizeof(attr);
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = SHORT_SLICE_NS;  // an ordinary thread's slice
  ::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace kx
