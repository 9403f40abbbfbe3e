#include "kx/thread.h"

#include <pthread.h>

namespace kx {
namespace {

thread_local std::string t_thread_name;

void name_this_thread(std::string name) {
  std::string os_name = os_thread_name(name);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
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

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace kx
