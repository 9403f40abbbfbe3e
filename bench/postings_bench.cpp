// Indexing-side postings on the Wikipedia text (a document per paragraph,
// lower-cased ASCII words as terms): tokens per second into the arena term
// table, and the postings serializer writing a field with frequencies and
// positions (doc ids, frequencies, skip data, block maxima, positions) into
// real files, in documents per second. One core.
// links: kestrix
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_data.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/schema/schema.h"
#include "kestrix_stacker/arena_hashmap.h"

namespace {

namespace fs = std::filesystem;
using kestrix::DocId;

// Every token with its document and position, words of bench::wiki_words.
struct Corpus {
  // Parallel to the tokens: entry i of each vector describes token i.
  std::vector<uint32_t> token_doc, token_pos;
  // The views don't own their text. They point into the word data returned by bench::wiki_words,
  // which has to outlive the corpus.
  std::vector<std::string_view> tokens;
  DocId num_docs = 0;
};

// Built once, on first use. Tokens are stored document by document with positions rising within
// each, an order the grouping by term below relies on.
const Corpus& corpus() {
  static const Corpus corpus_tokens = [] {
    Corpus c;
    const bench::WikiWords& words = bench::wiki_words(32u << 20);
    for (const std::vector<std::string_view>& doc : words.docs) {
      for (uint32_t position = 0; position < doc.size(); ++position) {
        c.tokens.push_back(doc[position]);
        c.token_doc.push_back(c.num_docs);
        c.token_pos.push_back(position);
      }
      // A document without words still takes an id, so ids stay equal to indexes into the word
      // lists.
      ++c.num_docs;
    }
    return c;
  }();
  return corpus_tokens;
}

// A posting recorder's size: a byte list and the last document.
struct Recorder {
  // Never filled with postings here; it only gives the stored value a realistic size, 16 bytes
  // together with the last document.
  uint8_t list[12];
  uint32_t last_doc;
};

void BM_TermTableTokens(benchmark::State& state) {
  const Corpus& c = corpus();
  // The explicit length is needed because the literal starts with zero bytes, at which the plain
  // constructor would stop and leave an empty string.
  std::string key = std::string("\0\0\0\1s", 5);
  for (auto _ : state) {
    // A new table for each iteration, so each one pays for inserting the terms as well as for
    // updating them.
    auto map = kestrix_stacker::ArenaHashMap::with_capacity(524288);
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      // Cuts the key back to its five-byte prefix before the next word is appended, which reuses
      // the buffer instead of allocating a key per token.
      key.resize(5);
      key.append(c.tokens[i]);
      const DocId doc = c.token_doc[i];
      (void)map.mutate_or_create<Recorder>(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
          [doc](std::optional<Recorder> r) {
            // A term seen for the first time starts from a zeroed recorder; a known one keeps its
            // value and only gets the new document.
            Recorder out = r.value_or(Recorder{});
            out.last_doc = doc;
            return out;
          });
    }
    benchmark::DoNotOptimize(map.len());
    state.counters["terms"] = static_cast<double>(map.len());
    state.counters["MiB"] = static_cast<double>(map.memory_usage()) / (1 << 20);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(c.tokens.size()));
}

// The postings of one term. Documents ascend without repeats, tfs runs parallel to them, and the
// deltas of all documents lie end to end, so their number is the sum of tfs.
struct TermPostings {
  std::vector<DocId> docs;
  std::vector<uint32_t> tfs;
  std::vector<uint32_t> deltas;  // per document, tf values
};

const std::map<std::string, TermPostings>& term_postings() {
  static const auto by_term = [] {
    const Corpus& c = corpus();
    std::map<std::string, TermPostings> terms;
    // Isn't cleared between documents. That is harmless because an entry is read only when the
    // term has already occurred in the current document.
    std::map<std::string_view, uint32_t> last_pos;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      TermPostings& t = terms[std::string(c.tokens[i])];
      // Comparing with the last document is enough to find a new one, since the corpus lists its
      // tokens by ascending document.
      if (t.docs.empty() || t.docs.back() != c.token_doc[i]) {
        t.docs.push_back(c.token_doc[i]);
        t.tfs.push_back(0);
        // The first occurrence in a document stores its position itself, later ones the distance
        // from the one before: positions 3, 7, 8 become 3, 4, 1.
        t.deltas.push_back(c.token_pos[i]);
      } else {
        t.deltas.push_back(c.token_pos[i] - last_pos[c.tokens[i]]);
      }
      ++t.tfs.back();
      last_pos[c.tokens[i]] = c.token_pos[i];
    }
    return terms;
  }();
  return by_term;
}

