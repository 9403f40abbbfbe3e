// RangeDocSet: the documents of a fast-field column with a value in an
// inclusive range, found window by window of doc ids. The window starts at
// 128 doc ids and doubles with each refill up to 100,000 while a scan runs
// on; a seek 128 or more doc ids away from the previous seek's target (and
// the first seek) brings it back to 128, so sparse seeks stay cheap. A doc
// set for the first few matches only (a top of hits of a constant score)
// caps its windows lower, so that the window of the first match holds few
// more. One buffer of matching doc ids is reused for every window. One
// thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/query/doc_set.h"
#include "kestrix_columnar/columnar/reader/column.h"

namespace kestrix::query {

inline constexpr uint32_t RANGE_DOC_SET_INITIAL_WINDOW = 128;
inline constexpr uint32_t RANGE_DOC_SET_MAX_WINDOW = 100'000;
// The cap of a doc set that yields its first matches only: blocks of
// values outside the range cost little to pass, matches a copy each.
inline constexpr uint32_t RANGE_DOC_SET_FIRST_MATCHES_WINDOW = 4096;

// T is the column's value type: the order-preserving u64 form, or an IP
// address.
template <class T>
class RangeDocSet final : public DocSet {
 public:
  using Column = kestrix_columnar::columnar::Column<T>;
  using ValueRange = kestrix_columnar::column_values::ValueRange<T>;

  // Positioned on the first match; max_window (at least the initial one)
  // caps the windows. The column's values are shared, so the doc set may
  // outlive the reader it came from.
  RangeDocSet(ValueRange range, Column column, uint32_t max_window = RANGE_DOC_SET_MAX_WINDOW)
      : range_(std::move(range)),
        column_(std::move(column)),
        num_docs_(column_.num_docs()),
        max_window_(std::max(max_window, RANGE_DOC_SET_INITIAL_WINDOW)) {
    buffer_.reserve(32);
    refill();
  }

  DocId advance() override {
    ++cursor_;
    if (cursor_ < buffer_.size()) return buffer_[cursor_];
    if (next_ >= num_docs_) {
      cursor_ = buffer_.size();
      return END_OF_DOCS;
    }
    refill();
    return doc();
  }

  DocId seek(DocId target) override {
    // The unsigned difference makes a backward jump count as far.
    if (!last_seek_ || target - *last_seek_ >= RANGE_DOC_SET_INITIAL_WINDOW) {
      window_ = RANGE_DOC_SET_INITIAL_WINDOW;
    }
    // Nothing between the buffer's end and the target needs scanning.
    if (target > next_) next_ = target;
    DocId doc = this->doc();
    while (doc < target) doc = advance();
    last_seek_ = target;
    return doc;
  }

  // The window's matches copied as a run, refilling as advance() does.
  size_t fill_buffer(std::span<DocId, DOC_BLOCK_LEN> out) override {
    size_t n = 0;
    while (n < DOC_BLOCK_LEN && cursor_ < buffer_.size()) {
      const size_t take = std::min(DOC_BLOCK_LEN - n, buffer_.size() - cursor_);
      std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(cursor_), take, out.begin() + n);
      n += take;
      cursor_ += take - 1;  // on the last one copied, which advance() leaves
      advance();
    }
    return n;
  }

  DocId doc() const override { return cursor_ < buffer_.size() ? buffer_[cursor_] : END_OF_DOCS; }
  uint32_t size_hint() const override { return num_docs_; }

  // The current scan window, in doc ids.
  uint32_t window() const { return window_; }

 private:
  // Scans windows from next_ until one holds a match or the column ends.
  void refill() {
    std::optional<DocId> last_doc;
    for (;;) {
      const uint64_t window_end = std::min<uint64_t>(uint64_t{next_} + window_, num_docs_);
      if (!buffer_.empty()) last_doc = buffer_.back();
      cursor_ = 0;
      if (next_ < window_end) {
        column_.get_docids_for_value_range(range_, {next_, static_cast<DocId>(window_end)},
                                           buffer_);
      } else {
        buffer_.clear();
      }
      // A multivalued document met at the end of the previous window comes
      // once.
      while (last_doc && cursor_ < buffer_.size() && buffer_[cursor_] == *last_doc) ++cursor_;
      const bool reached_end = uint64_t{next_} + window_ >= num_docs_;
      next_ = std::max<DocId>(next_, static_cast<DocId>(window_end));
      if (reached_end) return;
      window_ = std::min(window_ * 2, max_window_);
      if (cursor_ < buffer_.size()) return;
    }
  }

  ValueRange range_;
  Column column_;
  uint32_t num_docs_;
  uint32_t max_window_;
  std::vector<DocId> buffer_;  // the matches of the last window scanned
  size_t cursor_ = 0;          // into buffer_; past it once exhausted
  DocId next_ = 0;             // the first doc id not yet scanned
  uint32_t window_ = RANGE_DOC_SET_INITIAL_WINDOW;
  std::optional<DocId> last_seek_;
};

}  // namespace kestrix::query
