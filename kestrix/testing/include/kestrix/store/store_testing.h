// Helpers for the document store tests: stores written to memory from
// generated documents, and opened again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/store/reader.h"
#include "kestrix/store/writer.h"
#include "kestrix_common/io.h"

namespace kestrix::store::testutil {

using Bytes = std::vector<uint8_t>;

struct Mode {
  Compressor compressor;
  bool dedicated_thread;
  std::string name() const {
    return std::string(compressor_name(compressor)) + (dedicated_thread ? "/thread" : "/same");
  }
};

inline const Mode ALL_MODES[] = {{Compressor::None, false},
                                 {Compressor::None, true},
                                 {Compressor::Lz4, false},
                                 {Compressor::Lz4, true}};

// Document i: its number and a run of text of 1 to 300 bytes.
inline Bytes doc_bytes(uint32_t i) {
  std::string text = "doc " + std::to_string(i) + ":";
  const size_t len = 1 + (i * 7919u) % 300;
  while (text.size() < len) text += " lorem ipsum dolor";
  text.resize(std::max(len, text.find(':') + 1));
  return Bytes(text.begin(), text.end());
}

// A writer over a byte vector that the caller keeps alive until close().
inline StoreWriter memory_writer(Bytes& out, Mode mode, size_t block_size) {
  auto writer =
      StoreWriter::create(directory::WritePtr(std::make_unique<kestrix_common::VecWriter>(out)),
                          mode.compressor, block_size, mode.dedicated_thread);
  KX_ASSERT(writer.is_ok());
  return std::move(writer).value();
}

// The store of documents 0 to n - 1 (the bytes without a file footer).
inline Bytes write_store(uint32_t n, Mode mode, size_t block_size) {
  Bytes out;
  StoreWriter writer = memory_writer(out, mode, block_size);
  for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(writer.add_document_bytes(doc_bytes(i)).is_ok());
  EXPECT_TRUE(std::move(writer).close().is_ok());
  return out;
}

inline kx::IoResult<StoreReader> open_store(const Bytes& bytes, size_t cache_blocks = 1) {
  return StoreReader::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(bytes)),
                           cache_blocks);
}

inline std::vector<Checkpoint> all_checkpoints(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  CheckpointStream stream = reader.skip_index().checkpoints();
  while (stream.advance()) out.push_back(stream.checkpoint());
  EXPECT_TRUE(stream.status().is_ok());
  return out;
}

inline Bytes as_vector(const kestrix_common::SharedBytes& bytes) {
  return Bytes(bytes.as_span().begin(), bytes.as_span().end());
}

}  // namespace kestrix::store::testutil
