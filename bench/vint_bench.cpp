// VInt decoding speed in values per second on one core: the general reader
// (VInt::deserialize over a ByteReader) and the 32-bit slice reader
// (read_u32_vint), over value mixes of different byte lengths.
// links: kestrix_common
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_data.h"
#include "kestrix_common/binary.h"

namespace {

using kestrix_common::VInt;

// Builds three mixes of up to 65,536 values and measures how fast they are decoded by two readers
// and encoded by the writer. Each benchmark takes the mix number as its argument, from which
// values_for picks the values and mix_name the label, so the two switches must stay in step. The
// decoding benchmarks encode their mix once before the timed loop.
constexpr size_t NUM_VALUES = 1 << 16;

// Values below 128 fit in seven bits. The fixed seed gives the same values in each run, so results
// can be compared.
std::vector<uint64_t> small_values() {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> out(NUM_VALUES);
  for (auto& v : out) v = rng() % 128;
  return out;
}

// Byte lengths 1 to 5 in equal shares: the whole 32-bit range.
std::vector<uint64_t> mixed_u32_values() {
  std::mt19937_64 rng(43);
  std::vector<uint64_t> out(NUM_VALUES);
  for (auto& v : out) {
    const unsigned bytes = 1 + rng() % 5;
    // bytes sets the upper limit of the value: 1 shifts by 25 and leaves 7 bits, 2 shifts by 18
    // and leaves 14. For 5, min turns 35 into 32, so the shift is 0; without it the unsigned
    // subtraction would wrap.
    v = (rng() & 0xFFFFFFFFu) >> (32 - std::min(32u, 7 * bytes));
  }
  return out;
}

// The gaps between successive occurrences of each word in Wikipedia text: the
// kind of deltas that postings and positions hold.
std::vector<uint64_t> wiki_gaps() {
  const std::string& text = bench::wiki_text(8u << 20);
  std::unordered_map<std::string, uint64_t> last_seen;
  std::vector<uint64_t> out;
  uint64_t position = 0;
  std::string word;
  // Runs one step past the text and reads a space there, so that a word ending the text is closed
  // too.
  for (size_t i = 0; i <= text.size() && out.size() < NUM_VALUES; ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      continue;
    }
    if (word.empty()) continue;
    // Only a repeated word gives a gap: "a b a" stands at 0, 1 and 2 and yields one value, 2.
    auto [it, fresh] = last_seen.try_emplace(word, position);
    if (!fresh) {
      out.push_back(position - it->second);
      it->second = position;
    }
    ++position;
    word.clear();
  }
  return out;
}

std::vector<uint8_t> encode_all(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) kestrix_common::serialize_vint_into_vec(v, out);
  return out;
}

const std::vector<uint64_t>& values_for(int64_t mix) {
  // The first call builds all three mixes, whichever one it asks for; the references returned stay
  // valid afterwards.
  static const std::vector<uint64_t> small = small_values();
  static const std::vector<uint64_t> mixed = mixed_u32_values();
  static const std::vector<uint64_t> wiki = wiki_gaps();
  switch (mix) {
    case 0: return small;
    case 1: return mixed;
    default: return wiki;
  }
}

const char* mix_name(int64_t mix) {
  switch (mix) {
    case 0: return "small";
    case 1: return "mixed_u32";
    default: return "wiki_gaps";
  }
}

void BM_VIntDeserialize(benchmark::State& state) {
  const auto& values = values_for(state.range(0));
  const std::vector<uint8_t> bytes = encode_all(values);
  for (auto _ : state) {
    // Decoding uses up the reader, so each iteration starts a new one over the same bytes.
    kestrix_common::ByteReader in(bytes);
    uint64_t sum = 0;
    while (!in.empty()) sum += VInt::deserialize(in).value().value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(mix_name(state.range(0)));
}
BENCHMARK(BM_VIntDeserialize)->Arg(0)->Arg(1)->Arg(2);

void BM_ReadU32VInt(benchmark::State& state) {
  const auto& values = values_for(state.range(0));
  const std::vector<uint8_t> bytes = encode_all(values);
  for (auto _ : state) {
    // read_u32_vint moves the start of this span forward, which is what ends the loop.
    std::span<const uint8_t> data(bytes);
    uint64_t sum = 0;
    while (!data.empty()) sum += kestrix_common::read_u32_vint(data).value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(mix_name(state.range(0)));
}
BENCHMARK(BM_ReadU32VInt)->Arg(0)->Arg(1)->Arg(2);

void BM_VIntSerializeIntoVec(benchmark::State& state) {
  const auto& values = values_for(state.range(0));
  std::vector<uint8_t> out;
  // Five groups of seven bits cover a 32-bit value, so the vector need not grow while timed;
  // clear() keeps the storage.
  out.reserve(values.size() * 5);
  for (auto _ : state) {
    out.clear();
    for (uint64_t v : values) kestrix_common::serialize_vint_into_vec(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.SetLabel(mix_name(state.range(0)));
}
BENCHMARK(BM_VIntSerializeIntoVec)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
