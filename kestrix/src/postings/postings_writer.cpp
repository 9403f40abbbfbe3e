// The postings flush. The term table holds every field's terms in hash
// order, each as its whole term bytes (field number big-endian, type code,
// value; for JSON fields a 4-byte path id and the leaf's type code in place
// of the path) with its recorder as value. The flush ranks the JSON paths by
// their bytes, makes one small entry per term (views into the table's arena,
// nothing copied), sorts the entries by (field, path rank, rest of the term)
// and hands each field's run to its writer (per_field_postings_writer.cpp),
// which replays every recorder into the field serializer. JSON terms go out with the path restored:
// path, 0x00, type code, value.
#include "kestrix/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kestrix/postings/serializer.h"
#include "kestrix/schema/schema.h"
#include "kestrix_common/bytes.h"

namespace kestrix::postings {

namespace {

// Byte order, a prefix before its extensions.
bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool is_json_field(const schema::Schema& schema, uint32_t field) {
  return field < schema.num_fields() &&
         schema.get_field_entry(schema::Field(field)).field_type().kind() ==
             schema::FieldType::Kind::JsonObject;
}

}  // namespace

template <class R>
kx::IoResult<void> SpecializedPostingsWriter<R>::serialize_one_term(std::span<const uint8_t> term,
                                                                    const R& recorder,
                                                                    const IndexingContext& ctx,
                                                                    FieldSerializer& serializer,
                                                                    SerializeBuffers& buffers) {
  KX_TRY(serializer.new_term(term, recorder.doc_count(), R::HAS_DOC_COUNT));
  recorder.serialize(ctx.postings_arena, serializer, buffers);
  return serializer.close_term();
}

template <class R>
kx::IoResult<void> SpecializedPostingsWriter<R>::serialize(
    std::span<const TermEntry> term_entries, std::span<const std::string_view> /*ordered_paths*/,
    const IndexingContext& ctx, FieldSerializer& serializer) const {
  SerializeBuffers buffers;
  for (const TermEntry& entry : term_entries) {
    const R recorder = ctx.term_table.arena().copy_out<R>(entry.value_addr);
    KX_TRY(serialize_one_term(entry.term_part, recorder, ctx, serializer, buffers));
  }
  return {};
}

template <class R>
kx::IoResult<void> JsonPostingsWriter<R>::serialize(std::span<const TermEntry> term_entries,
                                                    std::span<const std::string_view> ordered_paths,
                                                    const IndexingContext& ctx,
                                                    FieldSerializer& serializer) const {
  SerializeBuffers buffers;
  std::vector<uint8_t> term;  // path, 0x00, term_part
  size_t path_end = 0;
  std::optional<uint32_t> previous_path;
  for (const TermEntry& entry : term_entries) {
    if (previous_path != entry.ordered_path_id) {
      const std::string_view path = ordered_paths[entry.ordered_path_id];
      KX_ASSERT_MSG(path.find(static_cast<char>(schema::JSON_END_OF_PATH)) == path.npos,
                    "assertion failed: !bytes.contains(&JSON_END_OF_PATH)");
      term.assign(path.begin(), path.end());
      term.push_back(schema::JSON_END_OF_PATH);
      path_end = term.size();
      previous_path = entry.ordered_path_id;
    }
    term.resize(path_end);
    term.insert(term.end(), entry.term_part.begin(), entry.term_part.end());
    const kestrix_stacker::MemoryArena& arena = ctx.term_table.arena();
    if (!entry.term_part.empty() && entry.term_part[0] == static_cast<uint8_t>(schema::Type::Str)) {
      KX_TRY(SpecializedPostingsWriter<R>::serialize_one_term(
          term, arena.copy_out<R>(entry.value_addr), ctx, serializer, buffers));
    } else {
      KX_TRY(SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(
          term, arena.copy_out<DocIdRecorder>(entry.value_addr), ctx, serializer, buffers));
    }
  }
  return {};
}

template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;
template class JsonPostingsWriter<DocIdRecorder>;
template class JsonPostingsWriter<TermFrequencyRecorder>;
template class JsonPostingsWriter<TfAndPositionRecorder>;

OrderedPaths order_json_paths(const IndexingContext& ctx) {
  const std::vector<std::string_view> by_unordered =
      ctx.path_to_unordered_id.unordered_id_to_path();
  std::vector<uint32_t> order(by_unordered.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return bytes_less(kestrix_common::as_bytes(by_unordered[a]),
                      kestrix_common::as_bytes(by_unordered[b]));
  });
  OrderedPaths out;
  out.paths.reserve(order.size());
  out.unordered_to_ordered.resize(order.size());
  for (uint32_t rank = 0; rank < order.size(); ++rank) {
    out.paths.push_back(by_unordered[order[rank]]);
    out.unordered_to_ordered[order[rank]] = rank;
  }
  return out;
}

std::vector<TermEntry> sorted_term_entries(const IndexingContext& ctx, const schema::Schema& schema,
                                           const OrderedPaths& paths) {
  std::vector<TermEntry> entries;
  entries.reserve(ctx.term_table.len());
  for (const auto& [key, value_addr] : ctx.term_table.iter()) {
    // Keys are whole terms that the writers built: a header at least.
    KX_ASSERT(key.size() >= schema::TERM_METADATA_LENGTH);
    TermEntry entry;
    entry.field = load_be32(key.data());
    entry.value_addr = value_addr;
    if (is_json_field(schema, entry.field)) {
      KX_ASSERT(key.size() >= schema::TERM_METADATA_LENGTH + 4);
      const uint32_t unordered = load_be32(key.data() + schema::TERM_METADATA_LENGTH);
      KX_ASSERT(unordered < paths.unordered_to_ordered.size());
      entry.ordered_path_id = paths.unordered_to_ordered[unordered];
      entry.term_part = key.subspan(schema::TERM_METADATA_LENGTH + 4);
    } else {
      entry.term_part = key.subspan(schema::TERM_METADATA_LENGTH);
    }
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return bytes_less(a.term_part, b.term_part);
  });
  return entries;
}

}  // namespace kestrix::postings
