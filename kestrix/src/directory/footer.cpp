// Layout: docs/formats/footer.md.
#include "kestrix/directory/footer.h"

#include <fmt/core.h>
#include <zlib.h>

#include <vector>

#include "directory/json_reader_impl.h"
#include "kestrix/version.h"
#include "kx/assert.h"

namespace kestrix::directory {
namespace {

using json_reader::JsonValue;
using kestrix_common::FileSlice;

kx::IoError eof(std::string text) {
  return kx::IoError(kx::IoErrorKind::UnexpectedEof, std::move(text));
}
kx::IoError invalid(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

uint32_t read_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void push_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads {"version":{"major":..,"minor":..,"patch":..,"index_format_version":..},
// "crc":..}: keys in any order, unknown keys skipped, known keys at most once,
// numbers non-negative and within 32 bits.
class FooterReader final : public json_reader::Reader {
 public:
  bool on_value(const JsonValue& v) override {
    if (skip_depth_ > 0) {
      if (is_container(v)) ++skip_depth_;
      return true;
    }
    if (frames_.empty()) {
      if (v.kind != JsonValue::Kind::Object) return fail(invalid_type(v, "struct Footer"));
      frames_.push_back(Frame::Footer);
      return true;
    }
    const Field field = key_;
    key_ = NONE;
    switch (field) {
      case UNKNOWN:
        if (is_container(v)) skip_depth_ = 1;
        return true;
      case VERSION:
        if (v.kind != JsonValue::Kind::Object) return fail(invalid_type(v, "struct Version"));
        frames_.push_back(Frame::Version);
        return true;
      case CRC:
      case MAJOR:
      case MINOR:
      case PATCH:
      case INDEX_FORMAT_VERSION: return read_u32(v, field);
      case NONE: break;
    }
    return fail("value without a key");
  }

  bool on_key(std::string_view key) override {
    if (skip_depth_ > 0) return true;
    const Field field = frames_.back() == Frame::Footer ? footer_field(key) : version_field(key);
    if (field != UNKNOWN) {
      if (seen_[field]) return fail(fmt::format("duplicate field `{}`", key));
      seen_[field] = true;
    }
    key_ = field;
    return true;
  }

  bool on_end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::Footer) {
      if (!seen_[VERSION]) return fail("missing field `version`");
      if (!seen_[CRC]) return fail("missing field `crc`");
      return true;
    }
    static constexpr const char* names[] = {"major", "minor", "patch", "index_format_version"};
    for (int f = MAJOR; f <= INDEX_FORMAT_VERSION; ++f) {
      if (!seen_[f]) return fail(fmt::format("missing field `{}`", names[f - MAJOR]));
    }
    return true;
  }

  bool on_end_array() override {
    if (skip_depth_ > 0) --skip_depth_;
    return true;
  }

  Footer footer() const {
    return Footer{
        Version{values_[MAJOR], values_[MINOR], values_[PATCH], values_[INDEX_FORMAT_VERSION]},
        values_[CRC]};
  }

 private:
  enum class Frame { Footer, Version };
  enum Field { VERSION, CRC, MAJOR, MINOR, PATCH, INDEX_FORMAT_VERSION, UNKNOWN, NONE };

  static bool is_container(const JsonValue& v) {
    return v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object;
  }
  static Field footer_field(std::string_view key) {
    if (key == "version") return VERSION;
    if (key == "crc") return CRC;
    return UNKNOWN;
  }
  static Field version_field(std::string_view key) {
    if (key == "major") return MAJOR;
    if (key == "minor") return MINOR;
    if (key == "patch") return PATCH;
    if (key == "index_format_version") return INDEX_FORMAT_VERSION;
    return UNKNOWN;
  }

  bool read_u32(const JsonValue& v, Field field) {
    if (v.kind == JsonValue::Kind::Unsigned && v.unsigned_value <= UINT32_MAX) {
      values_[field] = static_cast<uint32_t>(v.unsigned_value);
      return true;
    }
    if (v.kind == JsonValue::Kind::Unsigned || v.kind == JsonValue::Kind::Negative) {
      return fail(fmt::format("invalid value: {}, expected u32", v.unexpected()));
    }
    return fail(json_reader::invalid_type(v, "u32"));
  }

  std::vector<Frame> frames_;  // at most two deep: the footer and its version
  uint64_t skip_depth_ = 0;    // nesting inside the value of an unknown key
  Field key_ = NONE;
  bool seen_[6] = {};
  uint32_t values_[6] = {};
};

}  // namespace

Footer Footer::with_crc(uint32_t crc) { return Footer{VERSION, crc}; }

std::string Footer::to_json() const {
  return fmt::format(R"({{"version":{},"crc":{}}})", version_to_json(version), crc);
}

std::vector<uint8_t> Footer::to_bytes() const {
  const std::string text = to_json();
  std::vector<uint8_t> out(text.begin(), text.end());
  push_u32_le(out, static_cast<uint32_t>(text.size()));
  push_u32_le(out, FOOTER_MAGIC);
  return out;
}

kx::IoResult<Footer> Footer::from_json(std::string_view text) {
  FooterReader reader;
  if (auto error = json_reader::parse(text, reader); error.has_value()) {
    return kx::Err(error->to_io_error());
  }
  return reader.footer();
}

kx::IoResult<std::pair<Footer, FileSlice>> Footer::extract(const FileSlice& file) {
  const uint64_t n = file.len();
  if (n < 4) {
    return kx::Err(
        eof(fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", n)));
  }
  if (n < 8) {
    return kx::Err(
        eof(fmt::format("File corrupted. The file is smaller than 8 bytes (len={}).", n)));
  }
  KX_TRY(kestrix_common::SharedBytes trailer, file.read_bytes_slice(n - 8, n));
  const uint32_t json_len = read_u32_le(trailer.data());
  const uint32_t magic = read_u32_le(trailer.data() + 4);
  if (magic != FOOTER_MAGIC) {
    return kx::Err(invalid(
        "Footer magic byte mismatch. File corrupted or index was created using old an kestrix "
        "version which is not supported anymore. Please use kestrix 0.15 or above to recreate "
        "the index."));
  }
  if (json_len > FOOTER_JSON_MAX_LEN) {
    return kx::Err(invalid(
        fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, "
                    "or the index was created with a different & old version of kestrix.",
                    json_len)));
  }
  const uint64_t footer_len = static_cast<uint64_t>(json_len) + 8;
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

kx::Result<void, Incompatibility> Footer::check_compatibility() const {
  if (is_readable_index_format(version.index_format_version)) return {};
  return kx::Err(Incompatibility(Incompatibility::IndexFormatMismatch{VERSION, version}));
}

FooterProxy::FooterProxy(std::unique_ptr<kestrix_common::TerminatingWrite> writer)
    : hasher_(static_cast<uint32_t>(::crc32(0L, Z_NULL, 0))), writer_(std::move(writer)) {
  KX_ASSERT(writer_ != nullptr);
}

kx::IoResult<size_t> FooterProxy::write(std::span<const uint8_t> buf) {
  KX_ASSERT_MSG(writer_ != nullptr, "write after termination");
  KX_TRY(size_t n, writer_->write(buf));
  // Only what the wrapped writer took is hashed; the rest comes again.
  hasher_ = static_cast<uint32_t>(::crc32_z(*hasher_, buf.data(), n));
  return n;
}

kx::IoResult<void> FooterProxy::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto r = write(buf);
    if (r.is_err()) {
      if (r.error().kind() == kx::IoErrorKind::Interrupted) continue;
      return kx::Err(std::move(r).error());
    }
    if (r.value() == 0) {
      return kx::Err(kx::IoError(kx::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    buf = buf.subspan(r.value());
  }
  return {};
}

kx::IoResult<void> FooterProxy::flush() {
  KX_ASSERT_MSG(writer_ != nullptr, "flush after termination");
  return writer_->flush();
}

kx::IoResult<void> FooterProxy::terminate_ref() {
  KX_ASSERT_MSG(writer_ != nullptr && hasher_.has_value(), "terminated twice");
  const uint32_t crc = *hasher_;
  hasher_.reset();
  std::unique_ptr<kestrix_common::TerminatingWrite> writer = std::move(writer_);
  const std::vector<uint8_t> footer = Footer::with_crc(crc).to_bytes();
  KX_TRY(writer->write_all(std::span<const uint8_t>(footer)));
  return writer->terminate_ref();
}

}  // namespace kestrix::directory
