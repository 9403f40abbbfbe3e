// Shared by the fuzz targets that build a small real segment and damage one
// of its files: the files they replace, the abort-on-failure check, the
// schema of the segment and a temporary folder removed at exit.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrix/index/segment.h"
#include "kestrix/index/segment_component.h"
#include "kestrix/index/segment_testing.h"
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

}  // namespace kx_fuzz
