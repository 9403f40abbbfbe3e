// The 128-value block packer, both paths side by side: pack and unpack of
// the doc-id gaps, term frequencies and position deltas of the Wikipedia
// text indexed as one document per paragraph (each block at its own width),
// and of random blocks at each width. Items per second are integers per
// second on one core.
// links: kestrix_bitpacker
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_data.h"
#include "kestrix_bitpacker/block_packer.h"

namespace {

namespace bp = kestrix_bitpacker;
using Block = std::array<uint32_t, bp::BLOCK_LEN>;

// values and widths run in parallel, one entry per block. The offset of a block in packed is not
// stored: it is the sum of packed_block_len over the widths before it, so readers must walk the
// blocks in order.
struct Blocks {
  std::vector<Block> values;
  std::vector<unsigned> widths;
  std::vector<uint8_t> packed;  // every block at its width, one after the other
};

struct RealBlocks {
  Blocks doc_gaps, term_freqs, position_deltas;
};

void add_block(Blocks& blocks, const Block& block) {
  const unsigned width = bp::block_num_bits(block);
  blocks.values.push_back(block);
  blocks.widths.push_back(width);
  // The old end is noted before the resize, and the span is made after it because the resize may
  // reallocate the buffer.
  const size_t at = blocks.packed.size();
  blocks.packed.resize(at + bp::packed_block_len(width));
  bp::pack_block(block, width, std::span<uint8_t>(blocks.packed).subspan(at));
}

// Paragraphs as documents, lower-cased ASCII words as terms; full blocks of
// every term's strict doc gaps, frequencies less one and position deltas.
const RealBlocks& real_blocks() {
  // Builds a small in-memory inverted index once, on the first call, then cuts each term's lists
  // into blocks. The benchmarks fetch it before their timed loops, so this work is not measured.
  static const RealBlocks blocks = [] {
    struct Postings {
      std::vector<uint32_t> docs, tfs, positions;
      uint32_t last_position = 0;
    };
    std::unordered_map<std::string, Postings> terms;
    const std::string& text = bench::wiki_text(32u << 20);
    uint32_t doc = 0, position = 0;
    std::string word;
    auto flush_word = [&] {
      // Two separators in a row arrive here with no word; they must not use up a position.
      if (word.empty()) return;
      Postings& p = terms[word];
      // True at the term's first occurrence in this paragraph. The frequency starts at 0 and is
      // raised below, and last_position restarts so that the first delta is the position itself.
      if (p.docs.empty() || p.docs.back() != doc) {
        p.docs.push_back(doc);
        p.tfs.push_back(0);
        p.last_position = 0;
      }
      ++p.tfs.back();
      // Positions 3 and 7 in one paragraph are stored as 3 and 4.
      p.positions.push_back(position - p.last_position);
      p.last_position = position;
      ++position;
      word.clear();
    };
    for (char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        word.push_back(c);
      } else if (c >= 'A' && c <= 'Z') {
        word.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        // The word is flushed before doc advances, so the last word of a paragraph is still
        // counted in that paragraph.
        flush_word();
        if (c == '\n') {
          ++doc;
          position = 0;
        }
      }
    }
    // Catches a last word that no separator follows.
    flush_word();
    RealBlocks out;
    // The map's iteration order is unspecified, so the order of the blocks is too; the contents of
    // each term's blocks do not depend on it.
    for (const auto& [term, p] : terms) {
      // Only full blocks are taken and the tail is dropped: a term in 300 paragraphs gives two
      // blocks and leaves out 44 entries, and one in fewer than 128 gives none.
      for (size_t b = 0; b + bp::BLOCK_LEN <= p.docs.size(); b += bp::BLOCK_LEN) {
        Block gaps, tfs;
        // The gap chain continues across blocks: the first gap of a later block is measured from
        // the last document of the block before.
        const uint32_t last = b == 0 ? 0 : p.docs[b - 1];
        for (size_t i = 0; i < bp::BLOCK_LEN; ++i) {
          const uint32_t prev = i == 0 ? last : p.docs[b + i - 1];
          // Documents strictly increase, so one is taken off each gap; the term's very first id
          // has no predecessor and is kept whole. Documents 5, 6, 9 become 5, 0, 2.
          gaps[i] = (b == 0 && i == 0) ? p.docs[0] : p.docs[b + i] - prev - 1;
          // Each listed document holds the term at least once, so this cannot wrap below zero.
          tfs[i] = p.tfs[b + i] - 1;
        }
        add_block(out.doc_gaps, gaps);
        add_block(out.term_freqs, tfs);
      }
      // The deltas of a term form one list over all its paragraphs, so a block may span several
      // documents.
      for (size_t b = 0; b + bp::BLOCK_LEN <= p.positions.size(); b += bp::BLOCK_LEN) {
        Block deltas;
        for (size_t i = 0; i < bp::BLOCK_LEN; ++i) deltas[i] = p.positions[b + i];
        add_block(out.position_deltas, deltas);
      }
    }
    return out;
  }();
  return blocks;
}

