// A small real segment with deletions, one of its files replaced by the
// input (first byte: which file; the rest: its body, given a fresh footer so
// that the managed directory opens it), then opened and walked completely:
// every field's terms and postings with frequencies and positions, norms,
// stored documents and fast columns; then term queries count and collect
// their top 10 with block-max pruning, phrase queries do the same, and range
// queries over the fast columns and over the term dictionary count theirs.
// Errors are fine; crashes, hangs and reads outside the bytes are not. The
// index lives under /dev/shm when it exists, so the file syncs cost nothing.
// With KX_SEGMENT_SEEDS set to a folder, the first run writes the segment's
// own files there as seeds.
// links: kestrix kestrix_testing
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/collector/top_docs.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/fast_field_range_weight.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/query/range_weight.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_weight.h"
#include "segment_fuzz_support.h"

namespace {

using kestrix::schema::IndexRecordOption;
namespace testutil = kestrix::index::testutil;

using kx_fuzz::check;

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

// Counts and top-10 hits of ranges on the fast "count" and "score" columns
// and on the dictionary of "count". Gives whether every step succeeded.
bool run_range_queries(const kestrix::index::SegmentReader& reader) {
  using kestrix::query::TermBound;
  using kestrix::schema::Field;
  using kestrix::schema::Term;
  const kestrix::query::FastFieldRangeWeight count_range(
      {TermBound::included(Term::from_field_u64(Field(2), 70)),
       TermBound::excluded(Term::from_field_u64(Field(2), 700))});
  const kestrix::query::FastFieldRangeWeight score_range(
      {TermBound::excluded(Term::from_field_f64(Field(3), 2.5)), TermBound::unbounded()});
  const auto key = [](uint64_t v) {
    const Term term = Term::from_field_u64(Field(2), v);
    const auto bytes = term.serialized_value_bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const kestrix::query::InvertedIndexRangeWeight terms_range(
      Field(2), kestrix::query::KeyBound::excluded(key(7)),
      kestrix::query::KeyBound::included(key(500)));
  const kestrix::query::Weight* weights[] = {&count_range, &score_range, &terms_range};
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  bool ok = true;
  for (const kestrix::query::Weight* weight : weights) {
    auto count = weight->count(reader);
    if (count.is_err()) (void)count.error().to_string();
    auto hits = top->collect_segment(*weight, 0, reader);
    if (hits.is_err()) (void)hits.error().to_string();
    ok = ok && count.is_ok() && hits.is_ok();
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kx_fuzz::DamageFixture fixture(
      "kx-fuzz-segment-", "KX_SEGMENT_SEEDS", [](testutil::TestIndex& index) {
        check(index.add_segment(kx_fuzz::fuzz_docs(index.schema(), 0, 150)).is_ok());
      });
  if (size == 0) return 0;
  // The segment's own file must read back whole.
  bool intact = false;
  std::optional<kestrix::index::SegmentReader> reader = fixture.open_damaged(data, size, intact);
  if (!reader) return 0;
  auto walked = testutil::walk_segment(*reader);
  check(!intact || walked.is_ok());
  if (walked.is_err()) (void)walked.error().to_string();
  const bool queried = run_term_queries(*reader);
  check(!intact || queried);
  const bool phrased = run_phrase_queries(*reader);
  check(!intact || phrased);
  const bool ranged = run_range_queries(*reader);
  check(!intact || ranged);
  return 0;
}
