// Postings on the Wikipedia text (a document per paragraph, lower-cased
// ASCII words as terms): tokens per second through index_text into the
// recorders and through the flush; and, for terms of three frequency bands
// (rare, common, very common), documents per second for a full decode (doc
// ids alone, doc ids with frequencies) and seeks per second to random
// ascending targets, each beside a plain scalar decoder of the same bytes.
// One core.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_data.h"
#include "kestrix/directory/test_writer_testing.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/fieldnorm/writer.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/postings/per_field_postings_writer.h"
#include "kestrix/postings/postings_testing.h"
#include "kestrix/postings/postings_writer.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/schema/schema.h"
#include "kestrix/tokenizer/tokenized_string.h"
#include "kestrix_bitpacker/block_packer.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"

namespace {

using kestrix::DocId;
using kestrix::END_OF_DOCS;
using kestrix::postings::testutil::TestTerm;
using kestrix::schema::IndexRecordOption;

// Measures both ends of the postings code on one corpus. On the writing side, word streams feed a
// postings writer whose recorders are then flushed into in-memory files. On the reading side,
// three groups of terms are picked by document frequency and written once, and the decode, advance
// and seek benchmarks read those same bytes, so the library and the scalar decoder can be compared
// directly. Setup steps abort on failure through check, and sums over the results keep the
// measured work from being optimised away.
void check(bool ok) {
  if (!ok) std::abort();
}

using Corpus = bench::WikiWords;

const Corpus& corpus() { return bench::wiki_words(32u << 20); }

// A token stream over a document's words, positions 0, 1, ...
class WordStream final : public kestrix_tokenizer_api::TokenStream {
 public:
  // Keeps a pointer, not a copy, so the word list has to outlive the stream.
  explicit WordStream(const std::vector<std::string_view>& words) : words_(&words) {}
  // Has to be called once before the first token is read. At the end it returns false and leaves
  // the last token in place.
  bool advance() override {
    if (next_ >= words_->size()) return false;
    // Assigning into the same token lets its string reuse its buffer from word to word.
    token_.text.assign((*words_)[next_]);
    token_.position = next_++;
    return true;
  }
  const kestrix_tokenizer_api::Token& token() const override { return token_; }
  kestrix_tokenizer_api::Token& token_mut() override { return token_; }

 private:
  const std::vector<std::string_view>* words_;
  // Index of the next word, and also the position that word's token will get.
  size_t next_ = 0;
  kestrix_tokenizer_api::Token token_;
};

kestrix::schema::Schema body_schema() {
  kestrix::schema::SchemaBuilder builder;
  check(builder
            .add_text_field("body", {.indexing = kestrix::schema::TextFieldIndexing{}.set_record(
                                         IndexRecordOption::WithFreqsAndPositions)})
            .is_ok());
  return std::move(builder).build();
}

// All that one indexing run fills. The order of the members matters: they are initialised from top
// to bottom, and the writers are built from the schema.
struct Indexed {
  kestrix::schema::Schema schema = body_schema();
  kestrix::postings::IndexingContext ctx{1 << 19};
  kestrix::postings::PerFieldPostingsWriter writers =
      kestrix::postings::PerFieldPostingsWriter::for_schema(schema);
};

// Expects a new Indexed, because document ids start at 0. The corpus itself is only read, so it
// can be indexed again and again.
void index_corpus(Indexed& indexed) {
  const Corpus& c = corpus();
  // One term, carrying the type and the field, is passed to each call instead of being built per
  // document.
  kestrix::schema::Term term = kestrix::schema::Term::with_type_and_field(
      kestrix::schema::Type::Str, kestrix::schema::Field(0));
  kestrix::postings::PostingsWriter& writer =
      indexed.writers.get_for_field_mut(kestrix::schema::Field(0));
  for (DocId doc = 0; doc < c.docs.size(); ++doc) {
    // A new tracker for each document, so no position state carries over from the one before.
    kestrix::postings::PositionTracker tracker;
    WordStream stream(c.docs[doc]);
    writer.index_text(doc, stream, term, indexed.ctx, tracker);
  }
}

void BM_IndexText(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // Built and destroyed inside the timed loop, so setting up the term table and freeing it count
    // towards the time.
    Indexed indexed;
    index_corpus(indexed);
    benchmark::DoNotOptimize(indexed.ctx.term_table.len());
    state.counters["terms"] = static_cast<double>(indexed.ctx.term_table.len());
    state.counters["MiB"] = static_cast<double>(indexed.ctx.memory_usage()) / (1 << 20);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(c.num_tokens));
}

