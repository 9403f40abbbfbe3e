// Layout: docs/formats/footer.md.
#include "kestrix/directory/footer.h"

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "kestrix/version.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/json_cursor.h"
#include "kx/assert.h"

namespace kestrix::directory {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::JsonCursor;
using kestrix_common::JsonEvent;
using kestrix_common::JsonEvents;
using kestrix_common::JsonParseOptions;
using kestrix_common::JsonResult;

// Used where the file has too few bytes; invalid() is for bytes that are there but wrong. Callers
// can tell the two apart by the kind.
kx::IoError eof(std::string text) {
  return kx::IoError(kx::IoErrorKind::UnexpectedEof, std::move(text));
}
kx::IoError invalid(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

// An error about a number is placed past the byte after it (where the
// parser stopped to find its end), and unknown keys may nest to any depth.
constexpr JsonParseOptions FOOTER_JSON = {.max_depth = kestrix_common::NO_JSON_DEPTH_LIMIT,
                                          .number_end = kestrix_common::NumberEnd::LookAhead};

// The position in this list is the field number passed to the callback in read_footer(), where 0
// means "version". Reordering needs a change there too.
constexpr std::string_view FOOTER_FIELDS[] = {"version", "crc"};
// Must stay in the member order of Version, because read_version() fills the struct by position.
constexpr std::string_view VERSION_FIELDS[] = {"major", "minor", "patch", "index_format_version"};

JsonResult<Version> read_version(JsonCursor& cursor) {
  // Optional, so that a key that is absent can be told from one with the value 0.
  std::optional<uint32_t> values[std::size(VERSION_FIELDS)];
  KX_TRY(const JsonEvent* end, cursor.read_fields("struct Version", VERSION_FIELDS,
                                                  [&](size_t field) -> JsonResult<void> {
                                                    KX_TRY(values[field], cursor.read_u32());
                                                    return {};
                                                  }));
  // Missing keys are looked for in list order, so with several absent the error names the first in
  // VERSION_FIELDS, wherever the gap is in the text.
  for (size_t i = 0; i < std::size(VERSION_FIELDS); ++i) {
    if (!values[i].has_value()) {
      return kx::Err(
          cursor.error_after(*end, fmt::format("missing field `{}`", VERSION_FIELDS[i])));
    }
  }
  return Version{*values[0], *values[1], *values[2], *values[3]};
}

// {"version":{"major":..,"minor":..,"patch":..,"index_format_version":..},
// "crc":..}: keys in any order, unknown keys skipped, known keys at most once,
// numbers non-negative and within 32 bits, nothing but whitespace after it.
JsonResult<Footer> read_footer(std::string_view text) {
  // The parse result is not checked here; a syntax error comes out of the cursor calls below.
  const JsonEvents events = JsonEvents::parse(text, FOOTER_JSON);
  JsonCursor cursor(events);
  std::optional<Version> version;
  std::optional<uint32_t> crc;
  KX_TRY(const JsonEvent* end,
         cursor.read_fields("struct Footer", FOOTER_FIELDS, [&](size_t field) -> JsonResult<void> {
           if (field == 0) {
             KX_TRY(version, read_version(cursor));
           } else {
             KX_TRY(crc, cursor.read_u32());
           }
           return {};
         }));
  // With both keys absent, as in "{}", the error names `version`.
  if (!version.has_value()) return kx::Err(cursor.error_after(*end, "missing field `version`"));
  if (!crc.has_value()) return kx::Err(cursor.error_after(*end, "missing field `crc`"));
  // Refuses a second value or stray characters after the closing brace.
  KX_TRY(cursor.expect_end());
  return Footer{*version, *crc};
}

}  // namespace

Footer Footer::with_crc(uint32_t crc) { return Footer{VERSION, crc}; }

std::string Footer::to_json() const {
  // Doubled braces are fmt's escape for single ones. The version goes in unquoted because it is a
  // JSON object already.
  return fmt::format(R"({{"version":{},"crc":{}}})", version_to_json(version), crc);
}

// Writes the JSON text, its length as a u32 and then the magic, so a reader can start from the
// last eight bytes. A checksum of 123 gives 79 bytes of JSON and 87 in total.
std::vector<uint8_t> Footer::to_bytes() const {
  const std::string text = to_json();
  std::vector<uint8_t> out(text.begin(), text.end());
  kestrix_common::VecWriter writer(out);  // never fails
  (void)kestrix_common::serialize(static_cast<uint32_t>(text.size()), writer);
  (void)kestrix_common::serialize(FOOTER_MAGIC, writer);
  return out;
}

kx::IoResult<Footer> Footer::from_json(std::string_view text) {
  KX_TRY(Footer footer, read_footer(text),
         [](const kestrix_common::JsonReadError& e) { return e.to_io_error(); });
  return footer;
}

// Works backwards from the end of the file: fixed trailer, then JSON, then whatever is left as the
// body. The stored checksum is not compared with the body here; body_crc() computes the value to
// compare it with.
kx::IoResult<std::pair<Footer, FileSlice>> Footer::extract(const FileSlice& file) {
  const uint64_t n = file.len();
  // Both size checks must come before the subtraction below, since n is unsigned and n - 8 would
  // wrap for a shorter file.
  if (n < 4) {
    return kx::Err(
        eof(fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", n)));
  }
  if (n < 8) {
    return kx::Err(
        eof(fmt::format("File corrupted. The file is smaller than 8 bytes (len={}).", n)));
  }
  KX_TRY(kestrix_common::SharedBytes trailer, file.read_bytes_slice(n - 8, n));
  kestrix_common::ByteReader reader = trailer.as_span();
  // Each read moves the reader forward, so the order must match to_bytes(): length first, then
  // magic.
  KX_TRY(const uint32_t json_len, kestrix_common::deserialize<uint32_t>(reader));
  KX_TRY(const uint32_t magic, kestrix_common::deserialize<uint32_t>(reader));
  // Checked before the length, because without the right magic the other four bytes need not be a
  // length at all.
  if (magic != FOOTER_MAGIC) {
    return kx::Err(invalid(
        "Footer magic byte mismatch. File corrupted or index was created using old an kestrix "
        "version which is not supported anymore. Please use kestrix 0.15 or above to recreate "
        "the index."));
  }
  // Bounds the length before it is used, so a corrupted value cannot ask for a huge read.
  if (json_len > FOOTER_JSON_MAX_LEN) {
    return kx::Err(invalid(
        fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, "
                    "or the index was created with a different & old version of kestrix.",
                    json_len)));
  }
  const uint64_t footer_len = static_cast<uint64_t>(json_len) + 8;
  // Keeps n - footer_len from wrapping. Equality is allowed and means an empty body. For n = 100
  // and json_len = 80 the footer takes 88 bytes: the JSON is at 12 to 92 and the body at 0 to 12.
  if (n < footer_len) {
    return kx::Err(eof(fmt::format(
        "File corrupted. The file is smaller than it's footer bytes (len={}).", footer_len)));
  }
  KX_TRY(kestrix_common::SharedBytes text, file.read_bytes_slice(n - footer_len, n - 8));
  KX_TRY(Footer footer,
         from_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.len())));
  KX_TRY(FileSlice body, file.slice_to(n - footer_len));
  return std::pair{footer, std::move(body)};
}

