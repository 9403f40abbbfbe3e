// Composite-file opening over arbitrary bytes: the section table is untrusted
// and no section may reach outside the file.
// links: kestrix
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrix/directory/composite_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestrix_common::FileSlice file(
      kestrix_common::SharedBytes(std::vector<uint8_t>(data, data + size)));
  auto composite = kestrix::directory::CompositeFile::open(file);
  if (composite.is_err()) return 0;
  if (composite->data().len() > size) __builtin_trap();
  for (const auto& [addr, range] : composite->sections()) {
    if (range.first > range.second || range.second > composite->data().len()) __builtin_trap();
    auto section = composite->open_read_with_idx(addr.field, addr.ordinal);
    if (!section.has_value() || section->read_bytes().is_err()) __builtin_trap();
  }
  (void)composite->open_read(0);
  return 0;
}
