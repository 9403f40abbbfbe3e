// labels: threaded
// Threads sharing one segment reader: field readers built at the same time
// by several threads are all valid, and afterwards every thread gets the
// one that stayed in the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"

namespace kestrix::index {
namespace segment_reader_threads_test {
namespace {

using kx::testkit::IsOk;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::OwnedValue;

// One 300-document segment is opened once. Six threads each copy that reader, ask their copy for
// the field's reader and walk a posting list with it; the results are checked after the threads
// have joined.
TEST(SegmentReaderThreadsTest, ThreadsBuildingOneFieldReaderAllGetAValidOne) {
  schema::SchemaBuilder builder;
  ASSERT_THAT(builder.add_text_field("body", {.indexing = schema::TextFieldIndexing{}}), IsOk());
  kx::testkit::TempDir temp;
  auto index = testutil::TestIndex::create(temp.path(), std::move(builder).build());
  ASSERT_THAT(index, IsOk());
  std::vector<schema::document::CompactDoc> docs;
  for (int d = 0; d < 300; ++d) {
    // Both texts contain "all", so a thread that reads the list correctly counts 300 documents.
    auto doc = testutil::make_doc(index->schema(),
                                  {{"body", OwnedValue::str(d % 2 == 0 ? "even all" : "odd all")}});
    ASSERT_THAT(doc, IsOk());
    docs.push_back(std::move(doc).value());
  }
  ASSERT_THAT(index->add_segment(docs), IsOk());
  auto reader = index->open_reader(0);
  ASSERT_THAT(reader, IsOk());
  const schema::Field body(0);

  // Every thread waits until all are ready, so their first look-ups miss
  // the cache together.
  constexpr int THREADS = 6;
  std::mutex mutex;
  std::condition_variable ready_cv;
  int ready = 0;
  std::atomic<int> valid = 0;
  // Sized up front so that each thread writes its own slot without holding the mutex.
  std::vector<std::shared_ptr<const InvertedIndexReader>> seen(THREADS);
  {
    // The jthreads join when this vector is destroyed, so its block must close before valid and
    // seen are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.push_back(kx::spawn_named("reader-" + std::to_string(t), [&, t] {
        {
          std::unique_lock lock(mutex);
          ++ready;
          ready_cv.notify_all();
          // The predicate keeps a thread waiting through wake-ups that come before the sixth
          // arrival.
          ready_cv.wait(lock, [&] { return ready == THREADS; });
        }
        // The comparison with the cached reader further down can hold only if this copy shares its
        // cache with the original.
        const SegmentReader copy = *reader;
        auto inverted = copy.inverted_index(body);
        // A failing thread just returns, which leaves valid below THREADS for the check after the
        // join.
        if (inverted.is_err()) return;
        seen[t] = *inverted;
        auto postings = (*inverted)->read_postings(Term::from_field_text(body, "all"),
                                                   IndexRecordOption::Basic);
        if (postings.is_err() || !postings->has_value()) return;
        DocId count = 0;
        while ((*postings)->doc() != END_OF_DOCS) {
          ++count;
          (*postings)->advance();
        }
        // The status is needed beside the count, so that a list that ended in an error does not
        // pass as valid.
        if (count == 300 && (*postings)->status().is_ok()) ++valid;
      }));
    }
  }
  EXPECT_EQ(valid.load(), THREADS);
  auto cached = reader->inverted_index(body);
  ASSERT_THAT(cached, IsOk());
  bool one_of_them = false;
  // Threads that raced may hold different readers, so a single matching slot is enough.
  for (const auto& r : seen) one_of_them |= r == *cached;
  EXPECT_TRUE(one_of_them);
  auto again = reader->inverted_index(body);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->get(), cached->get());
}

}  // namespace
}  // namespace segment_reader_threads_test
}  // namespace kestrix::index
