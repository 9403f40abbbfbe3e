// Creating and opening an index, and reading and writing "meta.json".
#include "kestrix/index/index.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/schema_check_impl.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/index/segment.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/utf8.h"

namespace kestrix::index {
namespace {

constexpr std::string_view LOG_TARGET = "kestrix::index::index";
constexpr std::string_view UPDATER_LOG_TARGET = "kestrix::indexer::segment_updater";

using directory::ManagedDirectory;
using directory::META_FILEPATH;
using directory::MmapDirectory;

// box_clone returns the base type, so the pointer is checked and then cast back. The release
// passes ownership to the new unique_ptr, leaving a single owner.
std::unique_ptr<ManagedDirectory> clone_managed(const ManagedDirectory& directory) {
  std::unique_ptr<directory::Directory> clone = directory.box_clone();
  KX_ASSERT(dynamic_cast<ManagedDirectory*>(clone.get()) != nullptr);
  return std::unique_ptr<ManagedDirectory>(static_cast<ManagedDirectory*>(clone.release()));
}

KestrixResult<ManagedDirectory> open_managed(const std::filesystem::path& path) {
  KX_TRY(MmapDirectory mmap, MmapDirectory::open(path));
  return ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap)));
}

// Our writer lists each segment once; a repeated one would be opened and
// counted twice. Refused before anything is opened, at the first repeat.
KestrixResult<void> check_distinct_segments(const std::vector<InnerSegmentMeta>& segments) {
  std::unordered_set<SegmentId> seen;
  seen.reserve(segments.size());
  for (const InnerSegmentMeta& segment : segments) {
    // insert reports false in its second member when the id was already present.
    if (!seen.insert(segment.segment_id).second) {
      return kx::Err(DataCorruption(
          std::filesystem::path(META_FILEPATH),
          "Segment " + segment.segment_id.hyphenated() + " is listed more than once"));
    }
  }
  return {};
}

}  // namespace

KestrixResult<IndexMeta> load_metas(const directory::Directory& directory,
                                    const SegmentMetaInventory& inventory) {
  KX_TRY(std::vector<uint8_t> bytes, directory.atomic_read(META_FILEPATH));
  // Kept as a string because both the UTF-8 check and the parser take text, and the parse error
  // below quotes it in full.
  const std::string text(bytes.begin(), bytes.end());
  if (!kx::is_valid_utf8(text)) {
    KX_ERROR(LOG_TARGET, "Meta data is not valid utf8.");
    return kx::Err(DataCorruption(std::filesystem::path(META_FILEPATH),
                                  "Meta file does not contain valid utf8 file."));
  }
  // Parse errors become DataCorruption naming the meta file, so callers see one kind of error for
  // bad content, while a failed read passes through as it came.
  KX_TRY(UntrackedIndexMeta untracked, index_meta_from_json(text),
         [&](const kestrix_common::JsonReadError& e) {
           return KestrixError(DataCorruption(
               std::filesystem::path(META_FILEPATH),
               "Meta file cannot be deserialized. " + e.debug() + ". Content: " + kx::quote(text)));
         });
  // Has to precede track, so that a refused file leaves no entries in the inventory.
  KX_TRY(check_distinct_segments(untracked.segments));
  return std::move(untracked).track(inventory);
}

KestrixResult<void> save_metas(const IndexMeta& metas, const directory::Directory& directory) {
  KX_INFO(UPDATER_LOG_TARGET, "save metas");
  const std::string json = index_meta_to_json(metas);
  std::string buffer;
  buffer.reserve(128);
  buffer += json;
  // The newline belongs to the file only; the debug line below logs the JSON without it.
  buffer.push_back('\n');
  // New segment files named by the metas become durable names first.
  KX_TRY(directory.sync_directory());
  // Durable once it returns, the rename over the old file included.
  KX_TRY(directory.atomic_write(META_FILEPATH, std::string_view(buffer)));
  KX_DEBUG(UPDATER_LOG_TARGET, "Saved metas {}", kx::quote(json));
  return {};
}

KestrixResult<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                                   const directory::Directory& directory) {
  // A new index starts with no segments, opstamp 0 and no payload.
  return save_metas(IndexMeta{settings, {}, schema, 0, std::nullopt}, directory);
}

