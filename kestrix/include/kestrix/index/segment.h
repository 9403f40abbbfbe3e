// Segment: one segment of an index, a copy of the Index with the segment's
// meta; it opens and creates the segment's files by component through the
// index's managed directory (footers added and checked there). Cheap to copy;
// thread-safe like the Index.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kestrix/directory/error.h"
#include "kestrix/directory/write_ptr.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_component.h"
#include "kestrix_common/file_slice.h"
#include "kx/result.h"

namespace kestrix::index {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  // Views into this segment: not on a temporary.
  const Index& index() const& { return index_; }
  const Index& index() const&& = delete;
  const schema::Schema& schema() const& { return index_.schema(); }
  const schema::Schema& schema() const&& = delete;
  const SegmentMeta& meta() const& { return meta_; }
  const SegmentMeta& meta() const&& = delete;
  const SegmentId& id() const& { return meta_.id(); }
  const SegmentId& id() const&& = delete;
  std::filesystem::path relative_path(SegmentComponent component) const {
    return meta_.relative_path(component);
  }

  // The same segment with a new meta record of this document count (see
  // SegmentMeta::with_max_doc), once its files are written.
  Segment with_max_doc(uint32_t max_doc) &&;

  // The file's body, its footer checked and cut off.
  [[nodiscard]] kx::Result<kestrix_common::FileSlice, directory::OpenReadError> open_read(
      SegmentComponent component) const;
  // A new managed file; the footer is appended when the writer terminates.
  [[nodiscard]] kx::Result<directory::WritePtr, directory::OpenWriteError> open_write(
      SegmentComponent component) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace kestrix::index
