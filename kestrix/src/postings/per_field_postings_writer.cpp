/*
 * Builds one postings writer per schema field and, at the flush, feeds those writers the sorted
 * terms of the term table. The entries arrive grouped by field, so one pass cuts them into runs
 * and opens, fills and closes a field serializer for each run. The JSON paths are ranked first,
 * because the sort orders entries by path rank and the writers turn ranks back into paths. The
 * first error ends the flush and goes back to the caller.
 */
#include "kestrix/postings/per_field_postings_writer.h"

#include "kestrix/fieldnorm/reader.h"
#include "kestrix/postings/serializer.h"

namespace kestrix::postings {

KestrixResult<void> flush_postings(const IndexingContext& ctx,
                                   const PerFieldPostingsWriter& writers,
                                   const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                   const schema::Schema& schema,
                                   InvertedIndexSerializer& serializer) {
  const OrderedPaths paths = order_json_paths(ctx);
  const std::vector<TermEntry> entries = sorted_term_entries(ctx, schema, paths);
  const std::span<const TermEntry> all(entries);
  // A run is a stretch of entries with one field id: ids 0, 0, 2 give the runs [0, 2) and [2, 3).
  // Field 1 has no terms there, so no serializer is opened for it.
  for (size_t start = 0; start < all.size();) {
    const uint32_t field_id = all[start].field;
    size_t end = start + 1;
    while (end < all.size() && all[end].field == field_id) ++end;
    const schema::Field field(field_id);
    const PostingsWriter& writer = writers.get_for_field(field);
    KX_TRY(std::optional<fieldnorm::FieldNormReader> norms, fieldnorm_readers.get_field(field));
    KX_TRY(FieldSerializer field_serializer,
           serializer.new_field(field, writer.total_num_tokens(), std::move(norms)));
    KX_TRY(writer.serialize(all.subspan(start, end - start), paths.paths, ctx, field_serializer));
    // Finishes this field's dictionary and positions before the next run starts sections of its
    // own.
    KX_TRY(std::move(field_serializer).close());
    start = end;
  }
  return {};
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const schema::Schema& schema) {
  using schema::IndexRecordOption;
  PerFieldPostingsWriter out;
  for (const auto& [field, entry] : schema.fields()) {
    const schema::FieldType& type = entry.field_type();
    const IndexRecordOption record = type.index_record_option().value_or(IndexRecordOption::Basic);
    std::unique_ptr<PostingsWriter> writer;
    switch (type.kind()) {
      case schema::FieldType::Kind::Str:
        switch (record) {
          case IndexRecordOption::Basic:
            writer = std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
            break;
          case IndexRecordOption::WithFreqs:
            writer = std::make_unique<SpecializedPostingsWriter<TermFrequencyRecorder>>();
            break;
          case IndexRecordOption::WithFreqsAndPositions:
            writer = std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
            break;
        }
        break;
      case schema::FieldType::Kind::JsonObject:
        switch (record) {
          case IndexRecordOption::Basic:
            // The recorder chosen here serves string leaves; leaves of other types are replayed as
            // DocIdRecorder whatever the option.
            writer = std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
            break;
          case IndexRecordOption::WithFreqs:
            writer = std::make_unique<JsonPostingsWriter<TermFrequencyRecorder>>();
            break;
          case IndexRecordOption::WithFreqsAndPositions:
            writer = std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
            break;
        }
        break;
      // Other kinds keep doc ids alone, whatever record option the type gives.
      default: writer = std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>(); break;
    }
    out.writers_.push_back(std::move(writer));
  }
  return out;
}

}  // namespace kestrix::postings
