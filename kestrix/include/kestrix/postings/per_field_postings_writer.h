// The posting writers of a segment being built, one per schema field by its
// type and record option, and the postings flush that hands every field's
// terms, sorted, to the postings serializer when the segment is finished.
// Built with the segment writer and used by its indexing thread only.
#pragma once

#include <memory>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/postings/postings_writer.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"

namespace kestrix::fieldnorm {
class FieldNormReaders;
}

namespace kestrix::postings {

class InvertedIndexSerializer;

class PerFieldPostingsWriter {
 public:
  // Text fields by their record option (doc ids only when not indexed),
  // JSON fields the same with a JsonPostingsWriter, every other field doc
  // ids only.
  static PerFieldPostingsWriter for_schema(const schema::Schema& schema);

  // The writer of a field of the schema.
  const PostingsWriter& get_for_field(schema::Field field) const {
    return *writers_.at(field.field_id());
  }
  PostingsWriter& get_for_field_mut(schema::Field field) { return *writers_.at(field.field_id()); }

  size_t num_fields() const { return writers_.size(); }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

// Writes the postings of every field that has terms, in increasing field
// order: new_field with the writer's token count and the field's norms (when
// the norms file has them), the writer's serialize, close. The first error
// ends the flush. Reads the context and leaves it unchanged.
[[nodiscard]] KestrixResult<void> flush_postings(
    const IndexingContext& ctx, const PerFieldPostingsWriter& writers,
    const fieldnorm::FieldNormReaders& fieldnorm_readers, const schema::Schema& schema,
    InvertedIndexSerializer& serializer);

}  // namespace kestrix::postings
