// Fast fields on Wikipedia passages: per passage an id and its length
// (u64), its article's title (text, raw fast tokenizer) and a JSON field of
// a few keys (word count, first word, a nested object with the title length
// and whether the passage holds a digit). Documents per second into the
// writer, the ".fast" size per document, opening the readers and finding a
// column's handles, and values read per second through the lenient columns.
// links: kestrix
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix/fastfield/readers.h"
#include "kestrix/fastfield/writer.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"

namespace {

using kestrix::fastfield::FastFieldReaders;
using kestrix::fastfield::FastFieldsWriter;
using kestrix::schema::Field;
using kestrix::schema::Schema;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::OwnedObject;
using kestrix::schema::document::OwnedValue;

// Upper bound only: the passages requested may run out first, so the benchmarks work with
// docs.size() rather than this constant.
constexpr size_t MAX_DOCS = 100'000;

// Holds the input documents and one serialized file made from them. The constructor works in a
// fixed order: fields, schema, documents, then a writer, whose output becomes the file the reader
// benchmarks open. The benchmarks see it only as const, so all of them measure the same data.
struct Fixture {
  Fixture() {
    kestrix::schema::SchemaBuilder builder;
    kestrix::schema::NumericOptions fast;
    fast.fast = true;
    kestrix::schema::TextOptions title_options;
    title_options.fast = kestrix::schema::FastFieldTextOptions::with_tokenizer("raw");
    kestrix::schema::JsonObjectOptions json_options;
    json_options.fast = kestrix::schema::FastFieldTextOptions::enabled(true);
    id = *builder.add_u64_field("id", fast);
    length = *builder.add_u64_field("length", fast);
    title = *builder.add_text_field("title", title_options);
    attrs = *builder.add_json_field("attrs", json_options);
    schema = std::move(builder).build();

    // Ids run 0, 1, 2 and so on without gaps, one per document kept.
    uint64_t next_id = 0;
    for (const bench::TitledPassage& p : bench::wiki_titled_passages(32u << 20)) {
      if (docs.size() == MAX_DOCS) break;
      const std::string_view text = p.text;
      // find returns npos when there is no blank, and min turns that into the text's size. "Paris
      // is" gives 5 and so does "Paris" alone; a text that starts with a blank gives 0 and an
      // empty first word.
      const size_t first_end = std::min(text.find(' '), text.size());
      OwnedObject article;
      // Lengths are in bytes, not characters, so a title with accented letters counts higher than
      // it looks. The value is signed here, while the top-level length field is u64.
      article.emplace_back("title_len", OwnedValue::i64(static_cast<int64_t>(p.title.size())));
      article.emplace_back("has_digit",
                           OwnedValue::boolean(std::any_of(text.begin(), text.end(), [](char c) {
                             // isdigit is undefined for negative values, which the bytes of
                             // multi-byte UTF-8 characters become where char is signed, hence the
                             // cast.
                             return std::isdigit(static_cast<unsigned char>(c)) != 0;
                           })));
      OwnedObject object;
      // Counts blanks plus one: "a b c" has two and gives 3. An empty text gives 1, and doubled
      // blanks raise the count.
      object.emplace_back("words", OwnedValue::i64(1 + std::count(text.begin(), text.end(), ' ')));
      object.emplace_back("first", OwnedValue::str(std::string(text.substr(0, first_end))));
      object.emplace_back("article", OwnedValue::object(std::move(article)));
      CompactDoc doc;
      (void)doc.push_field_value(id, OwnedValue::u64(next_id++));
      (void)doc.push_field_value(length, OwnedValue::u64(text.size()));
      (void)doc.push_field_value(title, OwnedValue::str(p.title));
      (void)doc.push_field_value(attrs, OwnedValue::object(std::move(object)));
      docs.push_back(std::move(doc));
    }
    // Needs the finished schema, so it comes after build().
    FastFieldsWriter writer = new_writer();
    for (const CompactDoc& doc : docs) (void)writer.add_document(doc);
    kestrix_common::VecWriter sink(fast_bytes);
    (void)std::move(writer).serialize(sink);
    // Made only after serialize has filled fast_bytes; any earlier it would cover an empty buffer.
    file = kestrix_common::FileSlice(kestrix_common::SharedBytes(fast_bytes));
  }

  // Gives an empty writer for the fixture's schema. serialize consumes its writer, so a benchmark
  // that flushes has to get a new one for each iteration.
  FastFieldsWriter new_writer() const {
    return std::move(FastFieldsWriter::from_schema_and_tokenizer_manager(
                         schema, kestrix::tokenizer::TokenizerManager()))
        .value();
  }

