// Index: the handle on one search index, a folder holding "meta.json"
// (docs/formats/meta_json.md), the managed-file list and the segment files.
// A copy gets its own directory handle (box_clone) and shares the schema,
// tokenizers, segment meta inventory and settings; copies are cheap and may
// be used from any thread. Creation touches only "meta.json" and
// ".managed.json"; opening reads the segment files' tables too. Neither
// starts a thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kestrix/directory/directory.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/error.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/schema/schema.h"
#include "kestrix/tokenizer/tokenizer_manager.h"

namespace kestrix::core {
class Executor;
}
namespace kestrix::reader {
class IndexReader;
}
namespace kestrix::indexer {
class IndexWriter;
}

namespace kestrix::index {

class Segment;

// Reads "meta.json" and registers its segment metas in the inventory: the
// directory's OpenReadError when it cannot be read, DataCorruption on
// "meta.json" when it is not UTF-8 or not a meta record. A failed load
// registers nothing.
[[nodiscard]] KestrixResult<IndexMeta> load_metas(const directory::Directory& directory,
                                                  const SegmentMetaInventory& inventory);

// Replaces "meta.json" with the metas. Durable once it returns: the folder is
// synced before the write (making the names of new segment files durable)
// and after it (making the rename durable). IoError on any failure, with the
// previous file left in place.
[[nodiscard]] KestrixResult<void> save_metas(const IndexMeta& metas,
                                             const directory::Directory& directory);

// Writes the "meta.json" of an index without segments: these settings and
// schema, opstamp 0, no payload.
[[nodiscard]] KestrixResult<void> save_new_metas(const schema::Schema& schema,
                                                 const IndexSettings& settings,
                                                 const directory::Directory& directory);

class Index {
 public:
  // Opens the index in the folder: OpenDirectoryError when the folder cannot
  // be opened, OpenReadError (FileDoesNotExist inside) without "meta.json",
  // the errors of load_metas, and DataCorruption on "meta.json" naming the
  // segment and the field when the schema does not describe what a segment's
  // files hold (a field beyond it, or other indexing, norms, positions, term
  // type, fast columns or storing). Reads each segment's file tables, the
  // first term of each field and the first store block.
  [[nodiscard]] static KestrixResult<Index> open_existing(const std::filesystem::path& path);
  // The index over a directory whose metas have just been loaded into
  // `inventory`; default tokenizers.
  static Index open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                               SegmentMetaInventory inventory);

  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  ~Index() = default;

  // Views into this index: not on a temporary.
  const directory::ManagedDirectory& directory() const& { return *directory_; }
  const directory::ManagedDirectory& directory() const&& = delete;
  const schema::Schema& schema() const& { return schema_; }
  const schema::Schema& schema() const&& = delete;
  const IndexSettings& settings() const& { return settings_; }
  const IndexSettings& settings() const&& = delete;
  const tokenizer::TokenizerManager& tokenizers() const& { return *tokenizers_; }
  const tokenizer::TokenizerManager& tokenizers() const&& = delete;
  const tokenizer::TokenizerManager& fast_field_tokenizers() const& {
    return *fast_field_tokenizers_;
  }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const&& = delete;
  const SegmentMetaInventory& inventory() const& { return inventory_; }
  const SegmentMetaInventory& inventory() const&& = delete;
  // Where this index's searches run their segments: every index searches on
  // the calling thread (defined with the index reader).
  const core::Executor& search_executor() const;

  // A reader over the last commit that reloads on every change of
  // "meta.json": the error of building its first searcher or of registering
  // the watch (defined with the index reader).
  [[nodiscard]] KestrixResult<reader::IndexReader> reader() const;

  // The writer of this index with its indexing threads sharing the memory
  // budget (at most 8, each with at least 15,000,000 bytes), holding
  // ".kestrix-writer.lock" for its life: IndexWriter::create's errors
  // (defined with the writer).
  [[nodiscard]] KestrixResult<indexer::IndexWriter> writer(uint64_t memory_budget) const;

  // Replace the registries of this copy (copies made later share them).
  void set_tokenizers(tokenizer::TokenizerManager tokenizers);
  void set_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers);

  // A new segment meta in the inventory: no deletes, the temporary-store flag
  // set.
  SegmentMeta create_segment_meta(SegmentId id, uint32_t max_doc) const;
  // A copy of this index paired with the meta.
  Segment segment(SegmentMeta meta) const;
  // "meta.json" read again through load_metas, into this index's inventory.
  [[nodiscard]] KestrixResult<IndexMeta> load_metas() const;
  // The segments of the last commit, in file order. A caller that needs them
  // to match the segment files holds the meta lock.
  [[nodiscard]] KestrixResult<std::vector<SegmentMeta>> searchable_segment_metas() const;

 private:
  Index(std::unique_ptr<directory::ManagedDirectory> directory, schema::Schema schema,
        IndexSettings settings, SegmentMetaInventory inventory);

  std::unique_ptr<directory::ManagedDirectory> directory_;
  schema::Schema schema_;
  std::shared_ptr<const tokenizer::TokenizerManager> tokenizers_;
  std::shared_ptr<const tokenizer::TokenizerManager> fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
  IndexSettings settings_;
};

class IndexBuilder {
 public:
  IndexBuilder() = default;

  IndexBuilder& with_schema(schema::Schema schema);
  IndexBuilder& with_settings(IndexSettings settings);
  IndexBuilder& with_tokenizers(tokenizer::TokenizerManager tokenizers);
  IndexBuilder& with_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers);

  // The schema, or IndexBuilderMissingArgument("schema").
  [[nodiscard]] KestrixResult<schema::Schema> get_expect_schema() const;

  // Creates the index in an existing folder: OpenDirectoryError when it
  // cannot be opened, IndexAlreadyExists (nothing written) when it holds
  // "meta.json", IoError when the meta file cannot be saved.
  [[nodiscard]] KestrixResult<Index> create_index(const std::filesystem::path& path) const;

 private:
  std::optional<schema::Schema> schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
};

}  // namespace kestrix::index
