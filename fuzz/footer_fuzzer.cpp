// Footer extraction over arbitrary bytes: the trailer, the length and the
// JSON text are all untrusted.
// links: kestrix
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrix/directory/footer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrix::directory::Footer;
  const kestrix_common::FileSlice file(
      kestrix_common::SharedBytes(std::vector<uint8_t>(data, data + size)));
  auto extracted = Footer::extract(file);
  if (extracted.is_ok()) {
    const auto& [footer, body] = extracted.value();
    if (body.len() > size) __builtin_trap();
    (void)footer.check_compatibility();
    if (body.read_bytes().is_err()) __builtin_trap();
  }
  auto parsed = Footer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.is_ok()) {
    // What was read writes back to a text that reads the same.
    auto again = Footer::from_json(parsed->to_json());
    if (again.is_err() || again.value() != parsed.value()) __builtin_trap();
  }
  return 0;
}
