// Each advance first moves every stream of the current key on by one key and
// pushes those that still have one into the heap, then pops the smallest
// stream and every stream after it that stands on the same key bytes.
#include "kestrix_columnar/columnar/merge/term_merger.h"

#include <algorithm>

namespace kestrix_columnar::columnar::merge {

TermMerger::TermMerger(std::vector<TermsWithSegmentOrd> streams) : streams_(std::move(streams)) {
  current_.reserve(streams_.size());
  heap_.reserve(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
}

bool TermMerger::greater(size_t a, size_t b) const {
  const std::span<const uint8_t> ka = streams_[a].terms.key();
  const std::span<const uint8_t> kb = streams_[b].terms.key();
  if (std::lexicographical_compare(kb.begin(), kb.end(), ka.begin(), ka.end())) return true;
  if (std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end())) return false;
  return streams_[a].segment_ord > streams_[b].segment_ord;
}

bool TermMerger::advance() {
  if (error_.has_value()) return false;
  const auto cmp = [this](size_t a, size_t b) { return greater(a, b); };
  for (const size_t i : current_) {
    if (streams_[i].terms.advance()) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), cmp);
    } else if (kx::IoResult<void> s = streams_[i].terms.status(); s.is_err()) {
      error_ = std::move(s).error();
      current_.clear();
      return false;
    }
  }
  current_.clear();
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  current_.push_back(heap_.back());
  heap_.pop_back();
  const std::span<const uint8_t> key = streams_[current_.front()].terms.key();
  while (!heap_.empty()) {
    const std::span<const uint8_t> top = streams_[heap_.front()].terms.key();
    if (!std::equal(top.begin(), top.end(), key.begin(), key.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  return true;
}

kx::IoResult<void> TermMerger::status() const {
  if (error_.has_value()) return kx::Err(*error_);
  return {};
}

}  // namespace kestrix_columnar::columnar::merge