// The numbering must match the order of KIND_NAMES, which label() indexes with the same argument.
const Blocks& kind_blocks(int64_t kind) {
  const RealBlocks& r = real_blocks();
  return kind == 0 ? r.doc_gaps : kind == 1 ? r.term_freqs : r.position_deltas;
}

using PackFn = void (*)(std::span<const uint32_t, bp::BLOCK_LEN>, unsigned, std::span<uint8_t>);
using UnpackFn = void (*)(std::span<const uint8_t>, unsigned, std::span<uint32_t, bp::BLOCK_LEN>);

#if defined(KX_HAS_SSE2_BLOCK_PACKER)
// Entry 0 is the scalar path and entry 1 the SSE2 path, in the order of PATH_NAMES.
constexpr PackFn PACK[] = {bp::scalar::pack_block, bp::sse2::pack_block};
constexpr UnpackFn UNPACK[] = {bp::scalar::unpack_block, bp::sse2::unpack_block};
#else
// Without the SSE2 packer both entries are the scalar functions, so path 1 stays a valid index and
// its figures time scalar code as well.
constexpr PackFn PACK[] = {bp::scalar::pack_block, bp::scalar::pack_block};
constexpr UnpackFn UNPACK[] = {bp::scalar::unpack_block, bp::scalar::unpack_block};
#endif

const char* const KIND_NAMES[] = {"doc_gaps", "term_freqs", "position_deltas"};
const char* const PATH_NAMES[] = {"scalar", "sse2"};

// Expects the kind as the first benchmark argument and the path as the second, as real_args sets
// them. The mean width counts each block once.
void label(benchmark::State& state, const Blocks& blocks) {
  double bits = 0;
  for (unsigned w : blocks.widths) bits += w;
  state.SetLabel(std::string(KIND_NAMES[state.range(0)]) + "/" + PATH_NAMES[state.range(1)] +
                 " blocks=" + std::to_string(blocks.widths.size()) +
                 " mean_width=" + std::to_string(bits / static_cast<double>(blocks.widths.size())));
}

void BM_UnpackReal(benchmark::State& state) {
  const Blocks& blocks = kind_blocks(state.range(0));
  const UnpackFn unpack = UNPACK[state.range(1)];
  Block out;
  for (auto _ : state) {
    size_t at = 0;
    uint32_t sum = 0;
    for (unsigned w : blocks.widths) {
      unpack(std::span<const uint8_t>(blocks.packed).subspan(at), w, out);
      at += bp::packed_block_len(w);
      // Reading one value per block makes the result depend on the unpacked data at little cost;
      // the sum may wrap, which is harmless for unsigned values.
      sum += out[77];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} *
                          static_cast<int64_t>(blocks.widths.size() * bp::BLOCK_LEN));
  label(state, blocks);
}

