// Real index folders with an exact segment layout, for the tests of the
// segment reader and of everything above it (queries, collectors): each
// segment of the given documents is written by a SegmentWriter, deletions
// as delete files on a meta from with_deletes, and "meta.json" through
// save_metas after every change. One thread; the index may be read from any
// thread. Also: damage helpers that rewrite one file of a segment, and a
// walk that reads a whole segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"

namespace kestrix::index::testutil {

// A document of (field name, value) pairs in this order; the names must be
// fields of the schema.
[[nodiscard]] KestrixResult<schema::document::CompactDoc> make_doc(
    const schema::Schema& schema,
    std::initializer_list<std::pair<std::string_view, schema::document::OwnedValue>> values);

// Writes one segment of these documents (ids in order, opstamps from 0)
// through a SegmentWriter; the segment's meta has their count as max_doc
// and no deletes, and is not yet listed in "meta.json". A document the
// writer refuses is returned as its error.
[[nodiscard]] KestrixResult<Segment> write_segment(
    const Index& index, std::span<const schema::document::CompactDoc> docs);

// Writes the delete file of the segment at the opstamp (deleted: ids below
// its max_doc) and gives the meta that records it.
[[nodiscard]] KestrixResult<SegmentMeta> write_deletes(const Segment& segment,
                                                       std::span<const DocId> deleted,
                                                       Opstamp opstamp);

// The body of a segment file (footer cut off).
[[nodiscard]] KestrixResult<std::vector<uint8_t>> read_component(const Segment& segment,
                                                                 SegmentComponent component);
// Replaces a segment file by one of this body, with a fresh footer, so that
// the managed directory opens it: damage reaches the readers behind it. No
// reader of the file may be alive (its mapping would be served again).
[[nodiscard]] KestrixResult<void> replace_component(const Segment& segment,
                                                    SegmentComponent component,
                                                    std::span<const uint8_t> body);

// Reads everything a searcher or a merge could: every field's terms and
// postings with frequencies and positions (their status asked at the end),
// field norms of every document, every stored document decoded, both by
// lookup and by the raw walk, and every fast column's values. The first
// error found, or nothing.
[[nodiscard]] KestrixResult<void> walk_segment(const SegmentReader& reader);

class TestIndex {
 public:
  // A new index in the folder (existing, without "meta.json").
  [[nodiscard]] static KestrixResult<TestIndex> create(const std::filesystem::path& folder,
                                                       schema::Schema schema,
                                                       IndexSettings settings = IndexSettings());

  const Index& index() const { return index_; }
  const schema::Schema& schema() const { return index_.schema(); }
  // The segments listed in "meta.json", in order.
  const std::vector<SegmentMeta>& segment_metas() const { return metas_; }
  Segment segment(size_t ord) const { return index_.segment(metas_.at(ord)); }

  // Writes a segment of the documents, appends it to the list and saves
  // "meta.json"; gives its position in the list.
  [[nodiscard]] KestrixResult<size_t> add_segment(
      std::span<const schema::document::CompactDoc> docs);
  // Deletes the documents of segment ord, with those deleted before (a new
  // delete file at the next opstamp, its meta replacing the old one), and
  // saves "meta.json".
  [[nodiscard]] KestrixResult<void> delete_docs(size_t ord, std::span<const DocId> deleted);

  [[nodiscard]] KestrixResult<SegmentReader> open_reader(size_t ord) const {
    return SegmentReader::open(segment(ord));
  }

 private:
  explicit TestIndex(Index index) : index_(std::move(index)) {}
  [[nodiscard]] KestrixResult<void> save() const;

  Index index_;
  std::vector<SegmentMeta> metas_;
  std::vector<std::set<DocId>> deleted_;  // by segment
  Opstamp opstamp_ = 0;
};

}  // namespace kestrix::index::testutil
