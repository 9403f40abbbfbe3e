// Reading ".managed.json" over arbitrary text; what is read writes back to a
// text that reads the same set.
// links: kestrix
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kestrix/directory/managed_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix::directory;
  auto meta = read_managed_paths(std::span<const uint8_t>(data, size));
  if (meta.is_err()) return 0;
  for (const auto& path : meta->managed_paths) (void)is_plain_file_name(path);
  auto text = write_managed_paths(meta.value());
  if (text.is_err()) __builtin_trap();  // read paths are valid UTF-8
  auto again = read_managed_paths(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (again.is_err() || again->managed_paths != meta->managed_paths) __builtin_trap();
  return 0;
}
