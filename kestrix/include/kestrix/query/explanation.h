// Explanation: the tree that tells how a score was computed, as the explain
// operations of weights and queries return it. Each node has a description,
// a value fixed when the node is made (never recomputed from its children),
// its children in order and context texts. A plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"

namespace kestrix::query {

class Explanation {
 public:
  Explanation(std::string description, Score value)
      : description_(std::move(description)), value_(value) {}

  const std::string& description() const { return description_; }
  Score value() const { return value_; }
  // Children in the order they were added; empty when none were.
  const std::vector<Explanation>& details() const { return details_; }
  const std::vector<std::string>& context() const { return context_; }

  void add_detail(Explanation child) { details_.push_back(std::move(child)); }
  // A child without children of its own.
  void add_const(std::string description, Score value) {
    details_.emplace_back(std::move(description), value);
  }
  void add_context(std::string text) { context_.push_back(std::move(text)); }

  // An indented tree, one node a line: the value (shortest form that reads
  // back to the same float), the quoted description, then the context
  // texts and the children one level deeper. Two trees with equal debug
  // forms are equal bit for bit.
  std::string debug() const;

  bool operator==(const Explanation&) const = default;

 private:
  std::string description_;
  Score value_;
  std::vector<Explanation> details_;
  std::vector<std::string> context_;
};

}  // namespace kestrix::query
