/*
 * Builds BM25 weights and explains their scores. A weight holds idf x 2.2 and a table with one
 * length term per fieldnorm id, so a score is weight x tf / (table[id] + tf). for_terms asks the
 * statistics for tokens, documents and document frequencies in that order, then builds the weight
 * through for_one_term or from_idf_explanation. Tables are shared between weights with the same
 * average length, and the tree explaining a single term's idf is put together only on request.
 */
#include "kestrix/query/bm25.h"

#include <fmt/core.h>

#include <array>
#include <bit>
#include <cmath>

#include "kestrix/fieldnorm/code.h"
#include "kx/assert.h"
#include "kx/overloaded.h"

namespace kestrix::query {

namespace {

// idf subtracts doc_freq from the document count in unsigned arithmetic, so 5 documents with a
// frequency of 7 would wrap to a huge number instead of going negative. Equal counts are allowed.
void check_doc_freq(uint64_t doc_freq, uint64_t total_num_docs) {
  if (total_num_docs < doc_freq) KX_PANIC(fmt::format("{} >= {}", total_num_docs, doc_freq));
}

// The length table of an average, computed in exactly this order: x 0.75,
// / average, + 0.25, x 1.2.
std::shared_ptr<const Bm25Weight::LengthTable> compute_length_table(Score average_fieldnorm) {
  auto table = std::make_shared<Bm25Weight::LengthTable>();
  for (size_t id = 0; id < table->size(); ++id) {
    const auto length = static_cast<Score>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
    (*table)[id] = (0.25f + (0.75f * length) / average_fieldnorm) * 1.2f;
  }
  return table;
}

// The table of an average, shared with the weights this thread built last
// under the same average (bit for bit): a query's terms of one field, and
// the queries after it, share the field's table.
std::shared_ptr<const Bm25Weight::LengthTable> length_table(Score average_fieldnorm) {
  struct Cached {
    uint32_t average_bits = 0;
    std::shared_ptr<const Bm25Weight::LengthTable> table;
  };
  constexpr size_t SLOTS = 4;
  // One cache per thread needs no lock. A table outlives its slot being overwritten, because each
  // weight holds its own shared pointer to it.
  thread_local std::array<Cached, SLOTS> cached;
  thread_local size_t next_slot = 0;
  const auto bits = std::bit_cast<uint32_t>(average_fieldnorm);
  for (const Cached& slot : cached) {
    // The null test matters for unused slots: their average_bits of 0 would otherwise match an
    // average of 0.0f. Comparing bits also lets a NaN average, from 0 tokens over 0 documents,
    // find its table again.
    if (slot.table != nullptr && slot.average_bits == bits) return slot.table;
  }
  Cached& slot = cached[next_slot];
  // Slots are replaced in turn, so a fifth distinct average overwrites the first one stored,
  // however recently that was used.
  next_slot = (next_slot + 1) % SLOTS;
  slot = {bits, compute_length_table(average_fieldnorm)};
  return slot.table;
}

}  // namespace

// Needs doc_freq <= doc_count. Adding 1 before the logarithm keeps the result positive even for
// very common terms. With 2 of 10 documents, x is 8.5 / 2.5 = 3.4 and the idf is log(4.4), about
// 1.48.
Score idf(uint64_t doc_freq, uint64_t doc_count) {
  const auto x =
      (static_cast<Score>(doc_count - doc_freq) + 0.5f) / (static_cast<Score>(doc_freq) + 0.5f);
  return std::log(x + 1.0f);
}

Bm25Weight::Bm25Weight(IdfExplanation idf_explanation, Score idf, Score average_fieldnorm)
    : idf_explanation_(std::move(idf_explanation)),
      weight_(idf * 2.2f),
      cache_(length_table(average_fieldnorm)),
      average_fieldnorm_(average_fieldnorm) {}

KestrixResult<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                                std::span<const schema::Term> terms) {
  if (terms.empty()) KX_PANIC("Bm25 requires at least one term");
  const schema::Field field = terms[0].field();
  for (const schema::Term& term : terms) {
    if (term.field() != field) {
      KX_PANIC(fmt::format("All terms must belong to the same field. {} != {}", field.debug(),
                           term.field().debug()));
    }
  }
  KX_TRY(uint64_t total_num_tokens, statistics.total_num_tokens(field));
  KX_TRY(uint64_t total_num_docs, statistics.total_num_docs());
  const Score average_fieldnorm =
      static_cast<Score>(total_num_tokens) / static_cast<Score>(total_num_docs);
  // A single term keeps its frequency and the document count for the explanation; several terms,
  // as in a phrase, keep only the sum of their idfs.
  if (terms.size() == 1) {
    KX_TRY(uint64_t doc_freq, statistics.doc_freq(terms[0]));
    return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
  }
  Score sum = 0.0f;
  for (const schema::Term& term : terms) {
    KX_TRY(uint64_t doc_freq, statistics.doc_freq(term));
    check_doc_freq(doc_freq, total_num_docs);
    sum += idf(doc_freq, total_num_docs);
  }
  return from_idf_explanation(Explanation("idf", sum), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                    Score average_fieldnorm) {
  check_doc_freq(doc_freq, total_num_docs);
  const Score term_idf = idf(doc_freq, total_num_docs);
  return Bm25Weight(TermIdf{doc_freq, total_num_docs, term_idf}, term_idf, average_fieldnorm);
}

Bm25Weight Bm25Weight::from_idf_explanation(Explanation idf_explanation, Score average_fieldnorm) {
  const Score value = idf_explanation.value();
  return Bm25Weight(std::make_shared<const Explanation>(std::move(idf_explanation)), value,
                    average_fieldnorm);
}

// An idf of 1 and an average of 1 give a usable weight of 2.2 without asking any statistics.
// Scores from it still vary with frequency and length.
Bm25Weight Bm25Weight::unscored() {
  return from_idf_explanation(Explanation("<no score>", 1.0f), 1.0f);
}

Explanation Bm25Weight::idf_explanation() const {
  return std::visit(
      kx::Overloaded{
          [](const TermIdf& term) {
            Explanation node("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", term.idf);
            node.add_const("n, number of docs containing this term",
                           static_cast<Score>(term.doc_freq));
            node.add_const("N, total number of docs", static_cast<Score>(term.total_num_docs));
            return node;
          },
          [](const std::shared_ptr<const Explanation>& node) { return *node; },
      },
      idf_explanation_);
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const auto tf = static_cast<Score>(term_freq);
  // The factor is computed first and then multiplied by the weight, so that the root's value
  // equals score() bit for bit; regrouping the product could change the last bit.
  const Score factor = tf / ((*cache_)[fieldnorm_id] + tf);
  Explanation node("TermQuery, product of...", weight_ * factor);
  node.add_const("(K1+1)", 2.2f);
  node.add_detail(idf_explanation());
  Explanation tf_node("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  tf_node.add_const("freq, occurrences of term within document", tf);
  tf_node.add_const("k1, term saturation parameter", K1);
  tf_node.add_const("b, length normalization parameter", B);
  tf_node.add_const("dl, length of field",
                    static_cast<Score>(fieldnorm::FIELDNORM_ID_TO_LENGTH[fieldnorm_id]));
  tf_node.add_const("avgdl, average length of field", average_fieldnorm_);
  node.add_detail(std::move(tf_node));
  return node;
}

}  // namespace kestrix::query
