// Field: a field's number, its position in the schema counted from 0 in the
// order in which fields were added. Plain value; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kestrix::schema {

class Field {
 public:
  constexpr explicit Field(uint32_t field_id) : field_id_(field_id) {}

  constexpr uint32_t field_id() const { return field_id_; }

  // "Field(3)".
  std::string debug() const { return "Field(" + std::to_string(field_id_) + ")"; }

  constexpr auto operator<=>(const Field&) const = default;

 private:
  uint32_t field_id_;
};

}  // namespace kestrix::schema