void BM_PackReal(benchmark::State& state) {
  const Blocks& blocks = kind_blocks(state.range(0));
  const PackFn pack = PACK[state.range(1)];
  // The same blocks at the same widths need exactly the room of the stored packed bytes.
  std::vector<uint8_t> out(blocks.packed.size());
  for (auto _ : state) {
    size_t at = 0;
    for (size_t i = 0; i < blocks.values.size(); ++i) {
      pack(blocks.values[i], blocks.widths[i], std::span<uint8_t>(out).subspan(at));
      at += bp::packed_block_len(blocks.widths[i]);
    }
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize on the buffer, this makes the compiler treat the packed bytes as
    // read, so the stores are not removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t{state.iterations()} *
                          static_cast<int64_t>(blocks.values.size() * bp::BLOCK_LEN));
  label(state, blocks);
}

constexpr size_t NUM_RANDOM_BLOCKS = 1024;

std::vector<Block> random_blocks(unsigned width) {
  // Seeding with the width gives both paths the same blocks, run after run.
  std::mt19937 rng(width);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. Width 3 gives the mask 7,
  // and width 0 gives all-zero blocks.
  const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  std::vector<Block> blocks(NUM_RANDOM_BLOCKS);
  for (Block& b : blocks) {
    for (uint32_t& v : b) v = rng() & mask;
  }
  return blocks;
}

void BM_UnpackWidth(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const UnpackFn unpack = UNPACK[state.range(1)];
  const std::vector<Block> blocks = random_blocks(width);
  // The extra byte keeps the buffer from being empty, whatever packed_block_len returns for width
  // 0.
  std::vector<uint8_t> packed(NUM_RANDOM_BLOCKS * bp::packed_block_len(width) + 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Packing happens once, outside the timed loop. Both unpack paths then read these same bytes,
    // so they must agree on one layout.
    bp::pack_block(blocks[i], width,
                   std::span<uint8_t>(packed).subspan(i * bp::packed_block_len(width)));
  }
  Block out;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i < NUM_RANDOM_BLOCKS; ++i) {
      unpack(std::span<const uint8_t>(packed).subspan(i * bp::packed_block_len(width)), width, out);
      sum += out[5];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * NUM_RANDOM_BLOCKS * bp::BLOCK_LEN);
  state.SetLabel(PATH_NAMES[state.range(1)]);
}

void BM_PackWidth(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const PackFn pack = PACK[state.range(1)];
  const std::vector<Block> blocks = random_blocks(width);
  std::vector<uint8_t> packed(NUM_RANDOM_BLOCKS * bp::packed_block_len(width) + 1);
  for (auto _ : state) {
    for (size_t i = 0; i < NUM_RANDOM_BLOCKS; ++i) {
      // All blocks share one width here, so block i starts at a fixed stride rather than at a
      // running offset.
      pack(blocks[i], width, std::span<uint8_t>(packed).subspan(i * bp::packed_block_len(width)));
    }
    benchmark::DoNotOptimize(packed.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * NUM_RANDOM_BLOCKS * bp::BLOCK_LEN);
  state.SetLabel(PATH_NAMES[state.range(1)]);
}

// Three kinds times two paths give six runs; the bounds must follow the lengths of KIND_NAMES and
// PATH_NAMES.
void real_args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int path = 0; path < 2; ++path) b->Args({kind, path});
  }
}
// Sixteen widths, from 0 to the full 32 bits, each run on both paths.
void width_args(benchmark::internal::Benchmark* b) {
  for (int width : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 31, 32}) {
    for (int path = 0; path < 2; ++path) b->Args({width, path});
  }
}

BENCHMARK(BM_UnpackReal)->Apply(real_args);
BENCHMARK(BM_PackReal)->Apply(real_args);
BENCHMARK(BM_UnpackWidth)->Apply(width_args);
BENCHMARK(BM_PackWidth)->Apply(width_args);

}  // namespace
