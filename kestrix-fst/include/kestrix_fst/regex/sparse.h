// A set of program indices that remembers insertion order, with constant-time
// insert, membership test and clear. Both arrays hold one slot per program
// instruction. Plain value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kx/assert.h"

namespace kestrix_fst::regex {

class SparseSet {
 public:
  explicit SparseSet(size_t size) : dense_(size, 0), sparse_(size, 0) {}

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t capacity() const { return dense_.size(); }

  // The value must be below capacity() and not yet a member.
  void insert(uint32_t value) {
    KX_ASSERT(value < capacity() && len_ < capacity());
    dense_[len_] = value;
    sparse_[value] = static_cast<uint32_t>(len_);
    ++len_;
  }
  bool contains(uint32_t value) const {
    if (value >= capacity()) return false;
    const uint32_t slot = sparse_[value];
    return slot < len_ && dense_[slot] == value;
  }
  void clear() { len_ = 0; }

  // The members in insertion order; valid until the next insert or clear.
  std::span<const uint32_t> members() const { return {dense_.data(), len_}; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  size_t len_ = 0;
};

}  // namespace kestrix_fst::regex
