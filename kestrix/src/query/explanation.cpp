/*
 * Renders an explanation tree as text, parents before children and two spaces deeper per level,
 * with an explicit stack in place of recursion.
 */
#include "kestrix/query/explanation.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>
#include <vector>

#include "kx/debug.h"

namespace kestrix::query {

std::string Explanation::debug() const {
  std::string out;
  std::vector<std::pair<const Explanation*, size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    const std::string indent(2 * depth, ' ');
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", indent, node->value_,
                   kx::quote(node->description_));
    for (const std::string& text : node->context_) {
      fmt::format_to(std::back_inserter(out), "{}  context {}\n", indent, kx::quote(text));
    }
    // Pushed in reverse, because the stack hands back the last entry first and children must print
    // in stored order.
    for (auto it = node->details_.rbegin(); it != node->details_.rend(); ++it) {
      stack.emplace_back(&*it, depth + 1);
    }
  }
  return out;
}

}  // namespace kestrix::query
