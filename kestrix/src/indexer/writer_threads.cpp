/*
 * Splits a memory budget over indexing threads, counts usable processors and names the threads.
 * The split prefers fewer threads to a share below MEMORY_BUDGET_NUM_BYTES_MIN, but never goes
 * under one thread. A budget too small even for one therefore passes through the split, and
 * check_per_thread_budget is what turns it into an error.
 */
#include "kestrix/indexer/writer_threads.h"

#include <fmt/core.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kestrix::indexer {

IndexingThreads indexing_threads_for(size_t num_processors, uint64_t memory_budget) {
  size_t num_threads = std::clamp<size_t>(num_processors, 1, MAX_NUM_THREAD);
  // With 4 processors and 50,000,000 bytes a share would be 12,500,000, under the minimum of
  // 15,000,000, so the count drops to 50,000,000 / 15,000,000 = 3.
  if (memory_budget / num_threads < MEMORY_BUDGET_NUM_BYTES_MIN) {
    num_threads =
        static_cast<size_t>(std::max<uint64_t>(memory_budget / MEMORY_BUDGET_NUM_BYTES_MIN, 1));
  }
  return IndexingThreads{num_threads, memory_budget / num_threads};
}

KestrixResult<size_t> available_processors() {
  // The mask grows until it holds every processor the system knows.
  for (size_t cpus = CPU_SETSIZE;; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return kx::Err(KestrixError(kx::IoError::from_errno(ENOMEM)));
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> owned(set,
                                                                 [](cpu_set_t* s) { CPU_FREE(s); });
    const size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set) == 0) {
      return static_cast<size_t>(CPU_COUNT_S(size, set));
    }
    const int error = errno;
    // EINVAL here means the mask is smaller than the kernel's; the cap ends the doubling if it
    // persists.
    if (error != EINVAL || cpus >= (size_t{1} << 20)) {
      return kx::Err(KestrixError(kx::IoError::from_errno(error)));
    }
  }
}

KestrixResult<void> check_per_thread_budget(uint64_t per_thread_budget) {
  if (per_thread_budget >= MEMORY_BUDGET_NUM_BYTES_MIN) return {};
  return kx::Err(KestrixError(KestrixError::InvalidArgument{
      fmt::format("The memory arena in bytes per thread needs to be at least {}.",
                  MEMORY_BUDGET_NUM_BYTES_MIN)}));
}

std::string indexing_thread_name(uint64_t worker_number) {
  return fmt::format("thrd-kestrix-index{}", worker_number);
}

}  // namespace kestrix::indexer
