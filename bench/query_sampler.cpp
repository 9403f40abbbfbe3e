// The first pass over the corpus counts, for every plain word, the passages
// whose title or body holds it. The bands' words are sorted and drawn from
// with the seeded generator. The passages of the pairs and phrases are drawn
// before the second pass (four times as many as needed, in a random order),
// the second pass keeps their bodies, and the draws take them in that order,
// passing over a passage that has no two distinct plain words, or no run of
// plain words long enough, until every count is met. The term-set kinds
// draw words (uniformly, with repeats) from the sorted plain words of at
// least 100 passages, the prefixes and patterns cut from them, the fuzzy
// texts made by random edits, and the ranges uniformly within the ids.
#include "query_sampler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "kestrix/tokenizer/simple_tokenizer.h"
#include "wiki_corpus.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_WORD_BYTES = 40;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A draw in [0, n), the same with every standard library for the same state
// (the distributions of <random> are not); the bias is below 2^-40.
size_t draw(std::mt19937_64& rng, size_t n) { return static_cast<size_t>(rng() % n); }

struct WordHash {
  using is_transparent = void;
  size_t operator()(std::string_view word) const { return std::hash<std::string_view>()(word); }
};

void read_corpus(const fs::path& corpus, const std::function<void(size_t, WikiRecord&)>& fn) {
  WikiRecord record;
  size_t line_no = 0;
  const bool ok = for_each_line(corpus, [&](std::string_view line) {
    auto parsed = parse_wiki_line(line, record);
    if (parsed.is_err()) {
      fail(corpus.string() + " line " + std::to_string(line_no + 1) + ": " + parsed.error());
    }
    fn(line_no++, record);
  });
  if (!ok) fail("cannot read " + corpus.string());
}

using DocFreqs = std::unordered_map<std::string, uint64_t, WordHash, std::equal_to<>>;

// What the first pass over the corpus finds.
struct CorpusCounts {
  DocFreqs doc_freqs;  // every plain word: the passages whose title or body holds it
  size_t num_docs = 0;
  uint64_t min_id = UINT64_MAX;
  uint64_t max_id = 0;
};

CorpusCounts count_corpus(const fs::path& corpus) {
  CorpusCounts counts;
  TextWords title;
  TextWords body;
  std::vector<std::string_view> distinct;
  read_corpus(corpus, [&](size_t, WikiRecord& record) {
    split_words(record.title, title);
    split_words(record.body, body);
    distinct.clear();
    for (const TextWords* words : {&title, &body}) {
      for (size_t i = 0; i < words->words.size(); ++i) {
        if (words->is_plain[i]) distinct.push_back(words->words[i]);
      }
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::string_view word : distinct) {
      auto it = counts.doc_freqs.find(word);
      if (it == counts.doc_freqs.end()) {
        counts.doc_freqs.emplace(std::string(word), 1);
      } else {
        ++it->second;
      }
    }
    counts.min_id = std::min(counts.min_id, record.id);
    counts.max_id = std::max(counts.max_id, record.id);
    ++counts.num_docs;
  });
  if (counts.num_docs == 0) fail(corpus.string() + " holds no passage");
  return counts;
}

// Writes the file whole under a temporary name, then renames it into place,
// so that a reader never meets a part of it.
void write_cache_file(const fs::path& path, const std::function<void(std::ostream&)>& write) {
  const fs::path partial = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(partial);
    write(out);
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
}

}  // namespace

const char* kind_name(QueryKind kind) {
  switch (kind) {
    case QueryKind::Term: return "term";
    case QueryKind::And: return "and";
    case QueryKind::Or: return "or";
    case QueryKind::Phrase2: return "phrase2";
    case QueryKind::Phrase3: return "phrase3";
    case QueryKind::PrefixShort: return "prefix-short";
    case QueryKind::PrefixLong: return "prefix-long";
    case QueryKind::RegexAnchored: return "regex-anchored";
    case QueryKind::RegexUnpruned: return "regex-unpruned";
    case QueryKind::Fuzzy1: return "fuzzy1";
    case QueryKind::Fuzzy2: return "fuzzy2";
    case QueryKind::RangeNarrow: return "range-narrow";
    case QueryKind::RangeWide: return "range-wide";
  }
  return "?";
}

bool is_term_set(QueryKind kind) {
  return std::find(std::begin(TERM_SET_KINDS), std::end(TERM_SET_KINDS), kind) !=
         std::end(TERM_SET_KINDS);
}

