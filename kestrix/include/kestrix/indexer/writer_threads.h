// How many indexing threads an index writer starts and the memory each one
// may fill before it flushes its segment, and the threads' names. Pure
// functions, apart from the question to the system about processors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrix/error.h"

namespace kestrix::indexer {

// No indexing thread gets less memory than this.
inline constexpr uint64_t MEMORY_BUDGET_NUM_BYTES_MIN = 15'000'000;
inline constexpr size_t MAX_NUM_THREAD = 8;
// A thread flushes once its segment uses its budget minus this margin.
inline constexpr uint64_t MARGIN_IN_BYTES = 1'000'000;

struct IndexingThreads {
  size_t num_threads = 1;
  uint64_t per_thread_budget = 0;

  bool operator==(const IndexingThreads&) const = default;
};

// One thread per processor, at most MAX_NUM_THREAD, fewer when that would
// leave a thread less than MEMORY_BUDGET_NUM_BYTES_MIN (never fewer than one);
// the budget is shared out evenly (rounded down). A budget too small for one
// thread still gives one thread: check_per_thread_budget refuses it.
IndexingThreads indexing_threads_for(size_t num_processors, uint64_t memory_budget);

// The processors this process may run on (its affinity mask); IoError with
// the system's error when it cannot be read.
[[nodiscard]] KestrixResult<size_t> available_processors();

// InvalidArgument "The memory arena in bytes per thread needs to be at least
// 15000000." below MEMORY_BUDGET_NUM_BYTES_MIN.
[[nodiscard]] KestrixResult<void> check_per_thread_budget(uint64_t per_thread_budget);

// "thrd-kestrix-index" followed by the worker number; numbers count over the
// writer's whole life.
std::string indexing_thread_name(uint64_t worker_number);

}  // namespace kestrix::indexer
