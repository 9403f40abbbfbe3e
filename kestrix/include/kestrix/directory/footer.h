// The footer at the end of every file written through the managed directory:
// the writer's version and a CRC-32 of the body as JSON, the JSON's length and
// a magic number (docs/formats/footer.md). FooterProxy appends it as the file
// is terminated, hashing bytes as they pass; Footer::extract checks and cuts
// it off again. The checksum is compared with the body only where a file is
// copied into a new one (ManagedDirectory::verify_checksum, before a merge).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kestrix/incompatibility.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix::directory {

inline constexpr uint32_t FOOTER_MAGIC = 1337;
inline constexpr uint32_t FOOTER_JSON_MAX_LEN = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // A footer of this engine's VERSION.
  static Footer with_crc(uint32_t crc);

  // {"version":{...},"crc":N}, no whitespace.
  std::string to_json() const;
  // The JSON text, its length and the magic: what follows the body.
  std::vector<uint8_t> to_bytes() const;

  // The footer and the body (the slice without the footer). Every refusal is
  // an I/O error of kind UnexpectedEof or InvalidData; nothing is trusted.
  [[nodiscard]] static kx::IoResult<std::pair<Footer, kestrix_common::FileSlice>> extract(
      const kestrix_common::FileSlice& file);
  // Reads the footer JSON text alone (for extract and tests).
  [[nodiscard]] static kx::IoResult<Footer> from_json(std::string_view text);

  // IndexFormatMismatch unless the index format version is one this engine reads.
  [[nodiscard]] kx::Result<void, Incompatibility> check_compatibility() const;

  bool operator==(const Footer&) const = default;
};

// The CRC-32 of a file's body, as FooterProxy computes it while writing.
[[nodiscard]] kx::IoResult<uint32_t> body_crc(const kestrix_common::FileSlice& body);

// Wraps a terminating writer: hashes exactly the bytes the wrapped writer
// accepts, and on termination writes the footer (not hashed) and terminates
// the wrapped writer. Adds no buffer of its own. One thread at a time.
class FooterProxy final : public kestrix_common::TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<kestrix_common::TerminatingWrite> writer);

  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override;
  kx::IoResult<void> flush() override;
  // Writing, flushing or terminating after this is a broken invariant.
  kx::IoResult<void> terminate_ref() override;

 private:
  std::optional<uint32_t> hasher_;  // the running CRC-32; absent once terminated
  std::unique_ptr<kestrix_common::TerminatingWrite> writer_;
};

}  // namespace kestrix::directory
