// Fixtures shared by the index module's tests: a small schema, fixed segment
// ids and the golden "meta.json" files under testdata/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrix/index/segment_id.h"
#include "kestrix/schema/schema.h"
#include "kx/testkit/damage.h"

namespace kestrix::index::testutil {

// A text field "title" (indexed with the default tokenizer, stored) and an
// indexed, fast u64 field "count".
inline schema::Schema small_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions title;
  title.indexing = schema::TextFieldIndexing();
  title.stored = true;
  EXPECT_TRUE(builder.add_text_field("title", title).is_ok());
  EXPECT_TRUE(
      builder.add_u64_field("count", {.indexed = true, .fieldnorms = true, .fast = true}).is_ok());
  return std::move(builder).build();
}

// Ids whose 16 bytes are all `byte`, except the version and variant bits.
inline SegmentId fixed_id(uint8_t byte) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(byte);
  bytes[6] = static_cast<uint8_t>(0x40 | (byte & 0x0F));
  bytes[8] = static_cast<uint8_t>(0x80 | (byte & 0x3F));
  return SegmentId::from_bytes(bytes);
}

inline std::filesystem::path golden_path(const std::string& name) {
  const char* root = std::getenv("KX_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "KX_SOURCE_DIR names the source tree";
  return std::filesystem::path(root == nullptr ? "." : root) / "kestrix" / "src" / "index" /
         "testdata" / name;
}

// The bytes of the file at `path` as text.
inline std::string file_text(const std::filesystem::path& path) {
  const kx::testkit::Bytes bytes = kx::testkit::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string golden(const std::string& name) { return file_text(golden_path(name)); }

}  // namespace kestrix::index::testutil
