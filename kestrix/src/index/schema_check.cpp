// Checks a segment's files against the schema, file by file, from what each
// records per field:
// - the term and positions files have a section per field number, only for
//   indexed fields; positions hold bytes for every term of a field that
//   records positions and none for any other field;
// - every term of a number, boolean or date field is 8 bytes, of an address
//   16, and a JSON term ends its path with a 0x00 and a type code (the first
//   term of each dictionary is looked at);
// - the field norms file has a section for exactly the fields with norms,
//   whatever their documents held;
// - fast columns are named by their field (a JSON field's paths after its
//   name and 0x01), and only fast fields have columns;
// - the stored documents of the first store block name only stored fields.
// What the files cannot tell apart (two fields of one kind and the same
// options, swapped) is not checked.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "index/schema_check_impl.h"
#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/schema/term.h"
#include "kestrix/store/reader.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kestrix_common/json_path_writer.h"
#include "kx/debug.h"

namespace kestrix::index {
namespace {

using directory::CompositeFile;
using kestrix_common::FileSlice;
using schema::FieldEntry;
using schema::FieldType;
using schema::Schema;

std::string counted(size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

class Check {
 public:
  explicit Check(const Segment& segment) : segment_(segment), schema_(segment.schema()) {}

  KestrixResult<void> run() const {
    KX_TRY(check_inverted_index());
    KX_TRY(check_fieldnorms());
    KX_TRY(check_fast_fields());
    return check_store();
  }

 private:
  KestrixError mismatch(const std::string& what) const {
    return KestrixError(DataCorruption(
        std::filesystem::path(directory::META_FILEPATH),
        "The schema does not match segment " + segment_.id().hyphenated() + ": " + what));
  }

  std::string field_name(uint32_t field) const {
    return "field " + kx::quote(schema_.get_field_name(schema::Field(field))) +
           fmt::format(" (id {})", field);
  }

  // The entry of a field number the segment holds; a number beyond the
  // schema is the mismatch.
  KestrixResult<const FieldEntry*> entry(uint32_t field, std::string_view where) const {
    if (field >= schema_.num_fields()) {
      return kx::Err(mismatch(fmt::format("its {} hold field id {}, and the schema has {}", where,
                                          field, counted(schema_.num_fields(), "field"))));
    }
    return &schema_.get_field_entry(schema::Field(field));
  }

  // A file that does not open or parse is none.
  std::optional<FileSlice> open(SegmentComponent component) const {
    auto file = segment_.open_read(component);
    if (file.is_err()) return std::nullopt;
    return std::move(file).value();
  }

  std::optional<CompositeFile> open_composite(SegmentComponent component) const {
    std::optional<FileSlice> file = open(component);
    if (!file.has_value()) return std::nullopt;
    auto composite = CompositeFile::open(*file);
    if (composite.is_err()) return std::nullopt;
    return std::move(composite).value();
  }

  // The field numbers of a composite file's sections (the engine writes
  // ordinal 0 only; others are never read).
  static std::set<uint32_t> fields_of(const CompositeFile& file) {
    std::set<uint32_t> fields;
    for (const auto& [addr, range] : file.sections()) {
      if (addr.ordinal == 0) fields.insert(addr.field);
    }
    return fields;
  }

  KestrixResult<void> check_inverted_index() const {
    // The writers start a field's term, postings and positions sections
    // together, so the postings file would add nothing.
    const std::optional<CompositeFile> terms = open_composite(SegmentComponent::Terms);
    const std::optional<CompositeFile> positions = open_composite(SegmentComponent::Positions);
    for (const auto& [file, where] :
         {std::pair{&terms, "term dictionaries"}, std::pair{&positions, "positions"}}) {
      if (!file->has_value()) continue;
      for (uint32_t field : fields_of(**file)) {
        KX_TRY(const FieldEntry* field_entry, entry(field, where));
        if (!field_entry->field_type().index_record_option().has_value()) {
          return kx::Err(mismatch("its " + std::string(where) + " hold " + field_name(field) +
                                  ", which the schema does not index"));
        }
      }
    }
    if (!terms.has_value() || !positions.has_value()) return {};
    for (uint32_t field : fields_of(*terms)) {
      std::optional<FileSlice> positions_section = positions->open_read(field);
      if (!positions_section.has_value()) continue;
      auto dictionary = termdict::TermDictionary::open(*terms->open_read(field));
      if (dictionary.is_err()) continue;
      KX_TRY(check_terms(field, dictionary.value(), positions_section->len()));
    }
    return {};
  }

  KestrixResult<void> check_terms(uint32_t field, const termdict::TermDictionary& dictionary,
                                  uint64_t positions_len) const {
    const FieldType& type = schema_.get_field_entry(schema::Field(field)).field_type();
    const bool records_positions = schema::has_positions(*type.index_record_option());
    if (positions_len > 0 && !records_positions) {
      return kx::Err(mismatch("it holds positions of " + field_name(field) +
                              ", which the schema does not record"));
    }
    if (dictionary.num_terms() == 0) return {};
    if (positions_len == 0 && records_positions) {
      return kx::Err(mismatch("it holds terms of " + field_name(field) +
                              " without positions, which the schema records"));
    }
    auto stream = dictionary.stream();
    if (stream.is_err() || !stream.value().advance()) return {};
    const std::span<const uint8_t> key = stream.value().key();
    if (!is_term_of(type, key)) {
      return kx::Err(mismatch(fmt::format("it holds a term of {} in {}, which is no {} term",
                                          counted(key.size(), "byte"), field_name(field),
                                          type.json_type_name())));
    }
    return {};
  }

  // Whether a dictionary key can be the value bytes of a term of the type:
  // numbers, booleans and dates are 8 bytes, addresses 16, JSON values a
  // path, 0x00 and a type code; text, bytes and facets may be anything.
  static bool is_term_of(const FieldType& type, std::span<const uint8_t> key) {
    switch (type.kind()) {
      case FieldType::Kind::U64:
      case FieldType::Kind::I64:
      case FieldType::Kind::F64:
      case FieldType::Kind::Bool:
      case FieldType::Kind::Date: return key.size() == 8;
      case FieldType::Kind::IpAddr: return key.size() == std::tuple_size_v<schema::Ipv6Bytes>;
      case FieldType::Kind::JsonObject:
        for (size_t i = 0; i + 1 < key.size(); ++i) {
          if (key[i] == schema::JSON_END_OF_PATH &&
              schema::type_from_code(key[i + 1]).has_value()) {
            return true;
          }
        }
        return false;
      case FieldType::Kind::Str:
      case FieldType::Kind::Facet:
      case FieldType::Kind::Bytes: return true;
    }
    return true;
  }

  KestrixResult<void> check_fieldnorms() const {
    const std::optional<CompositeFile> norms = open_composite(SegmentComponent::FieldNorms);
    if (!norms.has_value()) return {};
    const std::set<uint32_t> fields = fields_of(*norms);
    for (uint32_t field : fields) {
      KX_TRY(const FieldEntry* field_entry, entry(field, "field norms"));
      if (!field_entry->has_fieldnorms()) {
        return kx::Err(mismatch("it holds field norms of " + field_name(field) +
                                ", which the schema gives none"));
      }
    }
    for (const auto& [field, field_entry] : schema_.fields()) {
      if (field_entry.has_fieldnorms() && !fields.contains(field.field_id())) {
        return kx::Err(mismatch("it holds no field norms of " + field_name(field.field_id()) +
                                ", which the schema gives field norms"));
      }
    }
    return {};
  }

  // Whether the column belongs to a fast field of the schema: the field of
  // that name, or a JSON field whose name ends at one of its 0x01.
  bool is_fast_column(std::string_view column) const {
    const auto is_fast_field = [&](std::string_view name, bool json_only) {
      auto field = schema_.get_field(name);
      if (field.is_err()) return false;
      const FieldEntry& field_entry = schema_.get_field_entry(field.value());
      return field_entry.is_fast() &&
             (!json_only || field_entry.field_type().kind() == FieldType::Kind::JsonObject);
    };
    if (is_fast_field(column, false)) return true;
    for (size_t at = column.find(kestrix_common::JSON_PATH_SEGMENT_SEP);
         at != std::string_view::npos;
         at = column.find(kestrix_common::JSON_PATH_SEGMENT_SEP, at + 1)) {
      if (is_fast_field(column.substr(0, at), true)) return true;
    }
    return false;
  }

  KestrixResult<void> check_fast_fields() const {
    std::optional<FileSlice> file = open(SegmentComponent::FastFields);
    if (!file.has_value()) return {};
    auto columnar = kestrix_columnar::columnar::ColumnarReader::open(*file);
    if (columnar.is_err()) return {};
    auto columns = columnar.value()->list_columns_raw();
    if (columns.is_err()) return {};
    for (const auto& [name, handle] : columns.value()) {
      if (!is_fast_column(name)) {
        return kx::Err(mismatch("it holds the fast column " + kx::quote(name) +
                                ", which belongs to no fast field of the schema"));
      }
    }
    return {};
  }

  KestrixResult<void> check_store() const {
    std::optional<FileSlice> file = open(SegmentComponent::Store);
    if (!file.has_value()) return {};
    auto reader = store::StoreReader::open(*file, 1);
    if (reader.is_err()) return {};
    store::CheckpointStream checkpoints = reader.value().skip_index().checkpoints();
    if (!checkpoints.advance()) return {};
    const store::Checkpoint first_block = checkpoints.checkpoint();
    for (DocId doc = first_block.doc_start; doc < first_block.doc_end; ++doc) {
      auto bytes = reader.value().document_bytes(doc);
      if (bytes.is_err()) return {};
      KX_TRY(check_stored_document(bytes.value().as_span(), reader.value().version()));
    }
    return {};
  }

  KestrixResult<void> check_stored_document(std::span<const uint8_t> bytes,
                                            uint32_t store_version) const {
    schema::document::StoredEntryReader entries(bytes, store_version);
    while (true) {
      auto next = entries.next();
      if (next.is_err() || !next.value().has_value()) return {};
      const uint32_t field = next.value()->field.field_id();
      KX_TRY(const FieldEntry* field_entry, entry(field, "stored documents"));
      if (!field_entry->is_stored()) {
        return kx::Err(
            mismatch("it stores " + field_name(field) + ", which the schema does not store"));
      }
      if (std::move(next.value()->value).skip().is_err()) return {};
    }
  }

  const Segment& segment_;
  const Schema& schema_;
};

}  // namespace

KestrixResult<void> check_segment_against_schema(const Segment& segment) {
  return Check(segment).run();
}

}  // namespace kestrix::index