void BM_SerializePostings(benchmark::State& state) {
  const Corpus& c = corpus();
  // Grouping the tokens by term happens here, before the timed loop. The map also hands the terms
  // to the serializer in ascending byte order.
  const auto& terms = term_postings();
  kestrix::schema::SchemaBuilder builder;
  (void)builder.add_text_field("body",
                               {.indexing = kestrix::schema::TextFieldIndexing{}.set_record(
                                    kestrix::schema::IndexRecordOption::WithFreqsAndPositions)});
  const kestrix::schema::Schema schema = std::move(builder).build();
  std::vector<uint8_t> ids(c.num_docs);
  // Made-up norm ids between 0 and 119, one byte per document, not derived from the paragraph
  // lengths: document 18 gets 126 % 120 = 6.
  for (DocId d = 0; d < c.num_docs; ++d) ids[d] = static_cast<uint8_t>(d * 7 % 120);
  const kestrix::fieldnorm::FieldNormReader norms{kestrix_common::SharedBytes(ids)};

  // The process id keeps benchmark processes running side by side from writing into the same
  // directory.
  const fs::path dir_path =
      fs::temp_directory_path() / ("kx-postings-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir_path);
  auto dir = kestrix::directory::MmapDirectory::open(dir_path);
  if (dir.is_err()) std::abort();
  uint64_t num_docs = 0, file_bytes = 0;
  for (auto _ : state) {
    // Removes the files of the previous iteration so each one writes from nothing. On the first
    // pass there are none, which fs::remove doesn't treat as an error.
    for (const char* name : {"b.term", "b.idx", "b.pos"}) fs::remove(dir_path / name);
    auto open = [&](const char* name) {
      auto w = dir->open_write(name);
      if (w.is_err()) std::abort();
      return std::move(w).value();
    };
    kestrix::postings::InvertedIndexSerializer serializer(open("b.term"), open("b.idx"),
                                                          open("b.pos"), schema);
    auto field = serializer.new_field(kestrix::schema::Field(0), c.tokens.size(), norms);
    if (field.is_err()) std::abort();
    // Reset so the value after the loop is that of one iteration, which the item count then
    // multiplies.
    num_docs = 0;
    for (const auto& [key, t] : terms) {
      if (field
              ->new_term(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()),
                                                  key.size()),
                         static_cast<uint32_t>(t.docs.size()), true)
              .is_err()) {
        std::abort();
      }
      // Start of the current document's deltas in the flat list: tfs of 2 and 3 take the entries
      // from 0 to 1, then from 2 to 4.
      size_t at = 0;
      for (size_t i = 0; i < t.docs.size(); ++i) {
        field->write_doc(t.docs[i], t.tfs[i],
                         std::span<const uint32_t>(t.deltas).subspan(at, t.tfs[i]));
        at += t.tfs[i];
      }
      num_docs += t.docs.size();
      if (field->close_term().is_err()) std::abort();
    }
    // Closing goes from the inside out: each term before the next begins, then the field, then the
    // serializer. The sizes are read only after that.
    if (std::move(field).value().close().is_err()) std::abort();
    if (std::move(serializer).close().is_err()) std::abort();
    file_bytes = 0;
    for (const char* name : {"b.term", "b.idx", "b.pos"})
      file_bytes += fs::file_size(dir_path / name);
  }
  fs::remove_all(dir_path);
  // An item is one document of one term's postings, so a paragraph counts once for each distinct
  // word in it.
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(num_docs));
  state.counters["terms"] = static_cast<double>(terms.size());
  state.counters["postings"] = static_cast<double>(num_docs);
  state.counters["positions"] = static_cast<double>(c.tokens.size());
  state.counters["MiB"] = static_cast<double>(file_bytes) / (1 << 20);
}

BENCHMARK(BM_TermTableTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializePostings)->Unit(benchmark::kMillisecond);

}  // namespace