  Schema schema;
  // The zeros are placeholders until the constructor stores the handles returned by the schema
  // builder.
  Field id{0}, length{0}, title{0}, attrs{0};
  std::vector<CompactDoc> docs;
  std::vector<uint8_t> fast_bytes;
  kestrix_common::FileSlice file;
};

// Builds the fixture on the first call and never deletes it, so no destructor runs at exit. The
// benchmarks call it before their timed loop, which keeps the building out of the measurements.
const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

// Documents into the writer, without the flush.
void BM_WriterAddDocuments(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // A new writer each time keeps documents from piling up across iterations; its construction is
    // part of the measured time.
    FastFieldsWriter writer = f.new_writer();
    for (const CompactDoc& doc : f.docs) {
      if (writer.add_document(doc).is_err()) state.SkipWithError("refused");
    }
    benchmark::DoNotOptimize(writer.memory_usage());
  }
  // Ten iterations over 100,000 documents count as 1,000,000 items, so the reported rate is
  // documents per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.docs.size()));
}
BENCHMARK(BM_WriterAddDocuments)->Unit(benchmark::kMillisecond);

// Documents in and the ".fast" file out.
void BM_WriterAddAndSerialize(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    FastFieldsWriter writer = f.new_writer();
    for (const CompactDoc& doc : f.docs) (void)writer.add_document(doc);
    // Starts empty in every iteration, so the growth of the output buffer is timed too.
    std::vector<uint8_t> out;
    kestrix_common::VecWriter sink(out);
    if (std::move(writer).serialize(sink).is_err()) state.SkipWithError("serialize");
    // Keeps the size from the last iteration; each one serializes the same documents.
    bytes = out.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.docs.size()));
  state.counters["docs"] = static_cast<double>(f.docs.size());
  state.counters["fast_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_doc"] = static_cast<double>(bytes) / static_cast<double>(f.docs.size());
}
BENCHMARK(BM_WriterAddAndSerialize)->Unit(benchmark::kMillisecond);

// The file is already in memory, so the time is that of opening the readers and not of disk reads.
void BM_ReadersOpen(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto readers = FastFieldReaders::open(f.file, f.schema);
    benchmark::DoNotOptimize(readers);
  }
}
BENCHMARK(BM_ReadersOpen);

// The handles of one name: a plain field, and a JSON path.
void BM_ReadColumns(benchmark::State& state) {
  const Fixture& f = fixture();
  const FastFieldReaders readers = std::move(FastFieldReaders::open(f.file, f.schema)).value();
  // The column key joins the JSON path with the byte 1. The literal is split because a hex escape
  // swallows every hex digit after it: in "\x01article" the "a" would become part of the escape.
  const std::string name = state.range(0) == 0 ? "length"
                                               : "attrs\x01"
                                                 "article\x01"
                                                 "title_len";
  for (auto _ : state) {
    auto handles = readers.columnar()->read_columns(name);
    benchmark::DoNotOptimize(handles);
  }
  // Prints the path with dots, as the real key holds control bytes.
  state.SetLabel(state.range(0) == 0 ? "length" : "attrs.article.title_len");
}
BENCHMARK(BM_ReadColumns)->Arg(0)->Arg(1);

// Resolving the name and opening the column, as a range query does.
void BM_OpenLenientColumn(benchmark::State& state) {
  const Fixture& f = fixture();
  const FastFieldReaders readers = std::move(FastFieldReaders::open(f.file, f.schema)).value();
  for (auto _ : state) {
    // Takes the dotted path, unlike read_columns above, which is given the joined key. The nullopt
    // leaves the column type open.
    auto column = readers.u64_lenient_for_type(std::nullopt, "attrs.words");
    benchmark::DoNotOptimize(column);
  }
}
BENCHMARK(BM_OpenLenientColumn);

// Every document's values of one column, by document.
void BM_ReadValues(benchmark::State& state) {
  const Fixture& f = fixture();
  const FastFieldReaders readers = std::move(FastFieldReaders::open(f.file, f.schema)).value();
  // Indexed by the benchmark's argument, so the DenseRange at the registration must stay within
  // these five entries.
  static const char* const names[] = {"id", "length", "title", "attrs.words", "attrs.first"};
  const char* name = names[state.range(0)];
  auto found = readers.u64_lenient_for_type(std::nullopt, name);
  // Two cases end here: the lookup failed, or it succeeded without finding a column.
  if (found.is_err() || !found.value()) {
    state.SkipWithError("no column");
    return;
  }
  // A reference into found, which therefore has to live until the loop ends.
  const auto& column = found.value()->first;
  const uint32_t num_docs = column.num_docs();
  // Declared outside the loops so that its storage can be reused from one document to the next.
  std::vector<uint64_t> values;
  uint64_t read = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      column.values_for_doc(doc, values);
      for (uint64_t v : values) sum += v;
      // Counts values, not documents: documents with 1, 0 and 2 values add 3.
      read += values.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  // read already adds up over all iterations, so it is not multiplied by their number.
  state.SetItemsProcessed(static_cast<int64_t>(read));
  state.SetLabel(name);
}
BENCHMARK(BM_ReadValues)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
