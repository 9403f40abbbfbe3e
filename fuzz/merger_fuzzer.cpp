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
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/merger.h"
#include "kestrix/indexer/segment_serializer.h"
#include "segment_fuzz_support.h"

namespace {

using kestrix::index::SegmentComponent;
using kestrix::schema::document::OwnedValue;
namespace testutil = kestrix::index::testutil;

using kx_fuzz::check;
using kx_fuzz::COMPONENTS;
using kx_fuzz::Folder;
using kx_fuzz::fuzz_schema;
using kx_fuzz::NUM_COMPONENTS;

std::vector<kestrix::schema::document::CompactDoc> fuzz_docs(const kestrix::schema::Schema& schema,
                                                             uint32_t first, uint32_t n) {
  std::vector<kestrix::schema::document::CompactDoc> docs;
  for (uint32_t d = first; d < first + n; ++d) {
    auto doc = testutil::make_doc(
        schema,
        {{"title", OwnedValue::str("t" + std::to_string(d % 4) + " all" +
                                   (d % 9 == 0 ? " ninth and more" : ""))},
         {"body", OwnedValue::str("b" + std::to_string(d % 3) + " b" + std::to_string(d % 3))},
         {"count", OwnedValue::u64(d * 7)},
         {"score", OwnedValue::f64(d / 4.0)}});
    check(doc.is_ok());
    docs.push_back(std::move(doc).value());
  }
  return docs;
}

struct Fixture {
  Folder temp;
  std::optional<testutil::TestIndex> index;
  std::vector<std::vector<uint8_t>> originals;  // by COMPONENTS index
  std::optional<size_t> damaged;                // the file replaced last run

  Fixture()
      : temp(std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path(),
             "kx-fuzz-merger-") {
    auto created = testutil::TestIndex::create(temp.path, fuzz_schema());
    check(created.is_ok());
    index.emplace(std::move(created).value());
    // 150 documents: the postings of "all" have a skip entry and a tail.
    check(index->add_segment(fuzz_docs(index->schema(), 0, 150)).is_ok());
    check(index->add_segment(fuzz_docs(index->schema(), 150, 20)).is_ok());
    const std::vector<kestrix::DocId> deleted = {1, 64, 149};
    check(index->delete_docs(0, deleted).is_ok());
    for (SegmentComponent component : COMPONENTS) {
      auto body = testutil::read_component(index->segment(0), component);
      check(body.is_ok());
      originals.push_back(std::move(body).value());
    }
    if (const char* seeds = std::getenv("KX_MERGER_SEEDS")) {
      for (size_t i = 0; i < NUM_COMPONENTS; ++i) {
        std::ofstream out(std::filesystem::path(seeds) / ("file_" + std::to_string(i)),
                          std::ios::binary);
        out.put(static_cast<char>(i));
        out.write(reinterpret_cast<const char*>(originals[i].data()),
                  static_cast<std::streamsize>(originals[i].size()));
      }
    }
  }
};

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
  static Fixture fixture;
  if (size == 0) return 0;
  const kestrix::index::Segment segment = fixture.index->segment(0);
  // The segment's own file must merge.
  const bool intact =
      kx_fuzz::damage_component(segment, fixture.originals, fixture.damaged, data, size);
  auto reader = kestrix::index::SegmentReader::open(segment);
  if (reader.is_err()) {
    check(!intact);
    (void)reader.error().to_string();
    return 0;
  }
  const bool merged = merge(*fixture.index, std::move(reader).value());
  check(!intact || merged);
  return 0;
}
