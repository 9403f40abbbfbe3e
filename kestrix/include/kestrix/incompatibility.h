// The engine version record and the description of an index written in a
// format this engine does not read. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace kestrix {

// The engine's release number and the version of its index file formats.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  bool operator==(const Version&) const = default;
};

class Incompatibility {
 public:
  struct IndexFormatMismatch {
    Version library_version;
    Version index_version;
  };
  struct CompressionFormatMismatch {
    std::string library_compression;
    std::string index_compression;
  };
  using Kind = std::variant<IndexFormatMismatch, CompressionFormatMismatch>;

  Incompatibility(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, Incompatibility> &&
                                              !std::is_same_v<std::decay_t<V>, Kind>>>
  Incompatibility(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  const Kind& kind() const { return kind_; }
  // The hand-made texts that tell the user what to do.
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  Kind kind_;
};

}  // namespace kestrix
