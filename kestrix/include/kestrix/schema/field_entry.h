// FieldEntry: one field's name and type with options, and the per-entry
// questions that writers and readers ask (indexed, stored, fast, normed).
// The typed constructors check the field-name rule; the plain constructor
// does not (the JSON reader uses it: stored names are taken as they are).
#pragma once

#include <string>
#include <string_view>

#include "kestrix/error.h"
#include "kestrix/schema/field_type.h"
#include "kx/result.h"

namespace kestrix::schema {

// A name is valid when it is not empty and does not start with '-'.
bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  // No check of the name.
  FieldEntry(std::string name, FieldType field_type)
      : name_(std::move(name)), field_type_(std::move(field_type)) {}

  // An entry of the given type; a name that breaks the field-name rule is
  // refused with SchemaError.
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> create(std::string name,
                                                                   FieldType field_type);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_text(std::string name,
                                                                     TextOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_u64(std::string name,
                                                                    NumericOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_i64(std::string name,
                                                                    NumericOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_f64(std::string name,
                                                                    NumericOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_bool(std::string name,
                                                                     NumericOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_date(std::string name,
                                                                     DateOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_facet(std::string name,
                                                                      FacetOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_bytes(std::string name,
                                                                      BytesOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_json(std::string name,
                                                                     JsonObjectOptions options);
  [[nodiscard]] static kx::Result<FieldEntry, KestrixError> new_ip_addr(std::string name,
                                                                        IpAddrOptions options);

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return field_type_; }

  bool is_indexed() const { return field_type_.is_indexed(); }
  bool is_stored() const { return field_type_.is_stored(); }
  bool is_fast() const { return field_type_.is_fast(); }
  bool has_fieldnorms() const { return field_type_.has_fieldnorms(); }

  // FieldEntry { name: "title", field_type: Str(..) }
  std::string debug() const;

  bool operator==(const FieldEntry&) const = default;

 private:
  std::string name_;
  FieldType field_type_;
};

}  // namespace kestrix::schema
