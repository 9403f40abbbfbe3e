// For lock tests: sees, through /proc/locks, that an acquisition is blocked
// waiting for a flock on a file, so that a test can go on once the waiter
// really waits instead of sleeping. Linux only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kestrix::directory::testutil {

// Whether the kernel shows someone blocked on a flock of the file.
inline bool has_blocked_flock_waiter(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits until someone is blocked on a flock of the file; false when nobody
// is after 20 s, which only happens when a test fails.
inline bool await_blocked_flock_waiter(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!has_blocked_flock_waiter(file)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kestrix::directory::testutil
