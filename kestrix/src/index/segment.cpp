/*
 * Opens a segment's component files through the index's directory and derives a segment with a
 * known document count.
 */
#include "kestrix/index/segment.h"

namespace kestrix::index {

// Consumes this segment: its index and meta move into the returned one, so the old object must not
// be used afterwards.
Segment Segment::with_max_doc(uint32_t max_doc) && {
  // The record of the empty segment goes with this segment.
  const SegmentMeta empty = std::move(meta_);
  return Segment(std::move(index_), empty.with_max_doc(max_doc));
}

kx::Result<kestrix_common::FileSlice, directory::OpenReadError> Segment::open_read(
    SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

kx::Result<directory::WritePtr, directory::OpenWriteError> Segment::open_write(
    SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

}  // namespace kestrix::index
