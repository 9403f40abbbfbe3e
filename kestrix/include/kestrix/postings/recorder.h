// The posting recorders: one term's postings while its segment is indexed, as
// a fixed-size record stored as the term's value in the term table, whose
// bytes (VInt doc deltas, then frequencies or positions) grow in a list in
// the postings arena. Copied out, updated and copied back on every use; the
// last document stays open until the flush replays the list. One indexing
// thread; nothing is allocated per posting beyond the list's blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix_common/binary.h"
#include "kestrix_stacker/expull.h"
#include "kestrix_stacker/memory_arena.h"
#include "kx/assert.h"

namespace kestrix::postings {

// Scratch space of the flush, reused for every term of one field.
struct SerializeBuffers {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> positions;

  void clear() {
    bytes.clear();
    positions.clear();
  }
};

// Where a recorder replays its postings: the field serializer, or a test's
// record of the calls.
template <class S>
concept PostingSink = requires(S& sink, DocId doc, uint32_t tf, std::span<const uint32_t> deltas) {
  sink.write_doc(doc, tf, deltas);
};

namespace recorder_detail {

inline void append_vint(kestrix_stacker::ExpUnrolledLinkedList& list,
                        kestrix_stacker::MemoryArena& arena, uint32_t value) {
  // A 32-bit value takes at most 5 VInt bytes.
  kestrix_stacker::ExpUnrolledLinkedListWriter(list, arena).extend_with<5>([value](uint8_t* out) {
    return kestrix_common::VInt{value}.serialize_into(out);
  });
}

// Our own recorders wrote these bytes: a VInt that does not end within 5
// bytes or before the list does is a broken invariant.
inline uint32_t read_vint(std::span<const uint8_t>& bytes) {
  kx::IoResult<uint32_t> value = kestrix_common::read_u32_vint(bytes);
  if (value.is_err()) KX_PANIC("Corrupted data. Invalid VInt 32");
  return value.value();
}

// The recorder's posting bytes, copied into the cleared buffers.
inline std::span<const uint8_t> read_list(const kestrix_stacker::ExpUnrolledLinkedList& list,
                                          const kestrix_stacker::MemoryArena& arena,
                                          SerializeBuffers& buffers) {
  buffers.clear();
  list.read_to_end(arena, buffers.bytes);
  return buffers.bytes;
}

}  // namespace recorder_detail

// Per document: VInt(doc - previous doc).
struct DocIdRecorder {
  static constexpr bool HAS_DOC_COUNT = false;

  kestrix_stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;

  void new_doc(DocId doc, kestrix_stacker::MemoryArena& arena) {
    recorder_detail::append_vint(stack, arena, doc - current_doc);
    current_doc = doc;
  }
  void record_position(uint32_t, kestrix_stacker::MemoryArena&) {}
  void finish_doc(kestrix_stacker::MemoryArena&) {}
  DocId last_doc() const { return current_doc; }
  uint32_t doc_count() const { return 0; }

  template <PostingSink S>
  void serialize(const kestrix_stacker::MemoryArena& arena, S& sink,
                 SerializeBuffers& buffers) const {
    std::span<const uint8_t> bytes = recorder_detail::read_list(stack, arena, buffers);
    DocId doc = 0;
    while (!bytes.empty()) {
      doc += recorder_detail::read_vint(bytes);
      sink.write_doc(doc, 0, {});
    }
  }
};

// Per document: VInt(doc - previous doc), then VInt(term frequency) for
// every document but the last, whose frequency is current_tf.
struct TermFrequencyRecorder {
  static constexpr bool HAS_DOC_COUNT = true;

  kestrix_stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t term_doc_freq = 0;

  void new_doc(DocId doc, kestrix_stacker::MemoryArena& arena) {
    ++term_doc_freq;
    recorder_detail::append_vint(stack, arena, doc - current_doc);
    current_doc = doc;
  }
  void record_position(uint32_t, kestrix_stacker::MemoryArena&) { ++current_tf; }
  void finish_doc(kestrix_stacker::MemoryArena& arena) {
    recorder_detail::append_vint(stack, arena, current_tf);
    current_tf = 0;
  }
  DocId last_doc() const { return current_doc; }
  uint32_t doc_count() const { return term_doc_freq; }

  template <PostingSink S>
  void serialize(const kestrix_stacker::MemoryArena& arena, S& sink,
                 SerializeBuffers& buffers) const {
    std::span<const uint8_t> bytes = recorder_detail::read_list(stack, arena, buffers);
    DocId doc = 0;
    while (!bytes.empty()) {
      doc += recorder_detail::read_vint(bytes);
      const uint32_t tf = bytes.empty() ? current_tf : recorder_detail::read_vint(bytes);
      sink.write_doc(doc, tf, {});
    }
  }
};

// Per document: VInt(doc - previous doc), VInt(position + 1) per occurrence,
// then VInt 0 (0x80) to end the document; the last document has no end mark.
struct TfAndPositionRecorder {
  static constexpr bool HAS_DOC_COUNT = true;

  kestrix_stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;
  uint32_t term_doc_freq = 0;

  void new_doc(DocId doc, kestrix_stacker::MemoryArena& arena) {
    ++term_doc_freq;
    recorder_detail::append_vint(stack, arena, doc - current_doc);
    current_doc = doc;
  }
  // Positions wrap at 32 bits, and a pre-tokenized value can name any: the
  // largest is kept one lower, since its position + 1 would be the end mark
  // and the rest of the list would replay as other documents.
  void record_position(uint32_t position, kestrix_stacker::MemoryArena& arena) {
    recorder_detail::append_vint(stack, arena, position == UINT32_MAX ? position : position + 1);
  }
  void finish_doc(kestrix_stacker::MemoryArena& arena) {
    recorder_detail::append_vint(stack, arena, 0);
  }
  DocId last_doc() const { return current_doc; }
  uint32_t doc_count() const { return term_doc_freq; }

  // Positions go out as deltas: the first position, then each minus the one
  // before (the stored values are position + 1, so prev starts at 1).
  template <PostingSink S>
  void serialize(const kestrix_stacker::MemoryArena& arena, S& sink,
                 SerializeBuffers& buffers) const {
    std::span<const uint8_t> bytes = recorder_detail::read_list(stack, arena, buffers);
    DocId doc = 0;
    while (!bytes.empty()) {
      doc += recorder_detail::read_vint(bytes);
      buffers.positions.clear();
      uint32_t prev = 1;
      while (!bytes.empty()) {
        const uint32_t v = recorder_detail::read_vint(bytes);
        if (v == 0) break;
        buffers.positions.push_back(v - prev);
        prev = v;
      }
      sink.write_doc(doc, static_cast<uint32_t>(buffers.positions.size()), buffers.positions);
    }
  }
};

static_assert(sizeof(DocIdRecorder) == 16);
static_assert(sizeof(TermFrequencyRecorder) == 24);
static_assert(sizeof(TfAndPositionRecorder) == 20);
static_assert(std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(std::is_trivially_copyable_v<TfAndPositionRecorder>);

// Records one occurrence (doc, position) into a recorder: a new one starts
// its first document, a known one ends its open document when doc moves on.
template <class R>
R record_occurrence(std::optional<R> existing, DocId doc, uint32_t position,
                    kestrix_stacker::MemoryArena& arena) {
  R recorder = existing.value_or(R{});
  if (!existing.has_value()) {
    recorder.new_doc(doc, arena);
  } else if (recorder.last_doc() != doc) {
    recorder.finish_doc(arena);
    recorder.new_doc(doc, arena);
  }
  recorder.record_position(position, arena);
  return recorder;
}

}  // namespace kestrix::postings