// The writer is handed over to whoever closes it, while the caller keeps the record and can read
// the written bytes afterwards. Whatever record was passed in is replaced.
kestrix::directory::WritePtr memory_file(
    std::shared_ptr<kestrix::directory::testutil::WriterRecord>& record) {
  record = std::make_shared<kestrix::directory::testutil::WriterRecord>();
  return kestrix::directory::WritePtr(
      std::make_unique<kestrix::directory::testutil::TestWriter>(record));
}

void BM_FlushPostings(benchmark::State& state) {
  const Corpus& c = corpus();
  Indexed indexed;
  // Indexing is done once, outside the loop. The iterations then flush the same context and
  // writers again, and only the flush is timed.
  index_corpus(indexed);
  const auto num_docs = static_cast<DocId>(c.docs.size());
  kestrix::fieldnorm::FieldNormsWriter norms =
      kestrix::fieldnorm::FieldNormsWriter::from_schema(indexed.schema);
  // The length recorded for a document is its number of words.
  for (DocId d = 0; d < num_docs; ++d) {
    norms.record(d, kestrix::schema::Field(0), static_cast<uint32_t>(c.docs[d].size()));
  }
  norms.pad_to(num_docs);
  std::shared_ptr<kestrix::directory::testutil::WriterRecord> norms_record;
  {
    // The flush takes norms through readers, so they are written to memory first and opened from
    // those bytes. The serializer has to be closed before the bytes are used.
    kestrix::fieldnorm::FieldNormsSerializer serializer(memory_file(norms_record));
    check(norms.write_to(serializer).is_ok());
    check(std::move(serializer).close().is_ok());
  }
  auto readers = kestrix::fieldnorm::FieldNormReaders::open(
      kestrix_common::FileSlice(kestrix_common::SharedBytes(norms_record->bytes)));
  check(readers.is_ok());
  size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration gets its own three records, so the size added up below is that of a single
    // flush.
    std::shared_ptr<kestrix::directory::testutil::WriterRecord> t, i, p;
    kestrix::postings::InvertedIndexSerializer serializer(memory_file(t), memory_file(i),
                                                          memory_file(p), indexed.schema);
    check(kestrix::postings::flush_postings(indexed.ctx, indexed.writers, *readers, indexed.schema,
                                            serializer)
              .is_ok());
    check(std::move(serializer).close().is_ok());
    bytes = t->bytes.size() + i->bytes.size() + p->bytes.size();
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  // The rate is per token of the corpus, not per posting written, which makes it comparable with
  // BM_IndexText.
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(c.num_tokens));
}

// The postings of three terms per band, by document frequency rank.
struct Band {
  // Same order as the term infos in the written postings: index t means the same term in both.
  std::vector<TestTerm> terms;
  kestrix::postings::testutil::WrittenPostings written;
  size_t num_docs = 0;  // postings of the band's terms
};

// Takes 0 for very common, 1 for common and 2 for rare; another number makes at() throw. The first
// call builds all three bands, which happens before any timed loop.
const Band& band(int which) {
  static const std::vector<Band> bands = [] {
    const Corpus& c = corpus();
    std::map<std::string_view, TestTerm> terms;
    for (DocId doc = 0; doc < c.docs.size(); ++doc) {
      for (std::string_view word : c.docs[doc]) {
        TestTerm& t = terms[word];
        // Documents are visited in ascending order, so a last entry other than this document means
        // the word's first occurrence in it. Later occurrences only raise the frequency.
        if (t.docs.empty() || t.docs.back() != doc) {
          t.docs.push_back(doc);
          t.tfs.push_back(0);
        }
        ++t.tfs.back();
      }
    }
    // Pointers into the map are enough for sorting, since map nodes don't move. The chosen terms
    // are copied out before the map goes away.
    std::vector<TestTerm*> by_df;
    for (auto& [word, t] : terms) {
      t.key = std::string(word);
      by_df.push_back(&t);
    }
    // Most documents first. Terms with equal document frequency have no fixed order among
    // themselves.
    std::sort(by_df.begin(), by_df.end(),
              [](const TestTerm* a, const TestTerm* b) { return a->docs.size() > b->docs.size(); });
    std::vector<Band> out(3);
    // Ranks: very common (the top words), common, rare.
    const size_t ranks[3][3] = {{0, 1, 2}, {200, 201, 202}, {5000, 5001, 5002}};
    for (int b = 0; b < 3; ++b) {
      // Ranks count from 0, so the corpus needs at least 5,003 distinct words; with fewer, at()
      // throws.
      for (size_t r : ranks[b]) out[b].terms.push_back(*by_df.at(r));
      // Puts the terms back into key order before they are written, as ranking had ordered them by
      // frequency.
      std::sort(out[b].terms.begin(), out[b].terms.end(),
                [](const TestTerm& x, const TestTerm& y) { return x.key < y.key; });
      for (const TestTerm& t : out[b].terms) out[b].num_docs += t.docs.size();
      // Written with frequencies but without positions, so the readers below ask for frequencies
      // at most.
      out[b].written =
          kestrix::postings::testutil::write_postings(IndexRecordOption::WithFreqs, out[b].terms);
    }
    return out;
  }();
  return bands.at(static_cast<size_t>(which));
}

