// SegmentSerializer: the component files of one segment while it is written,
// by the segment writer for a new segment or by the merger for a merged one.
// All six files (".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos") are
// created at once through the index's managed directory and closed in a fixed
// order, the store last; the store may start its compressor thread
// ("docstore-compressor-thread"), which close() or the destructor joins. Used
// by its owner's thread only.
#pragma once

#include <optional>

#include "kestrix/directory/write_ptr.h"
#include "kestrix/error.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/index/segment.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/store/writer.h"

namespace kestrix::indexer {

class SegmentSerializer {
 public:
  // Opens ".store" (and the store writer with the index's store settings),
  // ".fast", ".fieldnorm", ".term", ".idx" and ".pos", in this order. A file
  // that cannot be created is OpenWriteError, a compressor thread that cannot
  // be started IoError; the files created before stay in the directory as
  // managed files of no segment.
  [[nodiscard]] static KestrixResult<SegmentSerializer> for_segment(index::Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const index::Segment& segment() const { return segment_; }
  store::StoreWriter& store_writer() { return store_writer_; }
  const store::StoreWriter& store_writer() const { return store_writer_; }
  directory::WritePtr& fast_field_write() { return fast_field_write_; }
  postings::InvertedIndexSerializer& postings_serializer() { return postings_serializer_; }

  // The field norms serializer, handed out once: none afterwards. Its taker
  // closes it; close() then leaves ".fieldnorm" alone.
  std::optional<fieldnorm::FieldNormsSerializer> extract_fieldnorms_serializer();

  // Finishes the files: ".fieldnorm" when still held, ".fast" (flushed and
  // terminated), ".term", ".idx" and ".pos", then the store (its last block,
  // the compressor thread's outcome, or the skip index and footer written
  // here). The first failure ends the call as IoError; the files after it
  // are dropped unfinished.
  [[nodiscard]] KestrixResult<void> close() &&;

 private:
  SegmentSerializer(index::Segment segment, store::StoreWriter store_writer,
                    directory::WritePtr fast_field_write,
                    fieldnorm::FieldNormsSerializer fieldnorms_serializer,
                    postings::InvertedIndexSerializer postings_serializer);

  index::Segment segment_;
  store::StoreWriter store_writer_;
  directory::WritePtr fast_field_write_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer_;
  postings::InvertedIndexSerializer postings_serializer_;
};

}  // namespace kestrix::indexer
