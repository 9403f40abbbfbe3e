/*
 * Builds schema field entries, each pairing a name with a FieldType. The new_* factories wrap
 * their options in the matching FieldType and hand it to create(), which checks the name and
 * returns either the entry or a SchemaError. The name rule stands apart as a free function, so it
 * can be applied without building an entry.
 */
#include "kestrix/schema/field_entry.h"

#include "kx/debug.h"

namespace kestrix::schema {

// The emptiness test must come first, because front() on an empty view is undefined. Only the
// first character matters: "a-b" passes, "-a" does not.
bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

kx::Result<FieldEntry, KestrixError> FieldEntry::create(std::string name, FieldType field_type) {
  // Tested before the moves below, as the error message still needs the name.
  if (!is_valid_field_name(name)) {
    return kx::Err(KestrixError::SchemaError{
        "Invalid field name " + kx::quote(name) +
        ": a field name must not be empty and must not start with \"-\""});
  }
  return FieldEntry(std::move(name), std::move(field_type));
}

// Text and JSON options are moved into the FieldType; the other factories pass theirs without a
// move.
kx::Result<FieldEntry, KestrixError> FieldEntry::new_text(std::string name, TextOptions options) {
  return create(std::move(name), FieldType::str(std::move(options)));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_u64(std::string name, NumericOptions options) {
  return create(std::move(name), FieldType::u64(options));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_i64(std::string name, NumericOptions options) {
  return create(std::move(name), FieldType::i64(options));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_f64(std::string name, NumericOptions options) {
  return create(std::move(name), FieldType::f64(options));
}
// Booleans share NumericOptions with the three number types; only the FieldType kind tells them
// apart.
kx::Result<FieldEntry, KestrixError> FieldEntry::new_bool(std::string name,
                                                          NumericOptions options) {
  return create(std::move(name), FieldType::boolean(options));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_date(std::string name, DateOptions options) {
  return create(std::move(name), FieldType::date(options));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_facet(std::string name, FacetOptions options) {
  return create(std::move(name), FieldType::facet(options));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_bytes(std::string name, BytesOptions options) {
  return create(std::move(name), FieldType::bytes(options));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_json(std::string name,
                                                          JsonObjectOptions options) {
  return create(std::move(name), FieldType::json_object(std::move(options)));
}
kx::Result<FieldEntry, KestrixError> FieldEntry::new_ip_addr(std::string name,
                                                             IpAddrOptions options) {
  return create(std::move(name), FieldType::ip_addr(options));
}

std::string FieldEntry::debug() const {
  return kx::DebugStruct("FieldEntry")
      .field("name", name_)
      .field("field_type", field_type_)
      .finish();
}

}  // namespace kestrix::schema
