// Shared by the fuzz targets that build a small real segment and damage one
// of its files: the files they replace, the abort-on-failure check, the
// schema and documents of the segment, a temporary folder removed at exit
// and the fixture that damages the segment run by run and opens it again.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrix/index/segment.h"
#include "kestrix/index/segment_component.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"

namespace kx_fuzz {

inline constexpr kestrix::index::SegmentComponent COMPONENTS[] = {
    kestrix::index::SegmentComponent::Terms,      kestrix::index::SegmentComponent::Postings,
    kestrix::index::SegmentComponent::Positions,  kestrix::index::SegmentComponent::FastFields,
    kestrix::index::SegmentComponent::FieldNorms, kestrix::index::SegmentComponent::Store,
    kestrix::index::SegmentComponent::Delete};
inline constexpr size_t NUM_COMPONENTS = std::size(COMPONENTS);

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline kestrix::schema::Schema fuzz_schema() {
  using kestrix::schema::IndexRecordOption;
  kestrix::schema::SchemaBuilder builder;
  check(builder
            .add_text_field("title", {.indexing = kestrix::schema::TextFieldIndexing{}.set_record(
                                          IndexRecordOption::WithFreqsAndPositions),
                                      .stored = true})
            .is_ok());
  check(builder
            .add_text_field("body", {.indexing = kestrix::schema::TextFieldIndexing{}.set_record(
                                         IndexRecordOption::WithFreqs)})
            .is_ok());
  check(
      builder.add_u64_field("count", {.indexed = true, .fieldnorms = true, .fast = true}).is_ok());
  check(builder.add_f64_field("score", {.fast = true, .stored = true}).is_ok());
  return std::move(builder).build();
}

// Documents first to first + n - 1 of the fuzz schema: titles of four terms
// and "all" (every ninth with a phrase more), bodies of three terms, counts
// and scores.
inline std::vector<kestrix::schema::document::CompactDoc> fuzz_docs(
    const kestrix::schema::Schema& schema, uint32_t first, uint32_t n) {
  using kestrix::schema::document::OwnedValue;
  std::vector<kestrix::schema::document::CompactDoc> docs;
  for (uint32_t d = first; d < first + n; ++d) {
    auto doc = kestrix::index::testutil::make_doc(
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

// Puts back the file damaged last run, then replaces the file chosen by the
// input's first byte with the rest of the input and records it in damaged.
// Returns whether the input was that file's original body.
inline bool damage_component(const kestrix::index::Segment& segment,
                             const std::vector<std::vector<uint8_t>>& originals,
                             std::optional<size_t>& damaged, const uint8_t* data, size_t size) {
  namespace testutil = kestrix::index::testutil;
  if (damaged.has_value()) {
    check(testutil::replace_component(segment, COMPONENTS[*damaged], originals[*damaged]).is_ok());
    damaged.reset();
  }
  const size_t which = data[0] % NUM_COMPONENTS;
  check(testutil::replace_component(segment, COMPONENTS[which],
                                    std::span<const uint8_t>(data + 1, size - 1))
            .is_ok());
  damaged = which;
  const std::vector<uint8_t>& original = originals[which];
  return std::equal(data + 1, data + size, original.begin(), original.end());
}

// A fresh folder named <prefix>XXXXXX under parent, removed at exit.
struct Folder {
  std::filesystem::path path;
  Folder(const std::filesystem::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    check(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A test index of the fuzz schema in a fresh folder (under /dev/shm when it
// exists, so the file syncs cost nothing) whose segment 0, with documents 1,
// 64 and 149 deleted, the runs damage one file at a time.
struct DamageFixture {
  Folder temp;
  std::optional<kestrix::index::testutil::TestIndex> index;
  std::vector<std::vector<uint8_t>> originals;  // by COMPONENTS index
  std::optional<size_t> damaged;                // the file replaced last run

  // add_segments(index) adds the segments, segment 0 first. With the
  // environment variable seeds_variable naming a folder, segment 0's own
  // files are written there as seeds.
  template <class AddSegments>
  DamageFixture(const std::string& prefix, const char* seeds_variable, AddSegments add_segments)
      : temp(std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path(),
             prefix) {
    namespace testutil = kestrix::index::testutil;
    auto created = testutil::TestIndex::create(temp.path, fuzz_schema());
    check(created.is_ok());
    index.emplace(std::move(created).value());
    add_segments(*index);
    const std::vector<kestrix::DocId> deleted = {1, 64, 149};
    check(index->delete_docs(0, deleted).is_ok());
    for (kestrix::index::SegmentComponent component : COMPONENTS) {
      auto body = testutil::read_component(index->segment(0), component);
      check(body.is_ok());
      originals.push_back(std::move(body).value());
    }
    if (const char* seeds = std::getenv(seeds_variable)) write_seeds(seeds);
  }

  // Replaces the file of segment 0 that the input chooses (see
  // damage_component) and opens the segment: none when it does not open,
  // which only damage may cause. intact tells whether the input was that
  // file's original body.
  std::optional<kestrix::index::SegmentReader> open_damaged(const uint8_t* data, size_t size,
                                                            bool& intact) {
    const kestrix::index::Segment segment = index->segment(0);
    intact = damage_component(segment, originals, damaged, data, size);
    auto reader = kestrix::index::SegmentReader::open(segment);
    if (reader.is_err()) {
      check(!intact);
      (void)reader.error().to_string();
      return std::nullopt;
    }
    return std::move(reader).value();
  }

 private:
  void write_seeds(const char* folder) const {
    for (size_t i = 0; i < NUM_COMPONENTS; ++i) {
      std::ofstream out(std::filesystem::path(folder) / ("file_" + std::to_string(i)),
                        std::ios::binary);
      out.put(static_cast<char>(i));
      out.write(reinterpret_cast<const char*>(originals[i].data()),
                static_cast<std::streamsize>(originals[i].size()));
    }
  }
};

}  // namespace kx_fuzz