const char* band_name(int which) {
  // In the order of the ranks in band(); the index isn't checked.
  static const char* names[] = {"very_common", "common", "rare"};
  return names[which];
}

// The bytes of a single term, cut out of the shared postings data by the range in its term info.
// Both decoders start from this slice.
kestrix_common::SharedBytes term_bytes(const Band& b, size_t term) {
  const auto& info = b.written.term_infos[term];
  auto bytes =
      b.written.postings_data.read_bytes_slice(info.postings_range.start, info.postings_range.end);
  check(bytes.is_ok());
  return *bytes;
}

// Called before the timed loops, so cutting out the slices isn't measured.
std::vector<kestrix_common::SharedBytes> band_term_bytes(const Band& b) {
  std::vector<kestrix_common::SharedBytes> bytes;
  for (size_t t = 0; t < b.terms.size(); ++t) bytes.push_back(term_bytes(b, t));
  return bytes;
}

// The band of range(0), and whether range(1) asks for the frequencies too.
std::string decode_label(const benchmark::State& state) {
  return std::string(band_name(static_cast<int>(state.range(0)))) +
         (state.range(1) != 0 ? " docs+tfs" : " docs");
}

void BM_DecodeBlocks(benchmark::State& state) {
  const Band& b = band(static_cast<int>(state.range(0)));
  const bool freqs = state.range(1) != 0;
  state.SetLabel(decode_label(state));
  const std::vector<kestrix_common::SharedBytes> bytes = band_term_bytes(b);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t t = 0; t < b.terms.size(); ++t) {
      // The first option says how the bytes were written, the second what to decode. The written
      // one stays WithFreqs even when only documents are wanted, since the layout doesn't change.
      auto p = kestrix::postings::BlockSegmentPostings::open(
          static_cast<uint32_t>(b.terms[t].docs.size()), bytes[t], IndexRecordOption::WithFreqs,
          freqs ? IndexRecordOption::WithFreqs : IndexRecordOption::Basic);
      // An empty block marks the end of the postings.
      while (!p->docs().empty()) {
        // Adding just the last value of a block uses the decoded result without adding a loop over
        // all of it to the measured time.
        sum += p->docs().back();
        if (freqs) sum += p->freqs().back();
        p->advance();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  // Divided by 3 because a band holds three terms.
  state.counters["docs_per_term"] = static_cast<double>(b.num_docs) / 3;
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(b.num_docs));
}

void BM_AdvanceDocs(benchmark::State& state) {
  const Band& b = band(static_cast<int>(state.range(0)));
  state.SetLabel(band_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t t = 0; t < b.terms.size(); ++t) {
      // Opened anew in each iteration, so the cost of opening is included; it weighs most for the
      // rare band, whose lists are the shortest.
      auto p = kestrix::postings::read_postings_from_terminfo(
          b.written.postings_data, b.written.positions_data, IndexRecordOption::WithFreqs,
          b.written.term_infos[t], IndexRecordOption::WithFreqs);
      // Goes document by document and reads each frequency, unlike BM_DecodeBlocks, which touches
      // one value per block.
      for (DocId d = p->doc(); d != END_OF_DOCS; d = p->advance()) sum += d + p->term_freq();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(b.num_docs));
}

