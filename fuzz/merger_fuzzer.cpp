// Two small real segments, the first with deletions; one file of the first
// replaced by the input (first byte: which file; the rest: its body, given a
// fresh footer so that the managed directory opens it), then both merged by
// the index merger into a new segment, which is opened and walked completely
// when the merge succeeds and deleted afterwards. Errors are fine; crashes,
// hangs, reads outside the bytes and merged segments that do not open are
// not, and the segment's own files must merge. The index lives under
// /dev/shm when it exists, so the file syncs cost nothing. With
// KX_MERGER_SEEDS set to a folder, the first run writes the damaged
// segment's own files there as seeds.
// links: kestrix kestrix_testing
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/merger.h"
#include "kestrix/indexer/segment_serializer.h"
#include "segment_fuzz_support.h"

namespace {

namespace testutil = kestrix::index::testutil;

using kx_fuzz::check;

// Merges the two segments into a new one; whether it succeeded. The new
// segment's files are deleted again.
bool merge(const testutil::TestIndex& test_index, kestrix::index::SegmentReader damaged) {
  const kestrix::index::Index& index = test_index.index();
  auto sound = test_index.open_reader(1);
  check(sound.is_ok());
  auto merger = kestrix::indexer::IndexMerger::open(index.schema(),
                                                    {std::move(damaged), std::move(sound).value()});
  check(merger.is_ok());
  kestrix::index::Segment merged =
      index.segment(index.create_segment_meta(kestrix::index::SegmentId::generate_random(), 0));
  bool ok = false;
  {
    auto serializer = kestrix::indexer::SegmentSerializer::for_segment(merged);
    check(serializer.is_ok());
    auto written = std::move(merger).value().write(std::move(serializer).value());
    if (written.is_ok()) {
      kestrix::index::Segment complete = std::move(merged).with_max_doc(written.value());
      auto reader = kestrix::index::SegmentReader::open(complete);
      // What the merger wrote opens; stored bytes are copied undecoded, so
      // a damaged document may stay damaged.
      check(reader.is_ok());
      auto walked = testutil::walk_segment(reader.value());
      if (walked.is_err()) (void)walked.error().to_string();
      merged = std::move(complete);
      ok = true;
    } else {
      (void)written.error().to_string();
    }
  }
  for (const std::filesystem::path& file : merged.meta().file_names()) {
    (void)index.directory().delete_file(file);
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kx_fuzz::DamageFixture fixture(
      "kx-fuzz-merger-", "KX_MERGER_SEEDS", [](testutil::TestIndex& index) {
        // 150 documents: the postings of "all" have a skip entry and a tail.
        check(index.add_segment(kx_fuzz::fuzz_docs(index.schema(), 0, 150)).is_ok());
        check(index.add_segment(kx_fuzz::fuzz_docs(index.schema(), 150, 20)).is_ok());
      });
  if (size == 0) return 0;
  // The segment's own file must merge.
  bool intact = false;
  std::optional<kestrix::index::SegmentReader> reader = fixture.open_damaged(data, size, intact);
  if (!reader) return 0;
  const bool merged = merge(*fixture.index, std::move(*reader));
  check(!intact || merged);
  return 0;
}
