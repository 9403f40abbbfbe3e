// The index writer's delete queue: appending deletions (alone and from four
// threads at once), a cursor following the appends block by block as an
// indexing thread does, and cursors walking a sealed log of 100,000
// deletions as segment entries do at a commit.
// links: kestrix
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kestrix/indexer/delete_queue.h"

namespace {

using kestrix::Opstamp;
using kestrix::indexer::DeleteCursor;
using kestrix::indexer::DeleteOperation;
using kestrix::indexer::DeleteQueue;

constexpr int64_t LOG_LEN = 100'000;

void BM_Append(benchmark::State& state) {
  for (auto _ : state) {
    DeleteQueue queue;
    for (Opstamp s = 0; s < LOG_LEN; ++s) queue.append(DeleteOperation{s, nullptr});
    benchmark::DoNotOptimize(queue);
  }
  state.SetItemsProcessed(state.iterations() * LOG_LEN);
}
BENCHMARK(BM_Append);

// Every thread appends to one queue, as concurrent delete_term calls do.
void BM_AppendConcurrently(benchmark::State& state) {
  static std::unique_ptr<DeleteQueue> queue;
  if (state.thread_index() == 0) queue = std::make_unique<DeleteQueue>();
  Opstamp s = 0;
  for (auto _ : state) queue->append(DeleteOperation{s++, nullptr});
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) queue.reset();
}
BENCHMARK(BM_AppendConcurrently)->Threads(1)->Threads(4)->UseRealTime();

// `range(0)` deletions appended, then read by a cursor that seals them.
void BM_FollowAppends(benchmark::State& state) {
  const int64_t per_block = state.range(0);
  for (auto _ : state) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    Opstamp sum = 0;
    for (Opstamp s = 0; s < LOG_LEN;) {
      for (int64_t i = 0; i < per_block; ++i) queue.append(DeleteOperation{s++, nullptr});
      while (const DeleteOperation* op = cursor.current()) {
        sum += op->opstamp;
        cursor.step();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * LOG_LEN);
}
BENCHMARK(BM_FollowAppends)->Arg(1)->Arg(64);

// `range(0)` cursors made before the log was written, walking it one after
// the other.
void BM_WalkSealedLog(benchmark::State& state) {
  DeleteQueue queue;
  std::vector<DeleteCursor> start(static_cast<size_t>(state.range(0)), queue.cursor());
  DeleteCursor sealer = queue.cursor();
  for (Opstamp s = 0; s < LOG_LEN; ++s) {
    queue.append(DeleteOperation{s, nullptr});
    if (s % 64 == 63) sealer.skip_below(s + 1);  // blocks of 64, as a busy writer seals them
  }
  sealer.skip_below(LOG_LEN);
  for (auto _ : state) {
    Opstamp sum = 0;
    for (DeleteCursor cursor : start) {
      while (const DeleteOperation* op = cursor.current()) {
        sum += op->opstamp;
        cursor.step();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * LOG_LEN);
}
BENCHMARK(BM_WalkSealedLog)->Arg(1)->Arg(8);

}  // namespace
