/*
 * Lays a JSON object or array out as one pointer per declared member, then hands the members out
 * by index. Record::read checks the shape alone, and the typed getters check each member's kind
 * when it is asked for. The pointers lead into the caller's Json, so that value must outlive the
 * Record and keep its layout while the Record is used. An absent member is a null pointer, which
 * is how the getters tell it from a member that is present and holds JSON null.
 */
#include "velk_indexer/rpc/record.h"

#include <fmt/format.h>

namespace velk_indexer {

JsonError wrong_type_error(std::string_view what, std::string_view expected, const Json& value) {
  return JsonError(fmt::format("{}: expected {}, found {}", what, expected, json_kind(value)));
}

JsonResult<Record> Record::read(Json& value, std::string_view what,
                                std::span<const MemberSpec> members) {
  std::vector<Json*> values(members.size(), nullptr);
  if (value.is_object()) {
    for (size_t i = 0; i < members.size(); ++i) {
      auto it = value.find(members[i].name);
      if (it != value.end()) values[i] = &*it;
    }
  } else if (value.is_array()) {
    // An array can only leave members off its end, so the last required member sets the least
    // length. Required flags true, true, false, true give 4, although the third member is
    // optional.
    size_t fewest = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].required) fewest = i + 1;
    }
    const size_t most = members.size();
    const size_t found = value.size();
    if (found < fewest || found > most) {
      const std::string wanted = fewest == most
                                     ? fmt::format("{} element{}", most, most == 1 ? "" : "s")
                                     : fmt::format("{} to {} elements", fewest, most);
      return kx::Err(JsonError(fmt::format("{}: expected an array of {}, found {} element{}", what,
                                           wanted, found, found == 1 ? "" : "s")));
    }
    // Positions past the end of a short array keep their null pointer and read as absent.
    for (size_t i = 0; i < found; ++i) values[i] = &value[i];
  } else {
    return kx::Err(wrong_type_error(what, "an object or an array", value));
  }
  // Only objects can fail here: an array that passed the length check already reaches its last
  // required member.
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && values[i] == nullptr) {
      return kx::Err(JsonError(fmt::format("{}: missing member \"{}\"", what, members[i].name)));
    }
  }
  return Record(std::string(what), members, std::move(values));
}

// The pointer stays set after the move, so a later read of this member finds the emptied value,
// not an absent one.
Json Record::take(size_t member) {
  Json* value = values_[member];
  return value == nullptr ? Json() : std::move(*value);
}

std::string Record::path(size_t member) const {
  return fmt::format("{}.{}", what_, members_[member].name);
}

// The member must be present, since its pointer is followed to name the kind that was found.
JsonError Record::wrong_type(size_t member, std::string_view expected) const {
  return wrong_type_error(path(member), expected, *values_[member]);
}

JsonResult<std::string> Record::string(size_t member, std::string fallback) const {
  const Json* value = values_[member];
  if (value == nullptr) return fallback;
  if (!value->is_string()) return kx::Err(wrong_type(member, "a string"));
  return value->get_ref<const std::string&>();
}

JsonResult<bool> Record::boolean(size_t member, bool fallback) const {
  const Json* value = values_[member];
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) return kx::Err(wrong_type(member, "a boolean"));
  return value->get<bool>();
}

JsonResult<uint64_t> Record::u64(size_t member, uint64_t fallback) const {
  const Json* value = values_[member];
  if (value == nullptr) return fallback;
  // A value built in code holds a small integer as signed; it is the same number.
  const bool non_negative =
      value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0);
  if (!non_negative) return kx::Err(wrong_type(member, "a non-negative integer"));
  return value->get<uint64_t>();
}

JsonResult<int64_t> Record::i64(size_t member, int64_t fallback) const {
  const Json* value = values_[member];
  if (value == nullptr) return fallback;
  // The library counts unsigned values as integers too, so signed ones are picked out first and
  // need no range check.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned() && value->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(value->get<uint64_t>());
  }
  return kx::Err(wrong_type(member, "a signed 64-bit integer"));
}

JsonResult<double> Record::f64(size_t member, double fallback) const {
  const Json* value = values_[member];
  if (value == nullptr) return fallback;
  if (!value->is_number()) return kx::Err(wrong_type(member, "a number"));
  return value->get<double>();
}

}  // namespace velk_indexer
