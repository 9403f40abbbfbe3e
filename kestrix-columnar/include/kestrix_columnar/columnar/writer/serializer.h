// The frame of a columnar file: column bodies back to back in key order, a
// column dictionary (a sorted string table from column key to body byte
// range) and a 20-byte footer. Layout: docs/formats/columnar.md. The columnar
// writer and the columnar merge both write through these two types. One
// thread; one column open at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrix_columnar/column_type.h"
#include "kestrix_common/io.h"
#include "kestrix_sstable/sstable.h"
#include "kestrix_sstable/writer.h"

namespace kestrix_columnar::columnar::writer {

inline constexpr uint32_t COLUMNAR_MAGIC = 0x42777102;
inline constexpr uint32_t COLUMNAR_VERSION = 2;
inline constexpr size_t COLUMNAR_FOOTER_LEN = 20;

// name, 0x00, type code.
void append_column_key(std::string_view name, ColumnType type, std::vector<uint8_t>& out);

// One of the 32-bit little-endian lengths that end a column body (the column
// index's, then a dictionary's).
[[nodiscard]] kx::IoResult<void> write_body_len(uint32_t len, kestrix_common::Write& out);

class ColumnSerializer;

class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(kestrix_common::Write& output)
      : output_(&output), dictionary_(kestrix_common::VecWriter(dictionary_bytes_)) {}
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Starts the column's body at the current offset.
  ColumnSerializer serialize_column(std::string_view name, ColumnType type);

  // Writes the column dictionary and the footer, then flushes.
  [[nodiscard]] kx::IoResult<void> finalize(uint32_t num_rows) &&;

  uint64_t written_bytes() const { return output_.written_bytes(); }

 private:
  friend class ColumnSerializer;

  kestrix_common::CountingWriter<kestrix_common::Write*> output_;
  std::vector<uint8_t> dictionary_bytes_;
  kestrix_sstable::Writer<kestrix_sstable::RangeSSTable, kestrix_common::VecWriter> dictionary_;
  std::vector<uint8_t> key_buffer_;
};

// The byte writer of one column's body; finalize() records its key and byte
// range in the column dictionary.
class ColumnSerializer final : public kestrix_common::Write {
 public:
  ColumnSerializer(ColumnarSerializer& parent, uint64_t start) : parent_(&parent), start_(start) {}

  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    return parent_->output_.write(buf);
  }
  kx::IoResult<void> write_all(std::span<const uint8_t> buf) override {
    return parent_->output_.write_all(buf);
  }
  using Write::write_all;
  kx::IoResult<void> flush() override { return parent_->output_.flush(); }

  // Keys out of order stop the program (the dictionary writer's check).
  [[nodiscard]] kx::IoResult<void> finalize();

 private:
  ColumnarSerializer* parent_;
  uint64_t start_;
};

}  // namespace kestrix_columnar::columnar::writer
