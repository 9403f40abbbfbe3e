// The seeded query sampler of the engine and service benchmarks: plain words
// drawn from the Wikipedia passage corpus (wiki_corpus.h), single terms from
// three bands of document frequency, AND and OR pairs of two distinct words
// of one passage, and phrases of 2 and 3 adjacent words of one passage. A
// word is a token of the simple tokenizer, lower-cased, made of the letters
// a-z only. Document frequencies are counted before stemming, over title and
// body together. Sampling reads the corpus twice; not thread-safe. The
// term-set kinds (prefixes, regular expressions, fuzzy words and ranges of
// ids) are drawn from the same corpus by a generator of their own, so that
// the word kinds stay what they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/tokenizer/tokenizer.h"

namespace bench {

enum class QueryKind {
  Term,
  And,
  Or,
  Phrase2,
  Phrase3,
  PrefixShort,    // a prefix of 2 or 3 letters
  PrefixLong,     // a prefix of 5 or 6 letters
  RegexAnchored,  // a pattern that begins with 3 or 4 letters
  RegexUnpruned,  // ".*" and the last 3 or 4 letters of a word
  Fuzzy1,         // a word with one edit, within distance 1
  Fuzzy2,         // a word with one or two edits, within distance 2
  RangeNarrow,    // 100 ids
  RangeWide,      // 20,000 to 170,000 ids
};
inline constexpr QueryKind QUERY_KINDS[] = {QueryKind::Term, QueryKind::And, QueryKind::Or,
                                            QueryKind::Phrase2, QueryKind::Phrase3};
inline constexpr QueryKind TERM_SET_KINDS[] = {QueryKind::PrefixShort,   QueryKind::PrefixLong,
                                               QueryKind::RegexAnchored, QueryKind::RegexUnpruned,
                                               QueryKind::Fuzzy1,        QueryKind::Fuzzy2,
                                               QueryKind::RangeNarrow,   QueryKind::RangeWide};
// "term", "and", "or", "phrase2", "phrase3", "prefix-short", "prefix-long",
// "regex-anchored", "regex-unpruned", "fuzzy1", "fuzzy2", "range-narrow",
// "range-wide".
const char* kind_name(QueryKind kind);
bool is_term_set(QueryKind kind);
// The fuzzy kinds' edit distance; 0 for the other kinds.
uint8_t fuzzy_distance(QueryKind kind);

// Document-frequency bands of the single terms: rare 10-100, medium
// 1,000-10,000, frequent at least 20,000 (bounds included).
enum class Band { Rare, Medium, Frequent };
inline constexpr Band BANDS[] = {Band::Rare, Band::Medium, Band::Frequent};
// "rare", "medium", "frequent".
const char* band_name(Band band);
bool in_band(Band band, uint64_t doc_freq);

// The words of a term-set kind: one, the prefix, the pattern or the fuzzy
// text, each taken as it stands (not analysed); none for a range.
struct SampledQuery {
  QueryKind kind = QueryKind::Term;
  std::optional<Band> band;  // single terms only
  uint64_t doc_freq = 0;     // single terms only: the word's document frequency
  std::vector<std::string> words;
  uint64_t lo = 0;  // ranges only: the ids from lo to hi, both included
  uint64_t hi = 0;
};

struct SampleCounts {
  size_t terms_per_band = 300;
  size_t pairs = 300;    // of each of AND and OR
  size_t phrases = 300;  // of each length
};

// The words of a text in order, each with whether it is made of a-z only
// (after lower-casing ASCII); the views point into `lowered`, which the call
// fills.
struct TextWords {
  std::string lowered;
  std::vector<std::string_view> words;
  std::vector<bool> is_plain;  // a-z only
};
void split_words(std::string_view text, TextWords& out);

// The queries of every kind drawn from the corpus with the seed: the same
// corpus, counts and seed always give the same queries, in kind order (term
// bands in BANDS order). A band with fewer distinct words than asked gives
// its words with repeats.
std::vector<SampledQuery> sample_queries(const std::filesystem::path& corpus,
                                         const SampleCounts& counts, uint64_t seed);

// sample_queries, kept in the benchmark data cache (one file per counts and
// seed) and read back on later calls.
std::vector<SampledQuery> cached_sample_queries(const std::filesystem::path& corpus,
                                                const SampleCounts& counts, uint64_t seed);

// The term-set queries, `count` of each of TERM_SET_KINDS in that order,
// drawn from the corpus with the seed, and kept in the benchmark data cache
// like cached_sample_queries. The words are drawn from the plain words held
// by at least 100 passages; the ranges lie within the corpus's ids.
std::vector<SampledQuery> cached_term_set_queries(const std::filesystem::path& corpus, size_t count,
                                                  uint64_t seed);

// The tokens that the analyzer makes of the word, in order (none, one or,
// for a word the analyzer splits, several).
std::vector<std::string> analyze_word(kestrix::tokenizer::TextAnalyzer& analyzer,
                                      std::string_view word);

}  // namespace bench
