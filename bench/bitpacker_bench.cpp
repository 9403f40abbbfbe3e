// Throughput of BitUnpacker: random and sequential get, and the bulk range
// search over blocks of 512 rows as the fast-field range query calls it.
// Items per second are values read per second on one core.
// links: kestrix_bitpacker
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kestrix_bitpacker/bit_packer.h"
#include "kestrix_bitpacker/bit_unpacker.h"

namespace {

using kestrix_bitpacker::BitPacker;
using kestrix_bitpacker::BitUnpacker;

constexpr uint32_t NUM_VALUES = 1u << 20;
constexpr uint32_t BLOCK_ROWS = 512;

struct Packed {
  std::vector<uint64_t> values;
  std::vector<uint8_t> bytes;
  BitUnpacker reader;
};

Packed make_packed(unsigned num_bits) {
  Packed p;
  std::mt19937_64 rng(42);
  const uint64_t mask = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
  p.values.resize(NUM_VALUES);
  for (uint64_t& v : p.values) v = rng() & mask;
  kestrix_common::VecWriter writer(p.bytes);
  BitPacker packer;
  for (uint64_t v : p.values) {
    if (packer.write(v, static_cast<uint8_t>(num_bits), writer).is_err()) std::abort();
  }
  if (packer.flush(writer).is_err()) std::abort();
  auto reader = BitUnpacker::create(num_bits);
  if (reader.is_err()) std::abort();
  p.reader = reader.value();
  return p;
}

void BM_GetSequential(benchmark::State& state) {
  const Packed p = make_packed(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < NUM_VALUES; ++i) sum += p.reader.get(i, p.bytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * NUM_VALUES);
}

void BM_GetRandom(benchmark::State& state) {
  const Packed p = make_packed(static_cast<unsigned>(state.range(0)));
  std::vector<uint32_t> order(1u << 16);
  std::mt19937 rng(7);
  for (uint32_t& i : order) i = rng() % NUM_VALUES;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : order) sum += p.reader.get(i, p.bytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(order.size()));
}

// The value range keeps about a quarter of the values; each call covers one
// block of rows starting at an unaligned row, as column row ranges do.
void BM_RangeSearch(benchmark::State& state) {
  const unsigned num_bits = static_cast<unsigned>(state.range(0));
  const Packed p = make_packed(num_bits);
  const uint64_t mask = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
  const uint64_t low = mask / 4;
  const uint64_t high = mask / 2;
  std::vector<uint32_t> ids;
  ids.reserve(BLOCK_ROWS);
  for (auto _ : state) {
    size_t hits = 0;
    for (uint32_t first = 3; first + BLOCK_ROWS <= NUM_VALUES; first += BLOCK_ROWS) {
      if (p.reader.get_ids_for_value_range(low, high, first, first + BLOCK_ROWS, p.bytes, ids)
              .is_err()) {
        std::abort();
      }
      hits += ids.size();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(int64_t{state.iterations()} * (NUM_VALUES - BLOCK_ROWS));
}

}  // namespace

BENCHMARK(BM_GetSequential)->Arg(3)->Arg(13)->Arg(32)->Arg(56)->Arg(64);
BENCHMARK(BM_GetRandom)->Arg(3)->Arg(13)->Arg(32)->Arg(56);
BENCHMARK(BM_RangeSearch)->Arg(3)->Arg(13)->Arg(32)->Arg(56);
