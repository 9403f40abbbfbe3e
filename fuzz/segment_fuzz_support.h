// Shared by the fuzz targets that build a small real segment and damage one
// of its files: the files they replace, the abort-on-failure check, the
// schema of the segment and a temporary folder removed at exit.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "kestrix/index/segment_component.h"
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
