// The reader of records from a held JSON value, shared by every record the
// service reads (the request envelope, method parameters, schema and query
// definitions). A record is an object read by member name, unknown members
// ignored, or an array read by position in declaration order, between the
// fewest elements that hold every required member and one per member.
// A member given as null is present: it never stands for a default.
// No recursion: members are taken out of the value, never walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk_indexer/error/error.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

// One member of a record, in declaration order.
struct MemberSpec {
  std::string_view name;
  bool required = false;
};

// The members found, by declaration number; valid while the value read is.
class Record {
 public:
  // Reads `value` as the record named `what` (the start of every message,
  // e.g. "schema.fields[2]"). Refuses another JSON type, an array of too
  // few or too many elements and a missing required member.
  [[nodiscard]] static JsonResult<Record> read(Json& value, std::string_view what,
                                               std::span<const MemberSpec> members);

  bool has(size_t member) const { return values_[member] != nullptr; }
  // The member's value, or null when it is absent.
  Json* get(size_t member) const { return values_[member]; }
  // Takes the member's value out; absent reads as null.
  Json take(size_t member);

  // Typed members: an absent member gives the fallback, a present member of
  // another JSON type is refused. A required member is always present.
  [[nodiscard]] JsonResult<std::string> string(size_t member, std::string fallback = {}) const;
  [[nodiscard]] JsonResult<bool> boolean(size_t member, bool fallback = false) const;
  [[nodiscard]] JsonResult<uint64_t> u64(size_t member, uint64_t fallback = 0) const;
  [[nodiscard]] JsonResult<int64_t> i64(size_t member, int64_t fallback = 0) const;
  [[nodiscard]] JsonResult<double> f64(size_t member, double fallback = 0) const;

  // "what.member": the name of a member in messages, and the name to read a
  // nested record under.
  std::string path(size_t member) const;
  // "<what.member>: expected <expected>, found <kind of the value>".
  JsonError wrong_type(size_t member, std::string_view expected) const;

 private:
  Record(std::string what, std::span<const MemberSpec> members, std::vector<Json*> values)
      : what_(std::move(what)), members_(members), values_(std::move(values)) {}

  std::string what_;
  std::span<const MemberSpec> members_;
  std::vector<Json*> values_;
};

// "<what>: expected <expected>, found <kind of value>".
JsonError wrong_type_error(std::string_view what, std::string_view expected, const Json& value);

}  // namespace velk_indexer
