// Range queries over one segment of 500,000 documents with an "id" (the
// document number) and a random value "n" below 1,000,000, both fast and
// indexed: each iteration builds the segment's scorer and counts its
// matches, by the column scan and by the walk of the term dictionary over
// the same field. The argument is the share of the documents the range
// selects, in per mille. Counter: the matching documents.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "bench_index.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/range_query.h"
#include "kestrix/query/range_weight.h"

namespace {

using kestrix::index::SegmentReader;
using kestrix::query::InvertedIndexRangeWeight;
using kestrix::query::KeyBound;
using kestrix::query::RangeQuery;
using kestrix::query::ScoringContext;
using kestrix::query::TermBound;
using kestrix::query::Weight;
using kestrix::schema::Field;
using kestrix::schema::Term;
using kestrix::schema::document::OwnedValue;
namespace testutil = kestrix::index::testutil;

using bench::check;

constexpr uint32_t NUM_DOCS = 500'000;
constexpr uint64_t VALUES = 1'000'000;
// These numbers stand for the fields' places in the schema, so they have to follow the order in
// which Fixture adds "id" and then "n".
const Field ID(0);
const Field N(1);

// Builds the index on disk under a temporary root and keeps one open reader on its only segment. A
// failed step is caught by check before the next one uses its result.
struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-range-bench-");
    kestrix::schema::SchemaBuilder builder;
    check(builder.add_u64_field("id", {.indexed = true, .fast = true}).is_ok());
    check(builder.add_u64_field("n", {.indexed = true, .fast = true}).is_ok());
    auto created = testutil::TestIndex::create(root, std::move(builder).build());
    check(created.is_ok());
    index.emplace(std::move(created).value());
    // The fixed seed gives the same values of "n" on every run, so match counts can be compared
    // between runs.
    std::mt19937_64 rng(42);
    std::vector<kestrix::schema::document::CompactDoc> docs;
    docs.reserve(NUM_DOCS);
    // Ids rise with the insertion order, while "n" is scattered over the documents and may repeat.
    for (uint32_t d = 0; d < NUM_DOCS; ++d) {
      auto doc = testutil::make_doc(
          index->schema(), {{"id", OwnedValue::u64(d)}, {"n", OwnedValue::u64(rng() % VALUES)}});
      check(doc.is_ok());
      docs.push_back(std::move(doc).value());
    }
    check(index->add_segment(docs).is_ok());
    auto opened = index->open_reader(0);
    check(opened.is_ok());
    reader.emplace(std::move(opened).value());
  }
  // The reader goes before the index, and both before the directory, since members would otherwise
  // outlive this body and still be open during the removal. The error code keeps remove_all from
  // throwing out of a destructor.
  ~Fixture() {
    reader.reset();
    index.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::optional<testutil::TestIndex> index;
  std::optional<SegmentReader> reader;
};

// Built on the first call and then shared by all the benchmarks. Both paths reach it before the
// timed loop, so building the segment isn't measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// [start, start + share of the field's range) of the field.
RangeQuery range_of(Field field, uint64_t max, int64_t per_mille) {
  const uint64_t start = max / 3;
  // Multiplying before dividing keeps small shares from rounding to zero. For 500,000 ids and 600
  // per mille, start is 166,666 and end 466,666, which selects 300,000 ids. Shares above 666 would
  // run past the last value and select less than asked.
  const uint64_t end = start + max * static_cast<uint64_t>(per_mille) / 1000;
  return RangeQuery(TermBound::included(Term::from_field_u64(field, start)),
                    TermBound::excluded(Term::from_field_u64(field, end)));
}

// Turns a bound on a term into one on the term's value bytes, copied into a vector of their own.
KeyBound key_bound(const TermBound& bound) {
  return kestrix_common::map_bound(bound, [](const Term& term) {
    const auto key = term.serialized_value_bytes();
    return std::vector<uint8_t>(key.begin(), key.end());
  });
}

void run(benchmark::State& state, const Weight& weight) {
  const SegmentReader& reader = *fixture().reader;
  uint32_t matches = 0;
  for (auto _ : state) {
    auto count = weight.count(reader);
    check(count.is_ok());
    matches = *count;
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = matches;
  // Counts the whole segment, not the matches, so rates for different shares have the same base.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * NUM_DOCS);
}

// Lets the query choose its weight, with scoring disabled as only a count is needed.
void fast(benchmark::State& state, Field field, uint64_t max) {
  const RangeQuery query = range_of(field, max, state.range(0));
  auto weight = query.weight(ScoringContext::disabled(fixture().index->schema()));
  check(weight.is_ok());
  run(state, **weight);
}

// Constructs the term dictionary weight directly, bypassing the query's own choice, from the same
// bounds as fast, so both should report equal matches.
void inverted(benchmark::State& state, Field field, uint64_t max) {
  const RangeQuery query = range_of(field, max, state.range(0));
  const InvertedIndexRangeWeight weight(field, key_bound(query.bounds().lower_bound),
                                        key_bound(query.bounds().upper_bound));
  run(state, weight);
}

void BM_FastId(benchmark::State& state) { fast(state, ID, NUM_DOCS); }
void BM_InvertedId(benchmark::State& state) { inverted(state, ID, NUM_DOCS); }
void BM_FastRandom(benchmark::State& state) { fast(state, N, VALUES); }
void BM_InvertedRandom(benchmark::State& state) { inverted(state, N, VALUES); }

// For the ids these shares select 500, 50,000 and 300,000 documents; for the random values, about
// as many.
BENCHMARK(BM_FastId)->Arg(1)->Arg(100)->Arg(600);
BENCHMARK(BM_InvertedId)->Arg(1)->Arg(100)->Arg(600);
BENCHMARK(BM_FastRandom)->Arg(1)->Arg(100)->Arg(600);
BENCHMARK(BM_InvertedRandom)->Arg(1)->Arg(100)->Arg(600);

}  // namespace
