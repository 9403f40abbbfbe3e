// Segment metas and the JSON form of "meta.json"; layout in
// docs/formats/meta_json.md. The writer builds an ordered JSON value (the
// schema's own from schema_to_json) and dumps it with an indent of two; the
// reader walks the events of the strict JSON cursor and reports the first
// problem met in document order.
#include "kestrix/index/index_meta.h"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "kestrix/schema/schema_json.h"
#include "kx/assert.h"
#include "kx/debug.h"

namespace kestrix::index {
namespace {

using kestrix_common::JsonCursor;
using kestrix_common::JsonEvent;
using kestrix_common::JsonResult;
using Kind = JsonEvent::Kind;
using Json = nlohmann::ordered_json;

// Gives the fixed suffix of a component's file. Delete has none, because its name carries an
// opstamp; relative_path handles it before calling here.
std::string_view extension(SegmentComponent component) {
  switch (component) {
    case SegmentComponent::Postings: return ".idx";
    case SegmentComponent::Positions: return ".pos";
    case SegmentComponent::FastFields: return ".fast";
    case SegmentComponent::FieldNorms: return ".fieldnorm";
    case SegmentComponent::Terms: return ".term";
    case SegmentComponent::Store: return ".store";
    case SegmentComponent::TempStore: return ".store.temp";
    case SegmentComponent::Delete: break;
  }
  return "";
}

// An object of named members: on_field(i) reads the value of fields[i]; the
// values of other keys are skipped, and any key given twice is refused.
template <size_t N, class OnField>
JsonResult<const JsonEvent*> read_members(JsonCursor& cursor, std::string_view expected,
                                          const std::array<std::string_view, N>& fields,
                                          OnField&& on_field) {
  // The event returned on success is kept by callers as the place to report a missing field, which
  // can only be known once the object has ended.
  return cursor.read_object(expected,
                            [&](std::string_view key, const JsonEvent&) -> JsonResult<void> {
                              for (size_t i = 0; i < N; ++i) {
                                // The callers' switches depend on the position in fields, so
                                // reordering an array means reordering its cases as well.
                                if (fields[i] == key) return on_field(i);
                              }
                              // The value must still be consumed, or the cursor would not stand at
                              // the next key. Unknown members are thus accepted on reading but
                              // lost when the metas are saved again.
                              return cursor.skip_value();
                            });
}

Json settings_json(const IndexSettings& settings) {
  Json out = Json::object();
  out["docstore_compression"] = store::compressor_name(settings.docstore_compression);
  // Written only when false. If the member is absent, read_settings keeps the value of a
  // default-constructed IndexSettings.
  if (!settings.docstore_compress_dedicated_thread) {
    out["docstore_compress_dedicated_thread"] = false;
  }
  out["docstore_blocksize"] = static_cast<uint64_t>(settings.docstore_blocksize);
  return out;
}

// The temporary store flag is left out of the JSON; read_segment sets it to false on the way back.
Json segment_json(const InnerSegmentMeta& meta) {
  Json out = Json::object();
  out["segment_id"] = meta.segment_id.hyphenated();
  out["max_doc"] = meta.max_doc;
  if (meta.deletes.has_value()) {
    Json deletes = Json::object();
    deletes["num_deleted_docs"] = meta.deletes->num_deleted_docs;
    deletes["opstamp"] = meta.deletes->opstamp;
    out["deletes"] = std::move(deletes);
  } else {
    // Segments without deletes get an explicit null, which read_deletes turns back into an empty
    // optional.
    out["deletes"] = nullptr;
  }
  return out;
}

// Shared by tracked and untracked metas, so both produce the same layout. inner_of maps a list
// element to the InnerSegmentMeta to be written.
template <class Segments, class InnerOf>
std::string meta_json(const IndexSettings& settings, const Segments& segments, InnerOf inner_of,
                      const schema::Schema& schema, Opstamp opstamp,
                      const std::optional<std::string>& payload) {
  // The JSON type keeps insertion order, so the order of these statements is the order of members
  // in the file.
  Json out = Json::object();
  out["index_settings"] = settings_json(settings);
  Json list = Json::array();
  for (const auto& segment : segments) list.push_back(segment_json(inner_of(segment)));
  out["segments"] = std::move(list);
  out["schema"] = schema::schema_to_json(schema);
  out["opstamp"] = opstamp;
  // An absent payload leaves the member out, unlike deletes, which is written as null.
  if (payload.has_value()) out["payload"] = *payload;
  // Non-ASCII characters are written as they are. With the replace handler, invalid UTF-8 in a
  // string becomes U+FFFD instead of making dump throw, which also keeps the file acceptable to
  // the UTF-8 check in load_metas.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

JsonResult<IndexSettings> read_settings(JsonCursor& cursor) {
  static constexpr std::array<std::string_view, 3> FIELDS = {
      "docstore_compression", "docstore_compress_dedicated_thread", "docstore_blocksize"};
  // No member is required: whatever the object omits keeps its default.
  IndexSettings settings;
  KX_TRY(
      read_members(cursor, "struct IndexSettings", FIELDS, [&](size_t field) -> JsonResult<void> {
        switch (field) {
          case 0: {
            KX_TRY(settings.docstore_compression, store::read_compressor(cursor));
            return {};
          }
          case 1: {
            KX_TRY(settings.docstore_compress_dedicated_thread, cursor.read_bool());
            return {};
          }
          default: {
            KX_TRY(uint64_t blocksize, cursor.read_u64());
            settings.docstore_blocksize = static_cast<size_t>(blocksize);
            return {};
          }
        }
      }));
  return settings;
}

JsonResult<SegmentId> read_segment_id(JsonCursor& cursor) {
  const JsonEvent& event = cursor.next();
  if (event.kind != Kind::String)
    return kx::Err(cursor.invalid_type(event, "a formatted UUID string"));
  // parse knows the reason but not the place, so the cursor adds the position of the string just
  // read.
  KX_TRY(SegmentId id, SegmentId::parse(event.text),
         [&](std::string reason) { return cursor.error_after(event, std::move(reason)); });
  return id;
}

// Null, or an object with both members.
JsonResult<std::optional<DeleteMeta>> read_deletes(JsonCursor& cursor) {
  // Peeks first, because an object's opening event has to stay in the cursor for read_members.
  if (cursor.peek().kind == Kind::Null) {
    cursor.next();
    return std::optional<DeleteMeta>();
  }
  static constexpr std::array<std::string_view, 2> FIELDS = {"num_deleted_docs", "opstamp"};
  // Optionals tell a missing member from a stored 0, which is a valid value for both.
  std::optional<uint32_t> num_deleted_docs;
  std::optional<Opstamp> opstamp;
  KX_TRY(const JsonEvent* end,
         read_members(cursor, "struct DeleteMeta", FIELDS, [&](size_t field) -> JsonResult<void> {
           if (field == 0) {
             KX_TRY(num_deleted_docs, cursor.read_u32());
           } else {
             KX_TRY(opstamp, cursor.read_u64());
           }
           return {};
         }));
  // When both members are missing, only this first one is reported.
  if (!num_deleted_docs.has_value()) {
    return kx::Err(cursor.error_after(*end, "missing field `num_deleted_docs`"));
  }
  if (!opstamp.has_value()) return kx::Err(cursor.error_after(*end, "missing field `opstamp`"));
  return std::optional<DeleteMeta>(DeleteMeta{*num_deleted_docs, *opstamp});
}

JsonResult<InnerSegmentMeta> read_segment(JsonCursor& cursor) {
  static constexpr std::array<std::string_view, 3> FIELDS = {"segment_id", "max_doc", "deletes"};
  std::optional<SegmentId> id;
  std::optional<uint32_t> max_doc;
  // Needs no presence check: a segment without the member and one with null both end up with no
  // deletes.
  std::optional<DeleteMeta> deletes;
  KX_TRY(const JsonEvent* end,
         read_members(cursor, "struct SegmentMeta", FIELDS, [&](size_t field) -> JsonResult<void> {
           switch (field) {
             case 0: {
               KX_TRY(id, read_segment_id(cursor));
               return {};
             }
             case 1: {
               KX_TRY(max_doc, cursor.read_u32());
               return {};
             }
             default: {
               KX_TRY(deletes, read_deletes(cursor));
               return {};
             }
           }
         }));
  if (!id.has_value()) return kx::Err(cursor.error_after(*end, "missing field `segment_id`"));
  if (!max_doc.has_value()) return kx::Err(cursor.error_after(*end, "missing field `max_doc`"));
  // Our writer never stores more deletions than documents; such a record
  // would make the live count wrap around.
  if (deletes.has_value() && deletes->num_deleted_docs > *max_doc) {
    return kx::Err(cursor.error_after(
        *end, fmt::format("invalid value: `num_deleted_docs` {}, expected at most `max_doc` {}",
                          deletes->num_deleted_docs, *max_doc)));
  }
  // Read from the file: the temporary store is not part of a committed segment.
  return InnerSegmentMeta(*id, *max_doc, deletes, false);
}

JsonResult<UntrackedIndexMeta> read_index_meta(JsonCursor& cursor) {
  static constexpr std::array<std::string_view, 5> FIELDS = {"index_settings", "segments", "schema",
                                                             "opstamp", "payload"};
  // Settings and payload may be missing from the file; segments, schema and opstamp are required
  // and checked after the object ends.
  IndexSettings settings;
  // The optional separates a missing list from an empty one, which is what a new index stores.
  std::optional<std::vector<InnerSegmentMeta>> segments;
  std::optional<schema::Schema> schema;
  std::optional<Opstamp> opstamp;
  std::optional<std::string> payload;
  KX_TRY(const JsonEvent* end,
         read_members(cursor, "struct IndexMeta", FIELDS, [&](size_t field) -> JsonResult<void> {
           switch (field) {
             case 0: {
               KX_TRY(settings, read_settings(cursor));
               return {};
             }
             case 1: {
               // Filled locally and assigned only once the array has been read to its end. File
               // order is kept, and repeated ids are not noticed here; load_metas looks for them
               // afterwards.
               std::vector<InnerSegmentMeta> list;
               KX_TRY(cursor.read_array("a sequence", [&]() -> JsonResult<void> {
                 KX_TRY(InnerSegmentMeta segment, read_segment(cursor));
                 list.push_back(std::move(segment));
                 return {};
               }));
               segments = std::move(list);
               return {};
             }
             case 2: {
               KX_TRY(schema, schema::read_schema(cursor));
               return {};
             }
             case 3: {
               KX_TRY(opstamp, cursor.read_u64());
               return {};
             }
             default: {
               // A null payload counts as no payload. The null has to be consumed here, because
               // read_string below expects a string.
               if (cursor.peek().kind == Kind::Null) {
                 cursor.next();
                 payload.reset();
                 return {};
               }
               KX_TRY(payload, cursor.read_string());
               return {};
             }
           }
         }));
  // Checked in a fixed order, so a file lacking several members names just the first of them.
  if (!segments.has_value()) return kx::Err(cursor.error_after(*end, "missing field `segments`"));
  if (!schema.has_value()) return kx::Err(cursor.error_after(*end, "missing field `schema`"));
  if (!opstamp.has_value()) return kx::Err(cursor.error_after(*end, "missing field `opstamp`"));
  return UntrackedIndexMeta{std::move(*segments), settings, std::move(*schema), *opstamp,
                            std::move(payload)};
}

}  // namespace

std::string DeleteMeta::debug() const {
  return kx::DebugStruct("DeleteMeta")
      .field("num_deleted_docs", num_deleted_docs)
      .field("opstamp", opstamp)
      .finish();
}

// Each construction allocates its own flag. It is atomic and held by pointer, so it can be cleared
// through a const SegmentMeta, by another thread if need be.
InnerSegmentMeta::InnerSegmentMeta(SegmentId id, uint32_t num_docs,
                                   std::optional<DeleteMeta> deleted, bool temp_store)
    : segment_id(id),
      max_doc(num_docs),
      deletes(deleted),
      include_temp_doc_store(std::make_shared<std::atomic<bool>>(temp_store)) {}

bool InnerSegmentMeta::operator==(const InnerSegmentMeta& other) const {
  // The temporary store flag is left out, so a segment compares equal before and after its
  // temporary store is dropped.
  return segment_id == other.segment_id && max_doc == other.max_doc && deletes == other.deletes;
}

std::string InnerSegmentMeta::debug() const {
  return kx::DebugStruct("InnerSegmentMeta")
      .field("segment_id", segment_id)
      .field("max_doc", max_doc)
      .field("deletes", deletes)
      .field("include_temp_doc_store", include_temp_doc_store->load(std::memory_order_relaxed))
      .finish();
}

uint32_t SegmentMeta::num_deleted_docs() const {
  // No delete record counts as 0 deleted documents.
  return deletes().has_value() ? deletes()->num_deleted_docs : 0;
}

std::optional<Opstamp> SegmentMeta::delete_opstamp() const {
  // Empty means no deletes were recorded, which differs from deletes at opstamp 0.
  if (!deletes().has_value()) return std::nullopt;
  return deletes()->opstamp;
}

bool SegmentMeta::include_temp_doc_store() const {
  // Relaxed order is enough for the flag's own value, but it orders no other memory: seeing false
  // tells a thread nothing about other writes.
  return tracked_->include_temp_doc_store->load(std::memory_order_relaxed);
}

void SegmentMeta::clear_temp_store_flag() const {
  // Const because the flag lies behind a pointer. Later calls to file_names on this meta no longer
  // list the temporary store.
  tracked_->include_temp_doc_store->store(false, std::memory_order_relaxed);
}

std::filesystem::path SegmentMeta::relative_path(SegmentComponent component) const {
  std::string name = id().uuid_string();
  if (component == SegmentComponent::Delete) {
    // Deletes at opstamp 17 give a name ending in ".17.del", so a new delete opstamp gets a new
    // file instead of reusing the earlier one. Without deletes the number is 0.
    name += fmt::format(".{}.del", delete_opstamp().value_or(0));
  } else {
    name += extension(component);
  }
  return name;
}

std::set<std::filesystem::path> SegmentMeta::file_names() const {
  // Loaded once, so the whole set is built from one view of the flag even if another thread clears
  // it meanwhile.
  const bool temp_store = include_temp_doc_store();
  std::set<std::filesystem::path> names;
  for (SegmentComponent component : ALL_SEGMENT_COMPONENTS) {
    if (component == SegmentComponent::TempStore && !temp_store) continue;
    // These are names the segment may use, not proof that the files exist: the delete file is
    // listed even for a segment without deletes, as ".0.del".
    names.insert(relative_path(component));
  }
  return names;
}

// Returns a new tracked meta with the same id and max_doc and leaves this one unchanged. Earlier
// deletes are replaced, not added to, so the count passed must be the total.
SegmentMeta SegmentMeta::with_deletes(uint32_t num_deleted_docs, Opstamp opstamp) const {
  // Equality is allowed, as all documents may be deleted. Going past it would make the live count
  // wrap, and read_segment would refuse the saved record.
  if (num_deleted_docs > max_doc())
    KX_PANIC("There cannot be more deleted docs than there are docs.");
  // Mapping the tracked object makes the derived meta tracked as well. It gets a fresh flag set to
  // true, so clearing the flag on one of the two does not affect the other.
  return SegmentMeta(tracked_.map([&](const InnerSegmentMeta& inner) {
    return InnerSegmentMeta(inner.segment_id, inner.max_doc, DeleteMeta{num_deleted_docs, opstamp},
                            true);
  }));
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  // The count can be set only once, on a meta created with 0 documents: a segment that already has
  // a count must keep it.
  KX_ASSERT(this->max_doc() == 0);
  KX_ASSERT_MSG(!deletes().has_value(), "assertion failed: self.tracked.deletes.is_none()");
  return SegmentMeta(tracked_.map([&](const InnerSegmentMeta& inner) {
    return InnerSegmentMeta(inner.segment_id, max_doc, std::nullopt, true);
  }));
}

std::string SegmentMeta::debug() const { return "Tracked(" + tracked_->debug() + ")"; }

// Consumes the untracked metas: schema, payload and each segment are moved out, so the source must
// not be used afterwards.
IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) && {
  IndexMeta meta{index_settings, {}, std::move(schema), opstamp, std::move(payload)};
  meta.segments.reserve(segments.size());
  // Keeps the file order. The inventory knows of a segment as soon as track is called, so checks
  // that may refuse the metas belong before this method.
  for (InnerSegmentMeta& segment : segments) {
    meta.segments.emplace_back(inventory.track(std::move(segment)));
  }
  return meta;
}

// The lambda spells out its reference return type; with a deduced one, each segment would be
// copied just to be written.
std::string index_meta_to_json(const IndexMeta& meta) {
  return meta_json(
      meta.index_settings, meta.segments,
      [](const SegmentMeta& s) -> const InnerSegmentMeta& { return s.inner(); }, meta.schema,
      meta.opstamp, meta.payload);
}

std::string index_meta_to_json(const UntrackedIndexMeta& meta) {
  return meta_json(
      meta.index_settings, meta.segments,
      [](const InnerSegmentMeta& s) -> const InnerSegmentMeta& { return s; }, meta.schema,
      meta.opstamp, meta.payload);
}

// Checks structure and the limits within each segment. Rules across segments, such as distinct
// ids, and tracking are left to load_metas.
kestrix_common::JsonResult<UntrackedIndexMeta> index_meta_from_json(std::string_view text) {
  return kestrix_common::read_document(text, read_index_meta);
}

}  // namespace kestrix::index