// A plain decoder of the same bytes: skip entries parsed one by one, blocks
// unpacked by the scalar packer, running sums in a loop, the tail VInts.
class ScalarDecoder {
 public:
  // Keeps views into the bytes, which must outlive the decoder. The document frequency has to be
  // the term's true one, as the number of blocks and the tail length are worked out from it.
  ScalarDecoder(std::span<const uint8_t> bytes, uint32_t doc_freq) : doc_freq_(doc_freq) {
    kestrix_common::ByteReader r = bytes;
    size_t skip_len = 0;
    // The length of the skip data is stored only if there is at least one full block of 128. A
    // shorter list has no such prefix and is all tail.
    if (doc_freq >= 128)
      skip_len = static_cast<size_t>(kestrix_common::VInt::deserialize(r)->value);
    skip_ = r.first(skip_len);
    data_ = r.subspan(skip_len);
  }

  // Decodes every document; with read_freqs the frequencies too.
  template <class F>
  void for_each_block(bool read_freqs, F&& visit) {
    // Left uninitialised. Without read_freqs the frequencies are never filled, so the visitor
    // mustn't read them.
    std::array<uint32_t, 128> docs, tfs;
    size_t offset = 0;
    DocId last = 0;
    // Full blocks only: 300 documents make 2 blocks here and leave 44 for the tail.
    for (uint32_t block = 0; block < doc_freq_ / 128; ++block) {
      // Skip entries are 8 bytes each. Only the two bit widths are taken from them; the last
      // document of a block comes from the running sum.
      const uint8_t* e = skip_.data() + 8 * block;
      const unsigned doc_bits = e[4] & 0x3F;
      const unsigned tf_bits = e[5];
      kestrix_bitpacker::scalar::unpack_block(data_.subspan(offset), doc_bits, docs);
      // The first block starts with the document id itself, later ones with the gap to the
      // previous block's last document, less one: after 200, a stored 4 means 205. Zero can stand
      // for "no block yet" because a full block of 128 ascending ids ends at 127 or above.
      DocId acc = last == 0 ? docs[0] : last + 1 + docs[0];
      docs[0] = acc;
      // Ids strictly ascend, so gaps are stored less one: the documents 5, 6, 9 are held as 0 and
      // 2 after the first.
      for (size_t i = 1; i < 128; ++i) docs[i] = acc += docs[i] + 1;
      if (read_freqs) {
        // 128 values of b bits fill 16 * b bytes, so with 7-bit documents the frequencies start
        // 112 bytes further on.
        kestrix_bitpacker::scalar::unpack_block(data_.subspan(offset + 16 * doc_bits), tf_bits,
                                                tfs);
        // A frequency is at least 1 and is stored less one in full blocks.
        for (uint32_t& tf : tfs) tf += 1;
      }
      // Steps over the frequencies even when they weren't read. Widths of 7 and 2 bits advance by
      // 16 * 9 = 144 bytes.
      offset += 16 * (doc_bits + tf_bits);
      last = docs[127];
      // A visitor that returns false ends the decoding at once; the tail is then neither decoded
      // nor visited.
      if (!visit(std::span<const uint32_t>(docs), std::span<const uint32_t>(tfs), last)) return;
    }
    std::span<const uint8_t> rest = data_.subspan(offset);
    const size_t n = doc_freq_ % 128;
    DocId acc = last;
    // Gaps in the tail are stored as they are, without the one taken off: after 200, a stored 5
    // means 205. With no full block before it the sum starts at 0, so the first value is the
    // document id.
    for (size_t i = 0; i < n; ++i) docs[i] = acc += kestrix_common::read_u32_vint(rest).value();
    if (read_freqs) {
      // The tail's frequencies follow after all of its gaps, and are stored without the one taken
      // off.
      for (size_t i = 0; i < n; ++i) tfs[i] = kestrix_common::read_u32_vint(rest).value();
    }
    // Called even when the count divides evenly by 128, with empty spans, so visitors have to cope
    // with an empty block. The result is ignored, as nothing follows.
    visit(std::span<const uint32_t>(docs.data(), n), std::span<const uint32_t>(tfs.data(), n),
          END_OF_DOCS);
  }

 private:
  uint32_t doc_freq_;
  std::span<const uint8_t> skip_;
  std::span<const uint8_t> data_;
};

