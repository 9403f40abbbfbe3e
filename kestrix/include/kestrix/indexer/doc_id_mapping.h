// SegmentDocIdMapping: the document numbering of a merged segment, built by
// the index merger before it writes anything: for every new document id the
// address of the source document it comes from, and the sources' alive sets.
// An immutable value; the alive sets share their bytes with the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/fastfield/alive_bitset.h"

namespace kestrix::indexer {

enum class MappingType {
  Stacked,              // no source has a deleted document
  StackedWithDeletions  // at least one has
};

class SegmentDocIdMapping {
 public:
  // new_to_old[i] is the source address of new document i; one alive set
  // entry per source, absent for a source without one.
  SegmentDocIdMapping(std::vector<DocAddress> new_to_old,
                      std::vector<std::optional<fastfield::AliveBitSet>> alive_bitsets,
                      MappingType mapping_type)
      : new_to_old_(std::move(new_to_old)),
        alive_bitsets_(std::move(alive_bitsets)),
        mapping_type_(mapping_type) {}

  // Entry i: the source document of new document i.
  std::span<const DocAddress> new_to_old() const { return new_to_old_; }
  uint32_t num_docs() const { return static_cast<uint32_t>(new_to_old_.size()); }
  // Per source, in merge order.
  const std::vector<std::optional<fastfield::AliveBitSet>>& alive_bitsets() const {
    return alive_bitsets_;
  }
  MappingType mapping_type() const { return mapping_type_; }
  bool is_stacked() const { return mapping_type_ == MappingType::Stacked; }

 private:
  std::vector<DocAddress> new_to_old_;
  std::vector<std::optional<fastfield::AliveBitSet>> alive_bitsets_;
  MappingType mapping_type_;
};

}  // namespace kestrix::indexer
