/*
 * Opens the files of a new segment and holds the writers that fill them until close() finishes
 * each one. for_segment creates the six files in a fixed order and returns the first error. The
 * caller then writes through the parts, and may take the field norms writer out to finish it
 * separately. close() consumes the serializer and completes the files in a different order, the
 * store last.
 */
#include "kestrix/indexer/segment_serializer.h"

#include <utility>

namespace kestrix::indexer {

using index::SegmentComponent;

SegmentSerializer::SegmentSerializer(index::Segment segment, store::StoreWriter store_writer,
                                     directory::WritePtr fast_field_write,
                                     fieldnorm::FieldNormsSerializer fieldnorms_serializer,
                                     postings::InvertedIndexSerializer postings_serializer)
    : segment_(std::move(segment)),
      store_writer_(std::move(store_writer)),
      fast_field_write_(std::move(fast_field_write)),
      fieldnorms_serializer_(std::move(fieldnorms_serializer)),
      postings_serializer_(std::move(postings_serializer)) {}

KestrixResult<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment) {
  // Obtained through the segment, so it is read before the segment is moved into the result below.
  const index::IndexSettings& settings = segment.index().settings();
  // Each KX_TRY returns at the first failure, and files created up to then remain in the
  // directory.
  KX_TRY(directory::WritePtr store_write, segment.open_write(SegmentComponent::Store));
  KX_TRY(store::StoreWriter store_writer,
         store::StoreWriter::create(std::move(store_write), settings.docstore_compression,
                                    settings.docstore_blocksize,
                                    settings.docstore_compress_dedicated_thread));
  KX_TRY(directory::WritePtr fast_field_write, segment.open_write(SegmentComponent::FastFields));
  KX_TRY(directory::WritePtr fieldnorms_write, segment.open_write(SegmentComponent::FieldNorms));
  KX_TRY(directory::WritePtr terms_write, segment.open_write(SegmentComponent::Terms));
  KX_TRY(directory::WritePtr postings_write, segment.open_write(SegmentComponent::Postings));
  KX_TRY(directory::WritePtr positions_write, segment.open_write(SegmentComponent::Positions));
  postings::InvertedIndexSerializer postings_serializer(
      std::move(terms_write), std::move(postings_write), std::move(positions_write),
      segment.schema());
  return SegmentSerializer(std::move(segment), std::move(store_writer), std::move(fast_field_write),
                           fieldnorm::FieldNormsSerializer(std::move(fieldnorms_write)),
                           std::move(postings_serializer));
}

std::optional<fieldnorm::FieldNormsSerializer> SegmentSerializer::extract_fieldnorms_serializer() {
  // A moved-from optional would still report a value, so exchange is needed to leave it empty. A
  // second call then returns nothing, and close() knows to skip the file.
  return std::exchange(fieldnorms_serializer_, std::nullopt);
}

KestrixResult<void> SegmentSerializer::close() && {
  // Empty when the writer was extracted; whoever took it has to close that file.
  if (fieldnorms_serializer_.has_value()) {
    fieldnorm::FieldNormsSerializer fieldnorms =
        *std::exchange(fieldnorms_serializer_, std::nullopt);
    KX_TRY(std::move(fieldnorms).close());
  }
  // Buffered bytes must be out before terminate() completes the file.
  KX_TRY(fast_field_write_.flush());
  KX_TRY(fast_field_write_.terminate());
  KX_TRY(std::move(postings_serializer_).close());
  // Reached after the other files are done, so an earlier error leaves the store unfinished.
  KX_TRY(std::move(store_writer_).close());
  return {};
}

}  // namespace kestrix::indexer