uint8_t fuzzy_distance(QueryKind kind) {
  if (kind == QueryKind::Fuzzy1) return 1;
  if (kind == QueryKind::Fuzzy2) return 2;
  return 0;
}

const char* band_name(Band band) {
  switch (band) {
    case Band::Rare: return "rare";
    case Band::Medium: return "medium";
    case Band::Frequent: return "frequent";
  }
  return "?";
}

bool in_band(Band band, uint64_t doc_freq) {
  switch (band) {
    case Band::Rare: return doc_freq >= 10 && doc_freq <= 100;
    case Band::Medium: return doc_freq >= 1'000 && doc_freq <= 10'000;
    case Band::Frequent: return doc_freq >= 20'000;
  }
  return false;
}

void split_words(std::string_view text, TextWords& out) {
  out.lowered.assign(text);
  for (char& c : out.lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.words.clear();
  out.is_plain.clear();
  const std::string_view lowered = out.lowered;
  kestrix::tokenizer::SimpleTokenizer tokenizer;
  auto stream = tokenizer.token_stream(lowered);
  while (stream.advance()) {
    const auto& token = stream.token();
    const std::string_view word =
        lowered.substr(token.offset_from, token.offset_to - token.offset_from);
    out.words.push_back(word);
    // Longer words are dropped by the analyzers.
    out.is_plain.push_back(
        word.size() <= MAX_WORD_BYTES &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  }
}

std::vector<SampledQuery> sample_queries(const fs::path& corpus, const SampleCounts& counts,
                                         uint64_t seed) {
  std::mt19937_64 rng(seed);

  // Pass 1: document frequencies.
  const CorpusCounts corpus_counts = count_corpus(corpus);
  const DocFreqs& doc_freqs = corpus_counts.doc_freqs;
  const size_t num_docs = corpus_counts.num_docs;

  std::vector<SampledQuery> out;
  for (Band band : BANDS) {
    std::vector<std::pair<std::string, uint64_t>> words;
    for (const auto& [word, df] : doc_freqs) {
      if (in_band(band, df)) words.emplace_back(word, df);
    }
    if (words.empty()) fail(std::string("no word in the band ") + band_name(band));
    std::sort(words.begin(), words.end());
    // A partial shuffle: the first picks are distinct while the band has
    // enough words.
    for (size_t i = 0; i < counts.terms_per_band; ++i) {
      const size_t at = i % words.size();
      if (i < words.size()) std::swap(words[at], words[at + draw(rng, words.size() - at)]);
      out.push_back({QueryKind::Term, band, words[at].second, {words[at].first}});
    }
  }

  // Pass 2: the bodies of the drawn passages.
  const size_t needed = 2 * counts.pairs + 2 * counts.phrases;
  std::vector<size_t> candidates(std::min(num_docs, 4 * needed + 16));
  for (size_t& c : candidates) c = draw(rng, num_docs);
  std::unordered_map<size_t, std::string> bodies;
  for (size_t c : candidates) bodies.emplace(c, std::string());
  read_corpus(corpus, [&](size_t line, WikiRecord& record) {
    auto it = bodies.find(line);
    if (it != bodies.end()) it->second = record.body;
  });

  size_t next = 0;
  TextWords body;
  // The words of the next candidate passage.
  const auto next_passage = [&]() -> const TextWords& {
    if (next == candidates.size()) fail("too few passages with plain words to draw from");
    split_words(bodies.at(candidates[next++]), body);
    return body;
  };
  for (QueryKind kind : {QueryKind::And, QueryKind::Or}) {
    for (size_t i = 0; i < counts.pairs;) {
      const TextWords& words = next_passage();
      std::vector<std::string_view> plain;
      for (size_t w = 0; w < words.words.size(); ++w) {
        if (words.is_plain[w]) plain.push_back(words.words[w]);
      }
      std::vector<std::string_view> distinct = plain;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      if (distinct.size() < 2) continue;
      // Two positions drawn until their words differ: words weigh by how
      // often the passage says them.
      std::string_view first = plain[draw(rng, plain.size())];
      std::string_view second = first;
      while (second == first) second = plain[draw(rng, plain.size())];
      out.push_back({kind, std::nullopt, 0, {std::string(first), std::string(second)}});
      ++i;
    }
  }
  for (size_t length : {size_t{2}, size_t{3}}) {
    const QueryKind kind = length == 2 ? QueryKind::Phrase2 : QueryKind::Phrase3;
    for (size_t i = 0; i < counts.phrases;) {
      const TextWords& words = next_passage();
      std::vector<size_t> starts;  // where a run of `length` plain words begins
      size_t run = 0;
      for (size_t w = 0; w < words.words.size(); ++w) {
        run = words.is_plain[w] ? run + 1 : 0;
        if (run >= length) starts.push_back(w + 1 - length);
      }
      if (starts.empty()) continue;
      const size_t start = starts[draw(rng, starts.size())];
      SampledQuery query{kind, std::nullopt, 0, {}};
      for (size_t w = start; w < start + length; ++w) query.words.emplace_back(words.words[w]);
      out.push_back(std::move(query));
      ++i;
    }
  }
  return out;
}

std::vector<SampledQuery> cached_sample_queries(const fs::path& corpus, const SampleCounts& counts,
                                                uint64_t seed) {
  // One query a line: kind, band (or "-"), document frequency, words.
  const fs::path path =
      bench_cache_dir() /
      ("wiki-queries-" + std::to_string(seed) + "-" + std::to_string(counts.terms_per_band) + "-" +
       std::to_string(counts.pairs) + "-" + std::to_string(counts.phrases) + ".txt");
  std::vector<SampledQuery> queries;
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, band, word;
    SampledQuery q;
    fields >> kind >> band >> q.doc_freq;
    const auto known_kind = std::find_if(std::begin(QUERY_KINDS), std::end(QUERY_KINDS),
                                         [&](QueryKind k) { return kind == kind_name(k); });
    const auto known_band = std::find_if(std::begin(BANDS), std::end(BANDS),
                                         [&](Band b) { return band == band_name(b); });
    if (known_kind == std::end(QUERY_KINDS)) break;
    q.kind = *known_kind;
    if (known_band != std::end(BANDS)) q.band = *known_band;
    while (fields >> word) q.words.push_back(word);
    queries.push_back(std::move(q));
  }
  const size_t expected = 3 * counts.terms_per_band + 2 * counts.pairs + 2 * counts.phrases;
  if (queries.size() == expected) return queries;

  queries = sample_queries(corpus, counts, seed);
  write_cache_file(path, [&](std::ostream& out) {
    for (const SampledQuery& q : queries) {
      out << kind_name(q.kind) << ' ' << (q.band.has_value() ? band_name(*q.band) : "-") << ' '
          << q.doc_freq;
      for (const std::string& w : q.words) out << ' ' << w;
      out << '\n';
    }
  });
  return queries;
}

namespace {

constexpr uint64_t TERM_SET_MIN_DOC_FREQ = 100;

char draw_letter(std::mt19937_64& rng) { return static_cast<char>('a' + draw(rng, 26)); }

// One random edit: a letter replaced by another, removed, or added.
void random_edit(std::mt19937_64& rng, std::string& word) {
  const size_t kind = word.size() > 1 ? draw(rng, 3) : 2;
  if (kind == 0) {
    char& c = word[draw(rng, word.size())];
    const char old = c;
    while (c == old) c = draw_letter(rng);
  } else if (kind == 1) {
    word.erase(draw(rng, word.size()), 1);
  } else {
    word.insert(word.begin() + static_cast<ptrdiff_t>(draw(rng, word.size() + 1)),
                draw_letter(rng));
  }
}

// The words of one length or more, each drawn uniformly.
class WordDraws {
 public:
  explicit WordDraws(const DocFreqs& doc_freqs) {
    for (const auto& [word, df] : doc_freqs) {
      if (df >= TERM_SET_MIN_DOC_FREQ) words_.push_back(word);
    }
    std::sort(words_.begin(), words_.end());
  }

  const std::string& draw_of_length(std::mt19937_64& rng, size_t min_length) {
    std::vector<const std::string*>& long_enough = by_length_[min_length];
    if (long_enough.empty()) {
      for (const std::string& w : words_) {
        if (w.size() >= min_length) long_enough.push_back(&w);
      }
      if (long_enough.empty()) fail("no word of " + std::to_string(min_length) + " letters");
    }
    return *long_enough[draw(rng, long_enough.size())];
  }

 private:
  std::vector<std::string> words_;
  std::map<size_t, std::vector<const std::string*>> by_length_;
};

SampledQuery term_set_query(QueryKind kind, std::mt19937_64& rng, WordDraws& words,
                            const CorpusCounts& counts) {
  SampledQuery q{kind, std::nullopt, 0, {}};
  const uint64_t num_ids = counts.max_id - counts.min_id + 1;
  switch (kind) {
    case QueryKind::PrefixShort:
      q.words.push_back(words.draw_of_length(rng, 4).substr(0, 2 + draw(rng, 2)));
      break;
    case QueryKind::PrefixLong:
      q.words.push_back(words.draw_of_length(rng, 7).substr(0, 5 + draw(rng, 2)));
      break;
    case QueryKind::RegexAnchored: {
      const std::string& word = words.draw_of_length(rng, 6);
      const std::string start = word.substr(0, 3 + draw(rng, 2));
      std::string other(1, word[start.size()]);
      while (other[0] == word[start.size()]) other[0] = draw_letter(rng);
      const std::string forms[] = {start + ".*", start + "[a-m].*",
                                   start + "(" + word[start.size()] + "|" + other + ").*",
                                   start + "..?.?"};
      q.words.push_back(forms[draw(rng, std::size(forms))]);
      break;
    }
    case QueryKind::RegexUnpruned: {
      const std::string& word = words.draw_of_length(rng, 6);
      q.words.push_back(".*" + word.substr(word.size() - 3 - draw(rng, 2)));
      break;
    }
    case QueryKind::Fuzzy1: {
      std::string word = words.draw_of_length(rng, 4);
      random_edit(rng, word);
      q.words.push_back(std::move(word));
      break;
    }
    case QueryKind::Fuzzy2: {
      std::string word = words.draw_of_length(rng, 6);
      // Two edits, or a swap of neighbours, which costs two.
      if (draw(rng, 3) == 0) {
        const size_t at = draw(rng, word.size() - 1);
        std::swap(word[at], word[at + 1]);
      } else {
        random_edit(rng, word);
        random_edit(rng, word);
      }
      q.words.push_back(std::move(word));
      break;
    }
    case QueryKind::RangeNarrow:
    case QueryKind::RangeWide: {
      const uint64_t width = kind == QueryKind::RangeNarrow ? 100 : 20'000 + draw(rng, 150'001);
      if (width > num_ids) fail("too few ids for a range of " + std::to_string(width));
      q.lo = counts.min_id + draw(rng, num_ids - width + 1);
      q.hi = q.lo + width - 1;
      break;
    }
    case QueryKind::Term:
    case QueryKind::And:
    case QueryKind::Or:
    case QueryKind::Phrase2:
    case QueryKind::Phrase3: fail("not a term-set kind");
  }
  return q;
}

std::vector<SampledQuery> sample_term_set_queries(const fs::path& corpus, size_t count,
                                                  uint64_t seed) {
  // A stream of its own: the word kinds draw from the seed itself.
  std::mt19937_64 rng(seed ^ 0x7465726d2d736574);
  const CorpusCounts counts = count_corpus(corpus);
  WordDraws words(counts.doc_freqs);
  std::vector<SampledQuery> out;
  for (QueryKind kind : TERM_SET_KINDS) {
    for (size_t i = 0; i < count; ++i) out.push_back(term_set_query(kind, rng, words, counts));
  }
  return out;
}

}  // namespace

