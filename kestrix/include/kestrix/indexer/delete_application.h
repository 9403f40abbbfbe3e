// Applying queued deletions to a segment's documents: to a segment an
// indexing thread has just finished (apply_deletes, judged by the documents'
// own opstamps) and to registered segments at commit and merge time
// (advance_deletes, which writes the segment's delete file,
// docs/formats/delete_file.md). What a deletion matches in a segment comes
// from a DeletionSource, which the segment reader provides. Each call works
// on its own cursor and alive set; the sources' deletions are only read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/fastfield/alive_bitset.h"
#include "kestrix/index/segment.h"
#include "kestrix/indexer/delete_queue.h"
#include "kestrix/indexer/segment_entry.h"
#include "kestrix_common/bitset.h"

namespace kestrix::indexer {

// Receives the documents a deletion matches, in blocks of ascending ids.
using DocBlockSink = std::function<void(std::span<const DocId>)>;

// One open segment as the delete application reads it.
class DeletionSource {
 public:
  virtual ~DeletionSource() = default;
  // Runs the operation's target over the segment without scores, handing
  // every matching document to `sink`; the target's error otherwise.
  [[nodiscard]] virtual KestrixResult<void> for_each_match(const DeleteOperation& operation,
                                                           const DocBlockSink& sink) const = 0;
  // The alive set of the segment's current delete file; none without one.
  virtual const std::optional<fastfield::AliveBitSet>& alive_bitset() const = 0;
};

// Opens a segment for the delete application (its reader, without a custom
// alive set); the reader's error when it cannot be opened. The opener over
// SegmentReader, running each target's for_each_no_score, comes with the
// segment reader and the weights; the functions below take it as an
// argument until then.
using DeletionSourceOpener =
    std::function<KestrixResult<std::unique_ptr<DeletionSource>>(const index::Segment&)>;

// Clears in `alive` every document matched by the operations under the
// cursor up to opstamp `target` included, stepping past each; later
// operations stay ahead of the cursor. With `doc_opstamps` (one per
// document) a document is left alone when it is not older than the
// operation. Answers whether any document was cleared (even one already
// clear). On an error the cursor stays on the failing operation and `alive`
// may be partly updated. A matched document past the set is DataCorruption.
[[nodiscard]] KestrixResult<bool> compute_deleted_bitset(
    kestrix_common::BitSet& alive, const DeletionSource& source, DeleteCursor& cursor,
    std::optional<std::span<const Opstamp>> doc_opstamps, Opstamp target);

// The deletions queued so far that hit a segment just finished, judged by
// its documents' opstamps (in document order, never empty); the alive set
// when they cleared any document, none otherwise. Deletions newer than every
// document stay ahead of the cursor.
[[nodiscard]] KestrixResult<std::optional<kestrix_common::BitSet>> apply_deletes(
    const index::Segment& segment, DeleteCursor& cursor, std::span<const Opstamp> doc_opstamps,
    const DeletionSourceOpener& open);

// Brings the entry's deletions up to `target`: when they delete more
// documents than its meta records, writes a delete file named by `target` and
// gives the entry a meta recording them; otherwise the entry keeps its
// deletes. `segment` is the entry's meta paired with the index. On an error
// the entry keeps its meta (its cursor may have moved).
[[nodiscard]] KestrixResult<void> advance_deletes(const index::Segment& segment,
                                                  SegmentEntry& entry, Opstamp target,
                                                  const DeletionSourceOpener& open);

// Writes the segment's delete file (the name its meta gives) holding `alive`
// and terminates it: OpenWriteError when it cannot be created, IoError when a
// write fails.
[[nodiscard]] KestrixResult<void> write_delete_file(const index::Segment& segment,
                                                    const kestrix_common::BitSet& alive);

}  // namespace kestrix::indexer
