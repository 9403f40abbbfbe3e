#include "kestrix/termdict/fst_termdict/merger.h"

#include <algorithm>

namespace kestrix::termdict::fst_termdict {

bool TermMerger::advance() {
  if (error_->has_value()) return false;
  auto item = union_.next();
  // A stream that ended on damage ends the merge: the union would go on
  // without its terms.
  if (!item.has_value() || error_->has_value()) return false;
  key_.assign(item->first.begin(), item->first.end());
  current_.clear();
  for (const kestrix_fst::raw::IndexedOutput& output : item->second) {
    current_.push_back({output.index, output.value});
  }
  std::stable_sort(current_.begin(), current_.end(),
                   [](const SegmentTermOrdinal& a, const SegmentTermOrdinal& b) {
                     return a.segment_ord < b.segment_ord;
                   });
  return true;
}

}  // namespace kestrix::termdict::fst_termdict
