/*
 * Loads a segment's component files into one shared state and hands out per-field readers from it.
 * Opening compares the fast fields, the field norms and the delete file with the document count in
 * the segment's meta, so that later code can index by doc id without repeating those checks. The
 * delete file's alive set is intersected with a caller's own set, and the number of live documents
 * is counted from the result. Postings, term dictionaries and positions are cut out per field only
 * when inverted_index asks for them, and the reader built from them is cached under a lock.
 */
#include "kestrix/index/segment_reader.h"

#include <fmt/format.h>

#include <bit>

#include "kestrix_common/byte_order.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/log.h"

namespace kestrix::index {

namespace {

constexpr const char* LOG_TARGET = "kestrix::index::segment_reader";

using kestrix_common::FileSlice;

// A component that cannot be opened is an error here, never an empty composite. Positions may be
// absent, which is why they are opened without this helper.
KestrixResult<directory::CompositeFile> open_composite(const Segment& segment,
                                                       SegmentComponent component) {
  KX_TRY(FileSlice file, segment.open_read(component));
  KX_TRY(directory::CompositeFile composite, directory::CompositeFile::open(file));
  return composite;
}

// The delete file's alive set, which must cover exactly the segment's
// documents: AliveBitSet's intersection and every user of doc ids rely on it.
KestrixResult<fastfield::AliveBitSet> open_alive_bitset(const Segment& segment) {
  const std::filesystem::path path = segment.relative_path(SegmentComponent::Delete);
  const uint32_t max_doc = segment.meta().max_doc();
  KX_TRY(FileSlice file, segment.open_read(SegmentComponent::Delete));
  KX_TRY(kestrix_common::SharedBytes bytes, file.read_bytes());
  // A parse failure is turned into corruption that names the delete file, while the read errors
  // above pass through unchanged.
  kx::IoResult<fastfield::AliveBitSet> alive = fastfield::AliveBitSet::open(std::move(bytes));
  if (alive.is_err()) {
    return kx::Err(
        DataCorruption(path, "delete file does not parse: " + alive.error().to_string()));
  }
  const kestrix_common::ReadOnlyBitSet& bits = alive.value().bitset();
  // Rounds up to whole 64-bit words: 70 documents need (70 + 63) / 64 = 2 words, 64 need 1 and 0
  // need 0. Widening first keeps the addition from wrapping when max_doc is close to the 32-bit
  // limit.
  const uint64_t words = (uint64_t{max_doc} + 63) / 64;
  if (bits.max_value() != max_doc || bits.num_words() != words) {
    return kx::Err(DataCorruption(
        path, fmt::format("delete file holds {} bits in {} words for a segment of {} documents",
                          bits.max_value(), bits.num_words(), max_doc)));
  }
  return std::move(alive).value();
}

std::string not_found_in_composite(const std::string& field_name, const char* what) {
  return "Failed to open field " + kx::quote(field_name) + "'s " + what +
         " in the composite file. Has the schema been modified?";
}

}  // namespace

// An absent set means that nothing is deleted, so the other one is returned as it is, and two
// absent sets give an absent result. Two present sets must cover the same number of documents.
std::optional<fastfield::AliveBitSet> intersect_alive_bitset(
    std::optional<fastfield::AliveBitSet> left, std::optional<fastfield::AliveBitSet> right) {
  if (!left.has_value()) return right;
  if (!right.has_value()) return left;
  KX_ASSERT(left->bitset().max_value() == right->bitset().max_value());
  KX_ASSERT(left->bitset().num_words() == right->bitset().num_words());
  return left->intersect(*right);
}

KestrixResult<SegmentReader> SegmentReader::open(const Segment& segment) {
  return open_with_custom_alive_set(segment, std::nullopt);
}

// A custom set can only take documents away, as it is intersected with the delete file's set. One
// of the wrong size is a caller's mistake and trips an assertion, whereas files that disagree with
// the meta come back as errors.
KestrixResult<SegmentReader> SegmentReader::open_with_custom_alive_set(
    const Segment& segment, std::optional<fastfield::AliveBitSet> custom_alive_set) {
  const SegmentMeta& meta = segment.meta();
  const uint32_t max_doc = meta.max_doc();

  KX_TRY(directory::CompositeFile termdict_composite,
         open_composite(segment, SegmentComponent::Terms));
  KX_TRY(FileSlice store_file, segment.open_read(SegmentComponent::Store));
  KX_TRY(directory::CompositeFile postings_composite,
         open_composite(segment, SegmentComponent::Postings));
  // Without a positions file every field fails later, at inverted_index.
  directory::CompositeFile positions_composite;
  if (auto positions_file = segment.open_read(SegmentComponent::Positions);
      positions_file.is_ok()) {
    KX_TRY(positions_composite, directory::CompositeFile::open(positions_file.value()));
  }

  KX_TRY(FileSlice fast_file, segment.open_read(SegmentComponent::FastFields));
  KX_TRY(fastfield::FastFieldReaders fast_fields,
         fastfield::FastFieldReaders::open(fast_file, segment.schema()));
  // The counts must be equal, because row numbers and doc ids have to run over the same range.
  if (const uint32_t rows = fast_fields.columnar()->num_rows(); rows != max_doc) {
    return kx::Err(DataCorruption(
        segment.relative_path(SegmentComponent::FastFields),
        fmt::format("fast fields hold {} rows for a segment of {} documents", rows, max_doc)));
  }

  KX_TRY(FileSlice fieldnorm_file, segment.open_read(SegmentComponent::FieldNorms));
  KX_TRY(fieldnorm::FieldNormReaders fieldnorm_readers,
         fieldnorm::FieldNormReaders::open(fieldnorm_file));
  // Done once for all fields at open, since fieldnorm_reader compares no lengths when it hands out
  // a field's norms.
  if (auto short_section = fieldnorm_readers.find_short_section(max_doc)) {
    return kx::Err(DataCorruption(
        segment.relative_path(SegmentComponent::FieldNorms),
        fmt::format("field norms of field {} hold {} ids for a segment of {} documents",
                    short_section->first.field_id(), short_section->second, max_doc)));
  }

  std::optional<fastfield::AliveBitSet> file_alive_bitset;
  // Without recorded deletes the delete file is not looked for at all.
  if (meta.has_deletes()) {
    KX_TRY(fastfield::AliveBitSet alive, open_alive_bitset(segment));
    file_alive_bitset.emplace(std::move(alive));
  }
  // Needed even though the intersection compares sizes too: with no delete file it returns the
  // custom set without comparing anything.
  if (custom_alive_set.has_value()) {
    KX_ASSERT_MSG(custom_alive_set->bitset().max_value() == max_doc,
                  "a custom alive set must have the segment's max_doc");
  }
  std::optional<fastfield::AliveBitSet> alive_bitset =
      intersect_alive_bitset(std::move(file_alive_bitset), std::move(custom_alive_set));

  // The state is filled while this function alone holds it. Afterwards this code changes only the
  // cache, so inverted_index takes the lock for the cache and reads the other members without it.
  auto state =
      std::make_shared<State>(meta.id(), std::move(fast_fields), std::move(fieldnorm_readers));
  state->delete_opstamp = meta.delete_opstamp();
  state->max_doc = max_doc;
  // Only bits below max_doc count, so this fits.
  state->num_docs =
      alive_bitset.has_value() ? static_cast<uint32_t>(alive_bitset->num_alive_docs()) : max_doc;
  state->termdict_composite = std::move(termdict_composite);
  state->postings_composite = std::move(postings_composite);
  state->positions_composite = std::move(positions_composite);
  state->store_file = std::move(store_file);
  // Must follow the count for num_docs above, which still reads the local set.
  state->alive_bitset = std::move(alive_bitset);
  state->schema = segment.schema();
  state->files =
      InvertedIndexFiles{.terms = segment.relative_path(SegmentComponent::Terms),
                         .postings = segment.relative_path(SegmentComponent::Postings),
                         .positions = segment.relative_path(SegmentComponent::Positions)};
  return SegmentReader(std::move(state));
}

// A field that is not indexed, or that has no postings in this segment, gives an empty reader and
// not an error. Those empty readers are built anew on each call; only complete ones enter the
// cache.
KestrixResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    schema::Field field) const {
  {
    // The shared lock ends with this block, so files are read without holding it. The same
    // function takes the write lock further down, which would deadlock if this one were still
    // held.
    kx::ReaderLock lock(state_->cache_mutex);
    auto it = state_->cache.find(field.field_id());
    if (it != state_->cache.end()) return it->second;
  }

  const schema::FieldEntry& entry = state_->schema.get_field_entry(field);
  const std::optional<schema::IndexRecordOption> record_option =
      entry.field_type().index_record_option();
  if (!record_option.has_value()) {
    KX_WARN(LOG_TARGET, "Field {} does not seem indexed.", kx::quote(entry.name()));
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(schema::IndexRecordOption::Basic));
  }

  // Postings are looked up first because their absence is normal. Once they exist, a missing term
  // dictionary or positions section means that the files disagree, and that is an error.
  std::optional<FileSlice> postings_section =
      state_->postings_composite.open_read(field.field_id());
  if (!postings_section.has_value()) {
    // No document of the segment had the field.
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(*record_option));
  }
  std::optional<FileSlice> termdict_section =
      state_->termdict_composite.open_read(field.field_id());
  if (!termdict_section.has_value()) {
    return kx::Err(
        DataCorruption::comment_only(not_found_in_composite(entry.name(), "term dictionary")));
  }
  // Required for every field that has postings, whatever its record option.
  std::optional<FileSlice> positions_section =
      state_->positions_composite.open_read(field.field_id());
  if (!positions_section.has_value()) {
    return kx::Err(DataCorruption::comment_only(not_found_in_composite(entry.name(), "positions")));
  }

  KX_TRY(termdict::TermDictionary termdict, termdict::TermDictionary::open(*termdict_section));
  if (postings_section->len() < 8) {
    return kx::Err(kx::IoError(kx::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  // The first 8 bytes are the little-endian token count and the rest are the postings proper: a
  // section of 100 bytes leaves 92 for the reader.
  KX_TRY(auto split, postings_section->split(8));
  KX_TRY(kestrix_common::SharedBytes token_bytes, split.first.read_bytes());
  const uint64_t total_num_tokens = kestrix_common::load_le<uint64_t>(token_bytes.data());

  auto reader = std::make_shared<const InvertedIndexReader>(
      std::move(termdict), std::move(split.second), std::move(*positions_section), *record_option,
      total_num_tokens, state_->max_doc, state_->files);
  // Another thread may have built the same field meanwhile: both are valid,
  // the later insert stays.
  kx::WriterLock lock(state_->cache_mutex);
  state_->cache.insert_or_assign(field.field_id(), reader);
  return reader;
}

KestrixResult<fieldnorm::FieldNormReader> SegmentReader::fieldnorm_reader(
    schema::Field field) const {
  // A failed read returns here, while a field without norms comes back as an empty optional and
  // becomes the schema error below.
  KX_TRY(std::optional<fieldnorm::FieldNormReader> reader,
         state_->fieldnorm_readers.get_field(field));
  if (!reader.has_value()) {
    return kx::Err(KestrixError::SchemaError{
        "Field norm not found for field " + kx::quote(state_->schema.get_field_name(field)) +
        ". Was the field set to record norm during indexing?"});
  }
  return std::move(*reader);
}

// Each call opens a new reader with the given cache size, and the state keeps no reference to it.
KestrixResult<store::StoreReader> SegmentReader::store_reader(size_t cache_num_blocks) const {
  KX_TRY(store::StoreReader reader, store::StoreReader::open(state_->store_file, cache_num_blocks));
  return reader;
}

}  // namespace kestrix::index
