/*
 * Turns queued deletions into cleared bits of an alive set and, when a segment is advanced to an
 * opstamp, into a new delete file. Both entry points walk a cursor through compute_deleted_bitset,
 * which leaves it on the first deletion not yet applied. With new deletions, the entry gets its
 * new meta only after the file is written, so a failure keeps the old meta.
 */
#include "kestrix/indexer/delete_application.h"

#include <fmt/core.h>

#include <algorithm>

#include "kestrix/directory/write_ptr.h"
#include "kx/assert.h"

namespace kestrix::indexer {

using kestrix_common::BitSet;

KestrixResult<bool> compute_deleted_bitset(BitSet& alive, const DeletionSource& source,
                                           DeleteCursor& cursor,
                                           std::optional<std::span<const Opstamp>> doc_opstamps,
                                           Opstamp target) {
  KX_ASSERT(!doc_opstamps.has_value() || doc_opstamps->size() == alive.max_value());
  bool changed = false;
  while (const DeleteOperation* operation = cursor.current()) {
    // Deletions at the target itself still apply. Stopping here relies on the queue holding
    // opstamps in ascending order.
    if (operation->opstamp > target) break;
    // Document ids come from the segment's files: one past the set is damage,
    // not a reason to stop the process.
    std::optional<DocId> outside;
    KX_TRY(source.for_each_match(*operation, [&](std::span<const DocId> docs) {
      for (const DocId doc : docs) {
        if (doc >= alive.max_value()) {
          // This return ends only the current block and later blocks still arrive, so the first
          // bad id is kept.
          if (!outside.has_value()) outside = doc;
          return;
        }
        // A document added at or after the deletion survives it: with a deletion at 3, a document
        // at 4 stays and one at 2 goes.
        if (doc_opstamps.has_value() && (*doc_opstamps)[doc] >= operation->opstamp) continue;
        alive.remove(doc);
        changed = true;
      }
    }));
    if (outside.has_value()) {
      return kx::Err(KestrixError(DataCorruption::comment_only(
          fmt::format("a deletion matched document {} of a segment of {} documents", *outside,
                      alive.max_value()))));
    }
    // Reached only on success, so a retry begins with the deletion that failed.
    cursor.step();
  }
  return changed;
}

KestrixResult<std::optional<BitSet>> apply_deletes(const index::Segment& segment,
                                                   DeleteCursor& cursor,
                                                   std::span<const Opstamp> doc_opstamps,
                                                   const DeletionSourceOpener& open) {
  if (cursor.current() == nullptr) return std::optional<BitSet>();
  KX_ASSERT_MSG(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  // Later deletions are newer than every document here, so advance_deletes can apply them without
  // per-document opstamps.
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  KX_TRY(std::unique_ptr<DeletionSource> source, open(segment));
  BitSet alive = BitSet::with_max_value_and_full(segment.meta().max_doc());
  KX_TRY(const bool changed, compute_deleted_bitset(alive, *source, cursor, doc_opstamps, target));
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

KestrixResult<void> advance_deletes(const index::Segment& segment, SegmentEntry& entry,
                                    Opstamp target, const DeletionSourceOpener& open) {
  if (entry.meta().delete_opstamp() == target) return {};
  if (!entry.alive_bitset().has_value() && entry.delete_cursor().current() == nullptr) return {};
  KX_TRY(std::unique_ptr<DeletionSource> source, open(segment));
  const uint32_t max_doc = segment.meta().max_doc();
  BitSet alive = entry.alive_bitset().has_value() ? *entry.alive_bitset()
                                                  : BitSet::with_max_value_and_full(max_doc);
  const uint32_t deleted_before = segment.meta().num_deleted_docs();
  // The returned flag is ignored because it also reports hits on documents already deleted; the
  // counts below decide.
  KX_TRY(compute_deleted_bitset(alive, *source, entry.delete_cursor(), std::nullopt, target));
  if (const auto& stored = source->alive_bitset(); stored.has_value()) {
    alive.intersect_update(stored->bitset());
  }
  const uint32_t deleted_now = max_doc - static_cast<uint32_t>(alive.len());
  // Nothing new was deleted, so the old file and opstamp stay, though the cursor has moved on.
  if (deleted_now <= deleted_before) {
    entry.set_meta(segment.meta());
    return {};
  }
  const index::Segment with_deletes =
      segment.index().segment(segment.meta().with_deletes(deleted_now, target));
  KX_TRY(write_delete_file(with_deletes, alive));
  entry.set_meta(with_deletes.meta());
  return {};
}

KestrixResult<void> write_delete_file(const index::Segment& segment, const BitSet& alive) {
  KX_TRY(directory::WritePtr out, segment.open_write(index::SegmentComponent::Delete),
         KestrixError);
  KX_TRY(, alive.serialize(out), KestrixError);
  // Its error is passed on too, which keeps advance_deletes from adopting an unfinished file.
  KX_TRY(, out.terminate(), KestrixError);
  return {};
}

}  // namespace kestrix::indexer
