// Readers of a segment's ".fieldnorm" file (docs/formats/fieldnorm.md):
// FieldNormReaders opens the composite file, FieldNormReader answers the
// fieldnorm id and length of each document of one field, from the field's
// section or in a constant form. Immutable; shared between threads, the
// bytes held by reference counting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/schema/field.h"
#include "kestrix_common/file_slice.h"

namespace kestrix::fieldnorm {

class FieldNormReader {
 public:
  // The ids of a field's section: document d has id bytes[d].
  explicit FieldNormReader(kestrix_common::SharedBytes bytes)
      : bytes_(std::move(bytes)), num_docs_(static_cast<uint32_t>(bytes_.len())) {}
  // The same id for every one of num_docs documents.
  static FieldNormReader constant(uint32_t num_docs, uint8_t fieldnorm_id) {
    return FieldNormReader(num_docs, fieldnorm_id);
  }

  // Sections hold one id per document of their segment. A document past
  // the section (a damaged file, or a doc id read from damaged postings)
  // reads as id 0, a document without the field, instead of stopping.
  uint8_t fieldnorm_id(DocId doc) const {
    if (is_constant_) return constant_id_;
    if (doc >= bytes_.len()) [[unlikely]] {
      return 0;
    }
    return bytes_[doc];
  }
  uint8_t id_for_doc(DocId doc) const { return fieldnorm_id(doc); }
  uint32_t length_for_doc(DocId doc) const { return fieldnorm_id_to_length(fieldnorm_id(doc)); }
  uint32_t num_docs() const { return num_docs_; }

  bool is_constant() const { return is_constant_; }
  // The section's ids; empty in the constant form.
  std::span<const uint8_t> fieldnorm_ids() const { return bytes_.as_span(); }

 private:
  FieldNormReader(uint32_t num_docs, uint8_t id)
      : num_docs_(num_docs), constant_id_(id), is_constant_(true) {}

  kestrix_common::SharedBytes bytes_;
  uint32_t num_docs_ = 0;
  uint8_t constant_id_ = 0;
  bool is_constant_ = false;
};

class FieldNormReaders {
 public:
  // Reads the table of sections of the file (the file without its footer).
  [[nodiscard]] static KestrixResult<FieldNormReaders> open(const kestrix_common::FileSlice& file);

  // The reader of a field, none when the file has no section for it. Reads
  // the whole section at once.
  [[nodiscard]] KestrixResult<std::optional<FieldNormReader>> get_field(schema::Field field) const;

  // The first section, by field number, holding fewer than num_docs ids: its
  // field and length. A segment's sections hold one id per document, so any
  // is damage.
  std::optional<std::pair<schema::Field, uint64_t>> find_short_section(uint32_t num_docs) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const directory::CompositeFile> data)
      : data_(std::move(data)) {}

  std::shared_ptr<const directory::CompositeFile> data_;
};

// The ids of the documents of a merged segment, copied in its document
// order: entry i gives the source segment (an index into readers) and the
// old id of new document i.
std::vector<uint8_t> remap_fieldnorm_ids(std::span<const FieldNormReader> readers,
                                         std::span<const DocAddress> new_to_old);

}  // namespace kestrix::fieldnorm
