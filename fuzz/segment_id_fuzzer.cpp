// Feeds arbitrary text to the segment id reader. An id that reads must read
// back equal from each of its forms; for texts of 36 characters the system's
// UUID library must agree on acceptance and on the bytes.
// links: kestrix kx::uuid
#include <uuid/uuid.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrix/index/segment_id.h"

namespace {

using kestrix::index::SegmentId;

void expect_reads_as(const std::string& text, const SegmentId& id) {
  auto read = SegmentId::parse(text);
  if (read.is_err() || !(read.value() == id)) std::abort();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto read = SegmentId::parse(text);
  if (size == 36 && std::memchr(data, 0, size) == nullptr) {
    uuid_t parsed;
    const bool accepted = uuid_parse(text.c_str(), parsed) == 0;
    if (accepted != read.is_ok()) std::abort();
    if (accepted && std::memcmp(parsed, read.value().bytes().data(), 16) != 0) std::abort();
  }
  if (read.is_err()) {
    if (read.error().rfind("UUID parsing failed: ", 0) != 0) std::abort();
    return 0;
  }
  const SegmentId& id = read.value();
  const std::string meta = id.hyphenated();
  expect_reads_as(id.uuid_string(), id);
  expect_reads_as(meta, id);
  expect_reads_as(upper(meta), id);
  expect_reads_as("{" + meta + "}", id);
  expect_reads_as("urn:uuid:" + meta, id);
  (void)id.debug();
  return 0;
}
