// The key-to-integer map form of the transducer that the term dictionary and
// the sorted string table use: MapBuilder writes keys in increasing order with
// their values; raw::Fst reads them; Stream<A> yields (key, value) in order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/error.h"
#include "kestrix_fst/raw/build.h"
#include "kestrix_fst/raw/fst.h"
#include "kestrix_fst/raw/ops.h"
#include "kestrix_fst/stream.h"

namespace kestrix_fst {

template <class W>
class MapBuilder {
 public:
  // Writes the 16-byte header to the writer.
  static kx::Result<MapBuilder, Error> create(W writer) {
    KX_TRY(raw::Builder<W> builder, raw::Builder<W>::create(std::move(writer)));
    return MapBuilder(std::move(builder));
  }

  // Keys in strictly increasing byte order; a refused key leaves the builder
  // as it was. After a write error the builder is abandoned.
  kx::Result<void, Error> insert(std::span<const uint8_t> key, uint64_t value) {
    return builder_.insert(key, value);
  }
  kx::Result<void, Error> insert(std::string_view key, uint64_t value) {
    return builder_.insert(key, value);
  }

  // Writes the trailer, flushes and hands the writer back.
  kx::Result<W, Error> finish() && { return std::move(builder_).finish(); }

  uint64_t key_count() const { return builder_.key_count(); }
  uint64_t bytes_written() const { return builder_.bytes_written(); }

 private:
  explicit MapBuilder(raw::Builder<W> builder) : builder_(std::move(builder)) {}

  raw::Builder<W> builder_;
};

template <Automaton A = AlwaysMatch>
using Stream = raw::StreamWithState<A>;

}  // namespace kestrix_fst