std::vector<SampledQuery> cached_term_set_queries(const fs::path& corpus, size_t count,
                                                  uint64_t seed) {
  // One query a line: kind, lo, hi, words.
  const fs::path path = bench_cache_dir() / ("wiki-term-set-queries-" + std::to_string(seed) + "-" +
                                             std::to_string(count) + ".txt");
  std::vector<SampledQuery> queries;
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, word;
    SampledQuery q;
    fields >> kind >> q.lo >> q.hi;
    const auto known = std::find_if(std::begin(TERM_SET_KINDS), std::end(TERM_SET_KINDS),
                                    [&](QueryKind k) { return kind == kind_name(k); });
    if (known == std::end(TERM_SET_KINDS)) break;
    q.kind = *known;
    while (fields >> word) q.words.push_back(word);
    queries.push_back(std::move(q));
  }
  if (queries.size() == count * std::size(TERM_SET_KINDS)) return queries;

  queries = sample_term_set_queries(corpus, count, seed);
  write_cache_file(path, [&](std::ostream& out) {
    for (const SampledQuery& q : queries) {
      out << kind_name(q.kind) << ' ' << q.lo << ' ' << q.hi;
      for (const std::string& w : q.words) out << ' ' << w;
      out << '\n';
    }
  });
  return queries;
}

std::vector<std::string> analyze_word(kestrix::tokenizer::TextAnalyzer& analyzer,
                                      std::string_view word) {
  std::vector<std::string> tokens;
  auto stream = analyzer.token_stream(word);
  while (stream->advance()) tokens.push_back(stream->token().text);
  return tokens;
}

}  // namespace bench
