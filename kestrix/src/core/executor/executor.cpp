/*
 * Creates a thread pool and hands it to an Executor through a shared_ptr, turning a creation
 * failure into a SystemError.
 */
#include "kestrix/core/executor.h"

namespace kestrix::core {

KestrixResult<Executor> Executor::multi_thread(size_t num_threads, std::string_view prefix) {
  KX_TRY(kx::ThreadPool pool, kx::ThreadPool::create(num_threads, prefix),
         [](const std::string& text) { return KestrixError(KestrixError::SystemError{text}); });
  return Executor(std::make_shared<kx::ThreadPool>(std::move(pool)));
}

}  // namespace kestrix::core
