// Setup shared by the benchmarks that index Wikipedia passages into a small
// index in a temporary folder. Not thread-safe; call from the benchmark's
// setup.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/schema/schema.h"

namespace bench {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A fresh folder <prefix>XXXXXX under the system's temporary folder; the
// caller removes it.
inline std::filesystem::path temp_root(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX"));
  return ::mkdtemp(pattern.data());
}

// A test index under root with the given schema and one segment: a document
// per passage of wiki_titled_passages(max_bytes), its text in field "body".
inline kestrix::index::testutil::TestIndex passage_body_index(const std::filesystem::path& root,
                                                              kestrix::schema::Schema schema,
                                                              size_t max_bytes) {
  namespace testutil = kestrix::index::testutil;
  auto created = testutil::TestIndex::create(root, std::move(schema));
  check(created.is_ok());
  testutil::TestIndex index = std::move(created).value();
  std::vector<kestrix::schema::document::CompactDoc> docs;
  for (const TitledPassage& p : wiki_titled_passages(max_bytes)) {
    auto doc = testutil::make_doc(index.schema(),
                                  {{"body", kestrix::schema::document::OwnedValue::str(p.text)}});
    check(doc.is_ok());
    docs.push_back(std::move(doc).value());
  }
  check(index.add_segment(docs).is_ok());
  return index;
}

// Title and paragraph, both indexed with positions and stored, and an
// indexed fast u64 "article".
inline kestrix::schema::Schema titled_passage_schema() {
  kestrix::schema::SchemaBuilder builder;
  const kestrix::schema::TextOptions text{
      .indexing = kestrix::schema::TextFieldIndexing{}.set_record(
          kestrix::schema::IndexRecordOption::WithFreqsAndPositions),
      .stored = true};
  check(builder.add_text_field("title", text).is_ok());
  check(builder.add_text_field("body", text).is_ok());
  check(builder.add_u64_field("article", {.indexed = true, .fast = true}).is_ok());
  return std::move(builder).build();
}

}  // namespace bench