kx::IoResult<uint32_t> body_crc(const FileSlice& body) {
  // In pieces, so a handle that copies what it reads holds one piece at a time.
  constexpr uint64_t PIECE = uint64_t{1} << 20;
  uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  // A body of 2.5 MiB takes three reads, the last of half a piece. An empty body takes none and
  // gives 0.
  for (uint64_t from = 0; from < body.len(); from += PIECE) {
    KX_TRY(kestrix_common::SharedBytes piece,
           body.read_bytes_slice(from, std::min(body.len(), from + PIECE)));
    // Passing the previous value in continues the checksum, so the result does not depend on where
    // the pieces are cut.
    crc = static_cast<uint32_t>(::crc32_z(crc, piece.data(), piece.len()));
  }
  return crc;
}

kx::Result<void, Incompatibility> Footer::check_compatibility() const {
  // The library version numbers in the footer play no part in the decision, just the index format.
  if (is_readable_index_format(version.index_format_version)) return {};
  return kx::Err(Incompatibility(Incompatibility::IndexFormatMismatch{VERSION, version}));
}

FooterProxy::FooterProxy(std::unique_ptr<kestrix_common::TerminatingWrite> writer)
    : hasher_(static_cast<uint32_t>(::crc32(0L, Z_NULL, 0))), writer_(std::move(writer)) {
  // A null writer_ later means terminated, so it must not start out null.
  KX_ASSERT(writer_ != nullptr);
}

kx::IoResult<size_t> FooterProxy::write(std::span<const uint8_t> buf) {
  KX_ASSERT_MSG(writer_ != nullptr, "write after termination");
  // A failed write returns here, before the checksum is touched.
  KX_TRY(size_t n, writer_->write(buf));
  // Only what the wrapped writer took is hashed; the rest comes again.
  hasher_ = static_cast<uint32_t>(::crc32_z(*hasher_, buf.data(), n));
  // May be less than buf.size(); the caller has to offer the remaining bytes again.
  return n;
}

kx::IoResult<void> FooterProxy::flush() {
  KX_ASSERT_MSG(writer_ != nullptr, "flush after termination");
  return writer_->flush();
}

// Ends the proxy for good. The state is cleared before anything is written, so even after a failed
// footer write another write, flush or terminate hits an assertion.
kx::IoResult<void> FooterProxy::terminate_ref() {
  KX_ASSERT_MSG(writer_ != nullptr && hasher_.has_value(), "terminated twice");
  const uint32_t crc = *hasher_;
  hasher_.reset();
  // Owned by a local from here on, so the wrapped writer is destroyed on return, whether or not
  // the footer could be written.
  std::unique_ptr<kestrix_common::TerminatingWrite> writer = std::move(writer_);
  const std::vector<uint8_t> footer = Footer::with_crc(crc).to_bytes();
  // On failure this returns without terminating the wrapped writer, so a file with a partial
  // footer is not finished as if it were complete.
  KX_TRY(writer->write_all(std::span<const uint8_t>(footer)));
  return writer->terminate_ref();
}

}  // namespace kestrix::directory
