// Test hooks of the document store's compressor thread. Process-wide; only
// tests set them, before they create a writer.
#pragma once

#include <cstddef>
#include <functional>

namespace kestrix::store::detail {

struct CompressorThreadHooks {
  // Runs just before the thread is started; it may throw std::system_error
  // as starting a thread does when the OS refuses one.
  std::function<void()> before_spawn;
  // Runs on the thread before each message; it may throw to stand for a
  // failure the thread cannot report (the writer then sees a panicked thread).
  std::function<void()> on_message;
};

void set_compressor_thread_hooks(CompressorThreadHooks hooks);

// The compressor threads started and not yet ended.
size_t live_compressor_threads();

}  // namespace kestrix::store::detail
