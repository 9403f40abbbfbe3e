// A small real segment with deletions, one of its files replaced by the
// input (first byte: which file; the rest: its body, given a fresh footer so
// that the managed directory opens it), then opened and walked completely:
// every field's terms and postings with frequencies and positions, norms,
// stored documents and fast columns; then term queries count and collect
// their top 10 with block-max pruning, and phrase queries do the same.
// Errors are fine; crashes, hangs and reads outside the bytes are not. The
// index lives under /dev/shm when it exists, so the file syncs cost nothing.
// With KX_SEGMENT_SEEDS set to a folder, the first run writes the segment's
// own files there as seeds.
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

#include "kestrix/collector/top_docs.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_weight.h"
#include "segment_fuzz_support.h"

namespace {

using kestrix::index::SegmentComponent;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::document::OwnedValue;
namespace testutil = kestrix::index::testutil;

using kx_fuzz::check;
using kx_fuzz::COMPONENTS;
using kx_fuzz::Folder;
using kx_fuzz::fuzz_schema;
using kx_fuzz::NUM_COMPONENTS;

struct Fixture {
  Folder temp;
  std::optional<testutil::TestIndex> index;
  std::vector<std::vector<uint8_t>> originals;  // by COMPONENTS index
  std::optional<size_t> damaged;                // the file replaced last run

  Fixture()
      : temp(std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path(),
             "kx-fuzz-segment-") {
    auto created = testutil::TestIndex::create(temp.path, fuzz_schema());
    check(created.is_ok());
    index.emplace(std::move(created).value());
    std::vector<kestrix::schema::document::CompactDoc> docs;
    for (uint32_t d = 0; d < 150; ++d) {
      auto doc = testutil::make_doc(
          index->schema(),
          {{"title", OwnedValue::str("t" + std::to_string(d % 4) + " all" +
                                     (d % 9 == 0 ? " ninth and more" : ""))},
           {"body", OwnedValue::str("b" + std::to_string(d % 3) + " b" + std::to_string(d % 3))},
           {"count", OwnedValue::u64(d * 7)},
           {"score", OwnedValue::f64(d / 4.0)}});
      check(doc.is_ok());
      docs.push_back(std::move(doc).value());
    }
    check(index->add_segment(docs).is_ok());
    const std::vector<kestrix::DocId> deleted = {1, 64, 149};
    check(index->delete_docs(0, deleted).is_ok());
    for (SegmentComponent component : COMPONENTS) {
      auto body = testutil::read_component(index->segment(0), component);
      check(body.is_ok());
      originals.push_back(std::move(body).value());
    }
    if (const char* seeds = std::getenv("KX_SEGMENT_SEEDS")) {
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

// Counts and top-10 hits of a few term queries, scored with the segment's
// own statistics. Gives whether every step succeeded.
bool run_term_queries(const kestrix::index::SegmentReader& reader) {
  using kestrix::schema::Field;
  using kestrix::schema::Term;
  const Term terms[] = {Term::from_field_text(Field(0), "t1"),
                        Term::from_field_text(Field(0), "all"),
                        Term::from_field_text(Field(1), "b0"), Term::from_field_u64(Field(2), 14)};
  const IndexRecordOption options[] = {IndexRecordOption::WithFreqsAndPositions,
                                       IndexRecordOption::WithFreqsAndPositions,
                                       IndexRecordOption::WithFreqs, IndexRecordOption::Basic};
  const kestrix::query::testutil::SegmentStatistics statistics({reader});
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  bool ok = true;
  for (size_t i = 0; i < std::size(terms); ++i) {
    const Term one[] = {terms[i]};
    auto bm25 = kestrix::query::Bm25Weight::for_terms(statistics, one);
    if (bm25.is_err()) {
      (void)bm25.error().to_string();
      ok = false;
      continue;
    }
    const kestrix::query::TermWeight weight(terms[i], options[i], std::move(bm25).value(), true);
    auto count = weight.count(reader);
    if (count.is_err()) (void)count.error().to_string();
    auto hits = top->collect_segment(weight, 0, reader);
    if (hits.is_err()) (void)hits.error().to_string();
    ok = ok && count.is_ok() && hits.is_ok();
  }
  return ok;
}

// Counts and top-10 hits of phrases over the title's positions: two terms
// exact and with slop, three terms with slop; scored with the segment's own
// statistics. Gives whether every step succeeded.
bool run_phrase_queries(const kestrix::index::SegmentReader& reader) {
  using kestrix::schema::Field;
  using kestrix::schema::Term;
  struct Phrase {
    std::vector<std::string> words;
    uint32_t slop;
  };
  const Phrase phrases[] = {{{"ninth", "and"}, 0}, {{"all", "t1"}, 2}, {{"all", "and", "more"}, 1}};
  const kestrix::query::testutil::SegmentStatistics statistics({reader});
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  bool ok = true;
  for (const Phrase& phrase : phrases) {
    std::vector<std::pair<size_t, Term>> terms;
    std::vector<Term> plain;
    for (size_t i = 0; i < phrase.words.size(); ++i) {
      terms.emplace_back(i, Term::from_field_text(Field(0), phrase.words[i]));
      plain.push_back(terms.back().second);
    }
    auto bm25 = kestrix::query::Bm25Weight::for_terms(statistics, plain);
    if (bm25.is_err()) {
      (void)bm25.error().to_string();
      ok = false;
      continue;
    }
    const kestrix::query::PhraseWeight weight(std::move(terms), std::move(bm25).value(),
                                              phrase.slop);
    auto count = weight.count(reader);
    if (count.is_err()) (void)count.error().to_string();
    auto hits = top->collect_segment(weight, 0, reader);
    if (hits.is_err()) (void)hits.error().to_string();
    ok = ok && count.is_ok() && hits.is_ok();
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const kestrix::index::Segment segment = fixture.index->segment(0);
  // The segment's own file must read back whole.
  const bool intact =
      kx_fuzz::damage_component(segment, fixture.originals, fixture.damaged, data, size);
  auto reader = kestrix::index::SegmentReader::open(segment);
  if (reader.is_err()) {
    check(!intact);
    (void)reader.error().to_string();
    return 0;
  }
  auto walked = testutil::walk_segment(reader.value());
  check(!intact || walked.is_ok());
  if (walked.is_err()) (void)walked.error().to_string();
  const bool queried = run_term_queries(reader.value());
  check(!intact || queried);
  const bool phrased = run_phrase_queries(reader.value());
  check(!intact || phrased);
  return 0;
}
