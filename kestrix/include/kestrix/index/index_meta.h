// The content of "meta.json" (docs/formats/meta_json.md): the index settings,
// the segments of the last commit with their metadata, the schema, the
// commit's opstamp and payload. SegmentMeta is a shared handle on an
// immutable record listed in its index's inventory while any handle exists;
// only the temporary-store flag changes in place. Thread-safe values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/index/segment_component.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/schema/schema.h"
#include "kestrix/store/compressors.h"
#include "kestrix_common/inventory.h"
#include "kestrix_common/json_cursor.h"

namespace kestrix::index {

struct IndexSettings {
  store::Compressor docstore_compression = store::DEFAULT_COMPRESSOR;
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = 16384;

  bool operator==(const IndexSettings&) const = default;
};

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;  // deletions applied up to here; names the delete file

  bool operator==(const DeleteMeta&) const = default;
  // DeleteMeta { num_deleted_docs: N, opstamp: O }
  std::string debug() const;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;  // deleted documents included
  std::optional<DeleteMeta> deletes;
  // The temporary-store flag: shared by every copy of the record, never
  // written to "meta.json". Written and read without ordering constraints.
  std::shared_ptr<std::atomic<bool>> include_temp_doc_store;

  InnerSegmentMeta(SegmentId id, uint32_t max_doc, std::optional<DeleteMeta> deletes,
                   bool include_temp_doc_store);

  // Equal id, document count and deletes; the flag is not compared.
  bool operator==(const InnerSegmentMeta& other) const;
  // InnerSegmentMeta { segment_id: Seg("…"), max_doc: N, deletes: None,
  // include_temp_doc_store: true }
  std::string debug() const;
};

// The live segment metas of one index; copies share it.
using SegmentMetaInventory = kestrix_common::Inventory<InnerSegmentMeta>;
using LiveSegmentMetas = SegmentMetaInventory;

class SegmentMeta {
 public:
  explicit SegmentMeta(kestrix_common::TrackedObject<InnerSegmentMeta> tracked)
      : tracked_(std::move(tracked)) {}

  const SegmentId& id() const { return tracked_->segment_id; }
  uint32_t max_doc() const { return tracked_->max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return tracked_->deletes; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  uint32_t num_deleted_docs() const;
  // max_doc minus the deleted documents.
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<Opstamp> delete_opstamp() const;
  bool include_temp_doc_store() const;
  const InnerSegmentMeta& inner() const { return *tracked_; }

  // The file of a component: the id's file form and its extension; for the
  // deletes, "." + the delete opstamp (0 without deletes) + ".del".
  std::filesystem::path relative_path(SegmentComponent component) const;
  // Every file of the segment: seven names, eight while the temporary-store
  // flag is set.
  std::set<std::filesystem::path> file_names() const;

  // Clears the temporary-store flag, for every handle on this record.
  void clear_temp_store_flag() const;

  // A new record, same id and max_doc, with these deletes and the flag set,
  // in the same inventory. More deleted documents than documents stops the
  // process.
  SegmentMeta with_deletes(uint32_t num_deleted_docs, Opstamp opstamp) const;
  // A new record, same id, this max_doc, no deletes and the flag set, in the
  // same inventory. This record must have max_doc 0 and no deletes.
  SegmentMeta with_max_doc(uint32_t max_doc) const;

  // Whether both handles are on the same record.
  bool same_record(const SegmentMeta& other) const { return tracked_.same_object(other.tracked_); }

  // Tracked(<the inner record's debug form>)
  std::string debug() const;

 private:
  kestrix_common::TrackedObject<InnerSegmentMeta> tracked_;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;  // the segments of the last commit, in order
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
};

// "meta.json" as read, before its segment metas are registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // Registers every segment meta in the inventory, keeping the order.
  IndexMeta track(const SegmentMetaInventory& inventory) &&;

  bool operator==(const UntrackedIndexMeta&) const = default;
};

// The text of "meta.json" without its final line feed: two-space pretty JSON
// with the members in their written order.
std::string index_meta_to_json(const IndexMeta& meta);
std::string index_meta_to_json(const UntrackedIndexMeta& meta);

// Reads the JSON text of "meta.json" strictly: members in any order, unknown
// keys skipped, a key given twice, a missing member or trailing text refused.
[[nodiscard]] kestrix_common::JsonResult<UntrackedIndexMeta> index_meta_from_json(
    std::string_view text);

}  // namespace kestrix::index