void BM_ScalarDecode(benchmark::State& state) {
  const Band& b = band(static_cast<int>(state.range(0)));
  const bool freqs = state.range(1) != 0;
  state.SetLabel(decode_label(state));
  const std::vector<kestrix_common::SharedBytes> bytes = band_term_bytes(b);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t t = 0; t < b.terms.size(); ++t) {
      ScalarDecoder d(bytes[t].as_span(), static_cast<uint32_t>(b.terms[t].docs.size()));
      d.for_each_block(freqs,
                       [&](std::span<const uint32_t> docs, std::span<const uint32_t> tfs, DocId) {
                         // The check for an empty block is needed because the tail may hold
                         // nothing, and back() on an empty span is undefined. The frequencies are
                         // read only if they were asked for.
                         if (!docs.empty()) sum += docs.back() + (freqs ? tfs.back() : 0);
                         return true;
                       });
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(b.num_docs));
}

// 1,000 ascending random targets below the band's largest doc id.
std::vector<DocId> seek_targets(const TestTerm& t) {
  // The fixed seed gives both seek benchmarks the same targets for a term, and the same on each
  // run.
  std::mt19937_64 rng(42);
  std::vector<DocId> targets(1000);
  // The remainder lies between 0 and the last document, both included, so there is a document at
  // or after each target.
  for (DocId& target : targets) target = static_cast<DocId>(rng() % (t.docs.back() + 1));
  // Sorted because the postings are walked forwards only. Targets may repeat.
  std::sort(targets.begin(), targets.end());
  return targets;
}

void BM_Seek(benchmark::State& state) {
  const Band& b = band(static_cast<int>(state.range(0)));
  state.SetLabel(band_name(static_cast<int>(state.range(0))));
  std::vector<std::vector<DocId>> targets;
  for (const TestTerm& t : b.terms) targets.push_back(seek_targets(t));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t t = 0; t < b.terms.size(); ++t) {
      // Seeking only moves forwards, so each iteration opens the postings again to start from the
      // first document. One opening is spread over 1,000 seeks.
      auto p = kestrix::postings::read_postings_from_terminfo(
          b.written.postings_data, b.written.positions_data, IndexRecordOption::WithFreqs,
          b.written.term_infos[t], IndexRecordOption::Basic);
      for (DocId target : targets[t]) sum += p->seek(target);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * 1000 *
                          static_cast<int64_t>(b.terms.size()));
}

// The plain decoder's seek over the same ascending targets: every block
// decoded by the scalar path, each target found by a linear scan; no skip
// data used.
void BM_ScalarSeek(benchmark::State& state) {
  const Band& b = band(static_cast<int>(state.range(0)));
  state.SetLabel(band_name(static_cast<int>(state.range(0))));
  const std::vector<kestrix_common::SharedBytes> bytes = band_term_bytes(b);
  std::vector<std::vector<DocId>> targets;
  for (const TestTerm& t : b.terms) targets.push_back(seek_targets(t));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t t = 0; t < b.terms.size(); ++t) {
      ScalarDecoder d(bytes[t].as_span(), static_cast<uint32_t>(b.terms[t].docs.size()));
      // Index of the next target without an answer. It lives outside the visitor, so it carries
      // over from block to block.
      size_t k = 0;
      const std::vector<DocId>& ts = targets[t];
      d.for_each_block(false,
                       [&](std::span<const uint32_t> docs, std::span<const uint32_t>, DocId) {
                         for (DocId doc : docs) {
                           // A document answers each waiting target at or below it, repeats
                           // included: with documents 5 and 9, the targets 3, 5, 7 give 5, 5, 9.
                           while (k < ts.size() && ts[k] <= doc) {
                             sum += doc;
                             ++k;
                           }
                         }
                         // Stops the decoding once all targets are answered, so blocks after the
                         // last target aren't paid for.
                         return k < ts.size();
                       });
    }
    benchmark::DoNotOptimize(sum);
  }
  // An item is one target: 1,000 for each term of the band, as in BM_Seek.
  state.SetItemsProcessed(int64_t{state.iterations()} * 1000 *
                          static_cast<int64_t>(b.terms.size()));
}

BENCHMARK(BM_IndexText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushPostings)->Unit(benchmark::kMillisecond);
// Six runs: each band with documents alone and with frequencies. The scalar decoder below gets the
// same arguments, so its runs pair up with these.
BENCHMARK(BM_DecodeBlocks)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_ScalarDecode)->ArgsProduct({{0, 1, 2}, {0, 1}});
// Both ends of the range are included, so the bands 0, 1 and 2 are run.
BENCHMARK(BM_AdvanceDocs)->DenseRange(0, 2);
BENCHMARK(BM_Seek)->DenseRange(0, 2);
BENCHMARK(BM_ScalarSeek)->DenseRange(0, 2);

}  // namespace
