// Random bytes read as a stored document for both store versions. Whatever
// reads back must write again, and the written form must read back to the
// same bytes.
// links: kestrix
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kestrix/schema/document/stored_document.h"

namespace {

using kestrix::schema::Field;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::read_stored_document;
using kestrix::schema::document::write_stored_fields;

std::vector<uint8_t> write_all(const CompactDoc& doc) {
  std::vector<uint8_t> out;
  if (write_stored_fields(
          doc, [](Field) { return true; }, out)
          .is_err())
    std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (uint32_t version : {1u, 2u}) {
    auto doc = read_stored_document(bytes, version);
    if (doc.is_err()) {
      (void)doc.error().to_string();
      (void)doc.error().debug();
      continue;
    }
    const std::vector<uint8_t> written = write_all(doc.value());
    auto again = read_stored_document(written, 2);
    if (again.is_err()) std::abort();
    if (write_all(again.value()) != written) std::abort();
  }
  return 0;
}
