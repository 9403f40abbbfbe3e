// The schema: the fixed list of an index's fields, numbered from 0 in the
// order of addition, with a map from name to number. Built once through
// SchemaBuilder; a Schema is a shared handle to immutable content, so copies
// are cheap and any number of threads read it without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/field_entry.h"
#include "kx/result.h"

namespace kestrix::schema {

// Hash lookup of std::string keys by std::string_view.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using FieldNameMap = std::unordered_map<std::string, Field, FieldNameHash, std::equal_to<>>;

struct InnerSchema {
  std::vector<FieldEntry> field_entries;  // indexed by field number
  FieldNameMap name_to_field;
};

class Schema {
 public:
  // A schema without fields.
  Schema();

  // The field with exactly this name (byte-wise comparison), or
  // FieldNotFound carrying the name.
  [[nodiscard]] kx::Result<Field, KestrixError> get_field(std::string_view name) const;
  // The entry of a field of this schema; any other number stops the process.
  // This accessor and the three below give views into the schema's shared
  // content, valid while the schema lives: not on a temporary.
  const FieldEntry& get_field_entry(Field field) const&;
  const FieldEntry& get_field_entry(Field field) const&& = delete;
  const std::string& get_field_name(Field field) const&;
  const std::string& get_field_name(Field field) const&& = delete;
  size_t num_fields() const { return inner_->field_entries.size(); }

  // The entries in number order; the entry at index i is the one of Field(i).
  const std::vector<FieldEntry>& field_entries() const& { return inner_->field_entries; }
  const std::vector<FieldEntry>& field_entries() const&& = delete;
  // The entries with their numbers, in number order, as (Field, entry) pairs:
  //   for (const auto& [field, entry] : schema.fields()) ...
  class FieldsView;
  FieldsView fields() const&;
  FieldsView fields() const&& = delete;

  // Looks a path up as a field name followed by a path inside it: the whole
  // text as a field name gives (field, ""); otherwise, for each dot not
  // escaped by a backslash, from the last to the first, the text before the
  // dot is looked up as it stands and then with its escapes removed; the
  // first hit gives (field, the text after that dot).
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view path) const;

  // Equal content (entries in the same order).
  bool operator==(const Schema& other) const;

  std::string debug() const;

 private:
  friend class SchemaBuilder;
  explicit Schema(std::shared_ptr<const InnerSchema> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const InnerSchema> inner_;
};

// A range over a schema's (Field, entry) pairs; valid while the schema is.
class Schema::FieldsView {
 public:
  class Iterator {
   public:
    using value_type = std::pair<Field, const FieldEntry&>;
    using difference_type = std::ptrdiff_t;

    Iterator(const std::vector<FieldEntry>* entries, uint32_t i) : entries_(entries), i_(i) {}
    value_type operator*() const { return value_type(Field(i_), (*entries_)[i_]); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const std::vector<FieldEntry>* entries_;
    uint32_t i_;
  };

  explicit FieldsView(const std::vector<FieldEntry>* entries) : entries_(entries) {}
  Iterator begin() const { return Iterator(entries_, 0); }
  Iterator end() const { return Iterator(entries_, static_cast<uint32_t>(entries_->size())); }

 private:
  const std::vector<FieldEntry>* entries_;
};

inline Schema::FieldsView Schema::fields() const& { return FieldsView(&inner_->field_entries); }

// The mutable form while a schema is built; one owner at a time.
class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Gives the entry the next number and adds it. A name already present is
  // refused with SchemaError "Field already exists in schema <name>" and
  // leaves the builder unchanged. The name is not checked otherwise.
  [[nodiscard]] kx::Result<Field, KestrixError> add_field(FieldEntry entry);

  // Typed adders: the field-name rule (is_valid_field_name) is checked
  // first, then the entry is added through add_field.
  [[nodiscard]] kx::Result<Field, KestrixError> add_text_field(std::string_view name,
                                                               TextOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_u64_field(std::string_view name,
                                                              NumericOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_i64_field(std::string_view name,
                                                              NumericOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_f64_field(std::string_view name,
                                                              NumericOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_bool_field(std::string_view name,
                                                               NumericOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_date_field(std::string_view name,
                                                               DateOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_facet_field(std::string_view name,
                                                                FacetOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_bytes_field(std::string_view name,
                                                                BytesOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_json_field(std::string_view name,
                                                               JsonObjectOptions options);
  [[nodiscard]] kx::Result<Field, KestrixError> add_ip_addr_field(std::string_view name,
                                                                  IpAddrOptions options);

  size_t num_fields() const { return field_entries_.size(); }

  // Consumes the builder.
  Schema build() &&;

 private:
  // The field-name rule, then add_field.
  [[nodiscard]] kx::Result<Field, KestrixError> add_checked_field(std::string_view name,
                                                                  FieldType field_type);

  std::vector<FieldEntry> field_entries_;
  FieldNameMap name_to_field_;
};

}  // namespace kestrix::schema
