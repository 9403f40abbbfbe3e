// Strict reading of JSON records from untrusted text: the whole text must be
// one value followed only by white space, nesting is bounded, and a member
// written twice in an object is noted, so that records can refuse it while
// free-form values keep the last one. Records take their members by name from
// an object (unknown names ignored) or by position from an array holding all
// of them. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx/result.h"

namespace openrpc {

// Deeper documents are refused as unreadable.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

class JsonView;

class JsonDocument {
 public:
  // The reader's message on failure.
  static kx::Result<JsonDocument, std::string> parse(std::string_view text);

  JsonView root() const;

 private:
  struct Data {
    nlohmann::json value;
    // Objects (by path) that had members written twice: each repeat's name,
    // in document order.
    std::map<std::string, std::vector<std::string>> duplicates;
  };
  explicit JsonDocument(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  friend class JsonView;

  std::shared_ptr<const Data> data_;
};

// A value inside a JsonDocument; keeps the document alive.
class JsonView {
 public:
  const nlohmann::json& value() const { return *value_; }
  // The names written again in this object, one per repeat, in document
  // order; empty when none is. Valid while the view's document lives.
  std::span<const std::string> duplicates() const;
  // Member or element; the caller checks that it exists.
  JsonView member(const std::string& key) const;
  JsonView element(std::size_t index) const;

 private:
  friend class JsonDocument;
  JsonView(std::shared_ptr<const JsonDocument::Data> doc, const nlohmann::json* value,
           std::string path)
      : doc_(std::move(doc)), value_(value), path_(std::move(path)) {}

  std::shared_ptr<const JsonDocument::Data> doc_;
  const nlohmann::json* value_;
  std::string path_;
};

// The members of a record, in declaration order; nullopt where a member is
// absent (JSON null counts as present here: optional members check it).
// Refuses other JSON types, a member written twice, and an array that does
// not hold exactly one element per member.
kx::Result<std::vector<std::optional<JsonView>>, std::string> read_record(
    const JsonView& value, std::span<const std::string_view> fields, std::string_view record);

// Typed members; `field` names the member in the message.
kx::Result<std::uint64_t, std::string> read_u64(const nlohmann::json& value,
                                                std::string_view field);
kx::Result<std::int64_t, std::string> read_i64(const nlohmann::json& value, std::string_view field);
kx::Result<std::string, std::string> read_string(const nlohmann::json& value,
                                                 std::string_view field);
// "missing field `name`".
std::string missing_field(std::string_view field);

}  // namespace openrpc
