/*
 * Collects field entries in a SchemaBuilder and freezes them into a Schema that finds fields by
 * name, id or dotted path. A Field is the position of its entry, so ids follow the order of
 * adding, and the entry list and the name map must stay in step. build() moves both into one
 * InnerSchema, which schemas hold through a shared pointer to const. find_field() uses the helpers
 * for escaped dots to divide a path into a field name and the rest.
 */
#include "kestrix/schema/schema.h"

#include "kx/assert.h"

namespace kestrix::schema {
namespace {

// Byte offsets of the dots that are not escaped by a backslash.
std::vector<size_t> splitting_dots(std::string_view path) {
  // Offsets come out in ascending order, which find_field relies on. A backslash shields the next
  // character, even another backslash. For a\.b.c only the dot at offset 4 is kept.
  std::vector<size_t> dots;
  bool escaped = false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (path[i] == '\\') {
      escaped = true;
    } else if (path[i] == '.') {
      dots.push_back(i);
    }
  }
  return dots;
}

// The text with its escaping backslashes removed (a final lone backslash is
// dropped).
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool escaped = false;
  for (char c : text) {
    // A backslash that is itself escaped fails this test and is copied, so two in a row yield one,
    // and a\.b becomes a.b.
    if (!escaped && c == '\\') {
      escaped = true;
      continue;
    }
    escaped = false;
    out += c;
  }
  return out;
}

std::shared_ptr<const InnerSchema> empty_inner() {
  // Built once and shared by default schemas, so inner_ is set even without a builder.
  static const auto empty = std::make_shared<const InnerSchema>();
  return empty;
}

}  // namespace

Schema::Schema() : inner_(empty_inner()) {}

kx::Result<Field, KestrixError> Schema::get_field(std::string_view name) const {
  auto it = inner_->name_to_field.find(name);
  if (it == inner_->name_to_field.end()) {
    return kx::Err(KestrixError::FieldNotFound{std::string(name)});
  }
  return it->second;
}

const FieldEntry& Schema::get_field_entry(Field field) const& {
  // The id is used directly as an index below, so it must be in range.
  KX_ASSERT_MSG(field.field_id() < inner_->field_entries.size(),
                "the field does not belong to this schema");
  return inner_->field_entries[field.field_id()];
}

const std::string& Schema::get_field_name(Field field) const& {
  return get_field_entry(field).name();
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view path) const {
  const FieldNameMap& names = inner_->name_to_field;
  // The whole path comes first, so a field named a.b wins over field a with the rest b.
  if (auto it = names.find(path); it != names.end()) {
    return std::pair<Field, std::string_view>(it->second, std::string_view());
  }
  std::vector<size_t> dots = splitting_dots(path);
  while (!dots.empty()) {
    // Dots are taken from the back, so the longest prefix wins: a.b.c tries a.b and then a.
    const size_t dot = dots.back();
    dots.pop_back();
    const std::string_view prefix = path.substr(0, dot);
    // A view into the caller's path with its escapes left in; it must not outlive that text.
    const std::string_view rest = path.substr(dot + 1);
    if (auto it = names.find(prefix); it != names.end()) {
      return std::pair<Field, std::string_view>(it->second, rest);
    }
    // For a\.b.c the raw prefix a\.b is tried first, then the name a.b, with c as the rest.
    if (auto it = names.find(unescape(prefix)); it != names.end()) {
      return std::pair<Field, std::string_view>(it->second, rest);
    }
  }
  return std::nullopt;
}

bool Schema::operator==(const Schema& other) const {
  // Schemas sharing one InnerSchema are equal without comparing entries. Otherwise the order of
  // the fields counts too.
  return inner_ == other.inner_ || inner_->field_entries == other.inner_->field_entries;
}

std::string Schema::debug() const {
  std::string out = "Schema { fields: [";
  for (size_t i = 0; i < inner_->field_entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += inner_->field_entries[i].debug();
  }
  out += "] }";
  return out;
}

kx::Result<Field, KestrixError> SchemaBuilder::add_field(FieldEntry entry) {
  // The next free position becomes the id: the third field gets 2.
  const Field field(static_cast<uint32_t>(field_entries_.size()));
  // The name is registered before the entry is moved away below. A duplicate leaves both the map
  // and the list untouched, so no id is used up.
  auto [it, inserted] = name_to_field_.try_emplace(entry.name(), field);
  if (!inserted) {
    return kx::Err(KestrixError::SchemaError{"Field already exists in schema " + entry.name()});
  }
  field_entries_.push_back(std::move(entry));
  return field;
}

kx::Result<Field, KestrixError> SchemaBuilder::add_checked_field(std::string_view name,
                                                                 FieldType field_type) {
  // Checks the name through FieldEntry::create; add_field alone looks only for duplicates.
  KX_TRY(FieldEntry entry, FieldEntry::create(std::string(name), std::move(field_type)));
  return add_field(std::move(entry));
}

kx::Result<Field, KestrixError> SchemaBuilder::add_text_field(std::string_view name,
                                                              TextOptions options) {
  return add_checked_field(name, FieldType::str(std::move(options)));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_u64_field(std::string_view name,
                                                             NumericOptions options) {
  return add_checked_field(name, FieldType::u64(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_i64_field(std::string_view name,
                                                             NumericOptions options) {
  return add_checked_field(name, FieldType::i64(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_f64_field(std::string_view name,
                                                             NumericOptions options) {
  return add_checked_field(name, FieldType::f64(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_bool_field(std::string_view name,
                                                              NumericOptions options) {
  return add_checked_field(name, FieldType::boolean(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_date_field(std::string_view name,
                                                              DateOptions options) {
  return add_checked_field(name, FieldType::date(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_facet_field(std::string_view name,
                                                               FacetOptions options) {
  return add_checked_field(name, FieldType::facet(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_bytes_field(std::string_view name,
                                                               BytesOptions options) {
  return add_checked_field(name, FieldType::bytes(options));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_json_field(std::string_view name,
                                                              JsonObjectOptions options) {
  return add_checked_field(name, FieldType::json_object(std::move(options)));
}
kx::Result<Field, KestrixError> SchemaBuilder::add_ip_addr_field(std::string_view name,
                                                                 IpAddrOptions options) {
  return add_checked_field(name, FieldType::ip_addr(options));
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<InnerSchema>();
  inner->field_entries = std::move(field_entries_);
  inner->name_to_field = std::move(name_to_field_);
  // A moved-from container has an unspecified state; clearing leaves the builder empty, with ids
  // starting at 0 again.
  field_entries_.clear();
  name_to_field_.clear();
  return Schema(std::move(inner));
}

}  // namespace kestrix::schema