// Both tokenizer managers start out default-constructed; callers that need their own must set them
// afterwards, as create_index does.
Index::Index(std::unique_ptr<ManagedDirectory> directory, schema::Schema schema,
             IndexSettings settings, SegmentMetaInventory inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      tokenizers_(std::make_shared<const tokenizer::TokenizerManager>()),
      fast_field_tokenizers_(std::make_shared<const tokenizer::TokenizerManager>()),
      inventory_(std::move(inventory)),
      settings_(settings) {}

// The directory is cloned through its own box_clone, while the tokenizer managers are shared by
// pointer. That sharing is sound because they are const and the setters swap the pointer instead
// of changing the manager.
Index::Index(const Index& other)
    : directory_(clone_managed(*other.directory_)),
      schema_(other.schema_),
      tokenizers_(other.tokenizers_),
      fast_field_tokenizers_(other.fast_field_tokenizers_),
      inventory_(other.inventory_),
      settings_(other.settings_) {}

Index& Index::operator=(const Index& other) {
  // The full copy is made before this object changes. The inner assignment has to resolve to a
  // move assignment, or this operator would call itself without end.
  if (this != &other) *this = Index(other);
  return *this;
}

KestrixResult<Index> Index::open_existing(const std::filesystem::path& path) {
  KX_TRY(ManagedDirectory directory, open_managed(path));
  SegmentMetaInventory inventory;
  // The metas are tracked in the same inventory that the index takes over on the next line, so the
  // two must not be created separately.
  KX_TRY(IndexMeta metas, index::load_metas(directory, inventory));
  Index index = open_from_metas(std::move(directory), metas, std::move(inventory));
  // Field numbers are positions in the schema: a schema that no longer
  // describes the segments would read one field's data as another's, and a
  // merge would write away what it does not name.
  for (const SegmentMeta& meta : metas.segments) {
    // The first segment that disagrees with the schema fails the whole open, and the index built
    // above is dropped.
    KX_TRY(check_segment_against_schema(index.segment(meta)));
  }
  return index;
}

// Does no check of its own: open_existing compares segments with the schema afterwards, and
// create_index has no segments to compare.
Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                             SegmentMetaInventory inventory) {
  return Index(std::make_unique<ManagedDirectory>(std::move(directory)), metas.schema,
               metas.index_settings, std::move(inventory));
}

void Index::set_tokenizers(tokenizer::TokenizerManager tokenizers) {
  // Replaces the pointer, so copies of this index made earlier keep the manager they had.
  tokenizers_ = std::make_shared<const tokenizer::TokenizerManager>(std::move(tokenizers));
}

void Index::set_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers) {
  fast_field_tokenizers_ =
      std::make_shared<const tokenizer::TokenizerManager>(std::move(tokenizers));
}

SegmentMeta Index::create_segment_meta(SegmentId id, uint32_t max_doc) const {
  // The new meta has no deletes and its temporary store flag is set, so file_names lists the
  // temporary store until the flag is cleared.
  return SegmentMeta(inventory_.track(InnerSegmentMeta(id, max_doc, std::nullopt, true)));
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

KestrixResult<IndexMeta> Index::load_metas() const {
  // Reads the file again on each call, tracking the segments in this index's inventory. The result
  // can therefore differ from what the index was opened with.
  return index::load_metas(*directory_, inventory_);
}

KestrixResult<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  KX_TRY(IndexMeta metas, load_metas());
  // Returns the segments in the order the meta file lists them.
  return std::move(metas.segments);
}

IndexBuilder& IndexBuilder::with_schema(schema::Schema schema) {
  schema_ = std::move(schema);
  return *this;
}

IndexBuilder& IndexBuilder::with_settings(IndexSettings settings) {
  settings_ = settings;
  return *this;
}

IndexBuilder& IndexBuilder::with_tokenizers(tokenizer::TokenizerManager tokenizers) {
  tokenizers_ = std::move(tokenizers);
  return *this;
}

IndexBuilder& IndexBuilder::with_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers) {
  fast_field_tokenizers_ = std::move(tokenizers);
  return *this;
}

KestrixResult<schema::Schema> IndexBuilder::get_expect_schema() const {
  // The schema is the one builder argument checked for presence here.
  if (!schema_.has_value()) {
    return kx::Err(KestrixError(KestrixError::IndexBuilderMissingArgument{"schema"}));
  }
  return *schema_;
}

KestrixResult<Index> IndexBuilder::create_index(const std::filesystem::path& path) const {
  KX_TRY(MmapDirectory mmap, MmapDirectory::open(path));
  // Asked before the managed wrapper is made and before the schema is looked at: on a path that
  // already holds an index, IndexAlreadyExists wins over a missing schema.
  KX_TRY(bool exists, mmap.exists(META_FILEPATH));
  if (exists) return kx::Err(KestrixError(KestrixError::IndexAlreadyExists{}));
  KX_TRY(ManagedDirectory directory,
         ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap))));
  // Must come before save_new_metas, so that a builder without a schema fails with no meta file
  // written.
  KX_TRY(schema::Schema schema, get_expect_schema());
  KX_TRY(save_new_metas(schema, settings_, directory));
  // Repeats in memory what save_new_metas just stored. The schema may be moved only now, since the
  // save above still read it.
  const IndexMeta metas{settings_, {}, std::move(schema), 0, std::nullopt};
  Index index = Index::open_from_metas(std::move(directory), metas, SegmentMetaInventory());
  // open_from_metas leaves default tokenizers in place. The builder's are copied in, as this
  // method is const and the builder stays usable. They are not written to the meta file, so
  // open_existing does not bring them back.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace kestrix::index
