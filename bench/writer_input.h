// The writer benchmarks' input: a document per passage of
// wiki_titled_passages(max_bytes), title and body indexed with positions
// through "en_stem", the body stored, and a stored fast u64 "id" numbering
// the documents; input_bytes counts the text and eight bytes per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"

namespace bench {

struct StemmedPassages {
  explicit StemmedPassages(size_t max_bytes) {
    using kestrix::schema::document::CompactDoc;
    using kestrix::schema::document::OwnedValue;
    kestrix::schema::SchemaBuilder builder;
    kestrix::schema::TextOptions title_options;
    title_options.indexing =
        kestrix::schema::TextFieldIndexing()
            .set_record(kestrix::schema::IndexRecordOption::WithFreqsAndPositions)
            .set_tokenizer("en_stem");
    kestrix::schema::TextOptions body_options = title_options;
    body_options.stored = true;
    const auto title = *builder.add_text_field("title", title_options);
    const auto body = *builder.add_text_field("body", body_options);
    const auto id = *builder.add_u64_field("id", {.fast = true, .stored = true});
    schema = std::move(builder).build();
    uint64_t next_id = 0;
    for (const TitledPassage& p : wiki_titled_passages(max_bytes)) {
      CompactDoc doc = CompactDoc::with_capacity();
      (void)doc.push_field_value(title, OwnedValue::str(p.title));
      (void)doc.push_field_value(body, OwnedValue::str(p.text));
      (void)doc.push_field_value(id, OwnedValue::u64(next_id++));
      input_bytes += p.title.size() + p.text.size() + 8;
      docs.push_back(std::move(doc));
    }
  }
  kestrix::schema::Schema schema;
  std::vector<kestrix::schema::document::CompactDoc> docs;
  size_t input_bytes = 0;
};

}  // namespace bench
