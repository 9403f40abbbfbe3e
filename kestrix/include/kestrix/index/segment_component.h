// The files of a segment, by kind; SegmentMeta::relative_path names them.
#pragma once

#include <array>
#include <cstdint>

namespace kestrix::index {

enum class SegmentComponent : uint8_t {
  Postings,    // ".idx"
  Positions,   // ".pos"
  FastFields,  // ".fast"
  FieldNorms,  // ".fieldnorm"
  Terms,       // ".term"
  Store,       // ".store"
  TempStore,   // ".store.temp": only named in the file lists
  Delete,      // ".<delete opstamp>.del"
};

inline constexpr std::array<SegmentComponent, 8> ALL_SEGMENT_COMPONENTS = {
    SegmentComponent::Postings,   SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store,
    SegmentComponent::TempStore,  SegmentComponent::Delete};

}  // namespace kestrix::index
