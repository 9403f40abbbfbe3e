/*
 * Holds sets of 32-bit values as sorted ranges, and the tree a pattern is parsed into, whose nodes
 * are built by static factory functions. The set operations rely on one shared form, sorted ranges
 * with a gap between neighbours, which canonicalize() restores after ranges are appended. The
 * factories simplify as they build and record each node's depth, counted up from 0 at the leaves.
 * That depth lets a caller refuse deep trees, and it lets the destructor return at once for a leaf
 * and take other trees apart with a work list instead of recursion.
 */
#include "kestrix_fst/regex/syntax/hir.h"

#include <fmt/format.h>

#include <algorithm>

#include "kx/assert.h"
#include "kx/debug.h"

namespace kestrix_fst::regex::syntax {

IntervalSet::IntervalSet(std::vector<Range> ranges) : ranges_(std::move(ranges)) { canonicalize(); }

// Finds the first range that starts above value; the range before it is the one candidate. With
// 10-20 30-40 and value 25, that candidate is 10-20, and 25 <= 20 fails.
bool IntervalSet::contains(uint32_t value) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                             [](uint32_t v, const Range& r) { return v < r.start; });
  if (it == ranges_.begin()) return false;
  return value <= std::prev(it)->end;
}

// Each call restores the canonical form, so many ranges are cheaper to collect in a vector and
// pass to the constructor at once.
void IntervalSet::push(uint32_t start, uint32_t end) {
  KX_ASSERT(start <= end);
  ranges_.push_back({start, end});
  canonicalize();
}

void IntervalSet::canonicalize() {
  bool canonical = true;
  // The order test comes first because the subtraction is unsigned and would wrap if the ranges
  // overlapped. Neighbours such as 1-3 4-6 differ by 1 and so still need merging.
  for (size_t i = 1; i < ranges_.size() && canonical; ++i) {
    // Sorted, disjoint and with a gap between neighbours.
    canonical = ranges_[i - 1].end < ranges_[i].start && ranges_[i].start - ranges_[i - 1].end > 1;
  }
  if (canonical) return;
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Range> merged;
  merged.reserve(ranges_.size());
  for (const Range& r : ranges_) {
    // Merge when overlapping or adjacent; end + 1 cannot overflow in the
    // domains used here (at most 0x10FFFF).
    if (!merged.empty() && r.start <= merged.back().end + 1) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

void IntervalSet::union_with(const IntervalSet& other) {
  if (other.ranges_.empty()) return;
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  canonicalize();
}

// Walks both sorted lists together. The result needs no canonicalize(): two adjacent values
// present in both sets lie in one range of each, so they land in one output range.
void IntervalSet::intersect(const IntervalSet& other) {
  std::vector<Range> out;
  size_t i = 0;
  size_t j = 0;
  while (i < ranges_.size() && j < other.ranges_.size()) {
    const Range& a = ranges_[i];
    const Range& b = other.ranges_[j];
    uint32_t lo = std::max(a.start, b.start);
    uint32_t hi = std::min(a.end, b.end);
    if (lo <= hi) out.push_back({lo, hi});
    // The range that ends first cannot meet anything further on. On a tie b is dropped, and a
    // falls away on a later turn.
    if (a.end < b.end) {
      ++i;
    } else {
      ++j;
    }
  }
  ranges_ = std::move(out);
}

void IntervalSet::difference(const IntervalSet& other) {
  std::vector<Range> out;
  size_t j = 0;
  // a is a copy whose start moves up as pieces are cut away. From 10-20 minus 12-14, 10-11 is
  // pushed, a becomes 15-20, and that remainder is pushed after the inner loop.
  for (Range a : ranges_) {
    while (j < other.ranges_.size() && other.ranges_[j].end < a.start) ++j;
    // j skips just the ranges that end before a. A second index does the cutting, because a range
    // that reaches past a may also cut the next one.
    size_t k = j;
    bool left = true;
    while (k < other.ranges_.size() && other.ranges_[k].start <= a.end) {
      const Range& b = other.ranges_[k];
      if (b.start > a.start) out.push_back({a.start, b.start - 1});
      if (b.end >= a.end) {
        left = false;
        break;
      }
      a.start = b.end + 1;
      ++k;
    }
    if (left) out.push_back(a);
  }
  ranges_ = std::move(out);
}

void IntervalSet::symmetric_difference(const IntervalSet& other) {
  // The common part has to be taken before union_with() changes this set. The result is the union
  // minus that part.
  IntervalSet both = *this;
  both.intersect(other);
  union_with(other);
  difference(both);
}

// Collects the gaps between the ranges within min-max and drops whatever lies outside. For 10-20
// within 0-255 this gives 0-9 21-255; an empty set gives the whole of min-max.
void IntervalSet::negate(uint32_t min, uint32_t max) {
  std::vector<Range> out;
  uint32_t next = min;
  bool done = false;
  for (const Range& r : ranges_) {
    if (r.end < min) continue;
    if (r.start > max) break;
    if (r.start > next) out.push_back({next, r.start - 1});
    if (r.end >= max) {
      done = true;
      break;
    }
    next = std::max(next, r.end + 1);
  }
  // Ranges handled without setting done end below max, so next is at most max here and the last
  // gap is not empty.
  if (!done) out.push_back({next, max});
  ranges_ = std::move(out);
}

namespace {

// Splits a range that spans the surrogates: 0-MAX becomes 0-D7FF E000-MAX. Negated sets may
// therefore be computed over plain 0-MAX beforehand.
IntervalSet without_surrogates(IntervalSet set) {
  set.difference(IntervalSet({{0xD800, 0xDFFF}}));
  set.intersect(IntervalSet({{0, ClassUnicode::MAX}}));
  return set;
}

std::string ranges_debug(const std::vector<IntervalSet::Range>& ranges) {
  std::string out;
  for (const IntervalSet::Range& r : ranges) {
    if (!out.empty()) out += ' ';
    if (r.start == r.end) {
      out += fmt::format("{:X}", r.start);
    } else {
      out += fmt::format("{:X}-{:X}", r.start, r.end);
    }
  }
  return out;
}

const char* look_name(Look look) {
  switch (look) {
    case Look::Start: return "Start";
    case Look::End: return "End";
    case Look::StartLine: return "StartLine";
    case Look::EndLine: return "EndLine";
    case Look::WordUnicode: return "WordUnicode";
    case Look::WordUnicodeNegate: return "WordUnicodeNegate";
    case Look::WordAscii: return "WordAscii";
    case Look::WordAsciiNegate: return "WordAsciiNegate";
  }
  return "?";
}

uint32_t max_depth(const std::vector<Hir>& subs) {
  uint32_t depth = 0;
  for (const Hir& h : subs) depth = std::max(depth, h.depth());
  return depth;
}

std::string list_debug(std::string_view name, const std::vector<Hir>& subs) {
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < subs.size(); ++i) {
    if (i > 0) out += ", ";
    out += subs[i].debug();
  }
  out += ')';
  return out;
}

}  // namespace

ClassUnicode::ClassUnicode(IntervalSet set) : set_(without_surrogates(std::move(set))) {}

ClassBytes::ClassBytes(IntervalSet set) : set_(std::move(set)) {
  KX_ASSERT(set_.is_empty() || set_.ranges().back().end <= 0xFF);
}

// Moves the direct children to out and leaves this node without any. The null checks matter
// because a node that was moved from or already emptied may still come through here.
void Hir::take_subs(std::vector<Hir>& out) {
  if (auto* rep = std::get_if<HirRepetition>(&kind_); rep != nullptr && rep->sub != nullptr) {
    out.push_back(std::move(*rep->sub));
    rep->sub.reset();
  } else if (auto* cap = std::get_if<HirCapture>(&kind_); cap != nullptr && cap->sub != nullptr) {
    out.push_back(std::move(*cap->sub));
    cap->sub.reset();
  } else if (auto* cat = std::get_if<HirConcat>(&kind_)) {
    for (Hir& h : cat->subs) out.push_back(std::move(h));
    cat->subs.clear();
  } else if (auto* alt = std::get_if<HirAlternation>(&kind_)) {
    for (Hir& h : alt->subs) out.push_back(std::move(h));
    alt->subs.clear();
  }
}

Hir::~Hir() {
  if (depth_ == 0) return;  // a leaf
  std::vector<Hir> work;
  take_subs(work);
  while (!work.empty()) {
    // The node is moved out before pop_back(), since take_subs() appends to work and could
    // reallocate it under a reference. By the end of the turn the node has no children, so its own
    // destructor does not descend.
    Hir node = std::move(work.back());
    work.pop_back();
    node.take_subs(work);
  }
}

Hir& Hir::operator=(Hir&& other) noexcept {
  if (this != &other) {
    // The old content goes to a local that is destroyed after the new content is in place, so a
    // deep old tree also goes through the work list.
    Hir old(std::move(*this));  // taken apart by its own destructor
    kind_ = std::move(other.kind_);
    depth_ = other.depth_;
  }
  return *this;
}

Hir Hir::empty() { return Hir(HirEmpty{}, 0); }

Hir Hir::literal(std::string bytes) {
  KX_ASSERT(!bytes.empty());
  return Hir(HirLiteral{std::move(bytes)}, 0);
}

Hir Hir::class_unicode(ClassUnicode cls) { return Hir(HirClass{std::move(cls)}, 0); }

Hir Hir::class_bytes(ClassBytes cls) { return Hir(HirClass{std::move(cls)}, 0); }

Hir Hir::look(Look look) { return Hir(HirLook{look}, 0); }

Hir Hir::repetition(uint32_t min, std::optional<uint32_t> max, bool greedy, Hir sub) {
  KX_ASSERT(!max.has_value() || min <= *max);
  // Read before sub is moved into the new node.
  uint32_t depth = sub.depth() + 1;
  return Hir(HirRepetition{min, max, greedy, std::make_unique<Hir>(std::move(sub))}, depth);
}

Hir Hir::capture(uint32_t index, std::optional<std::string> name, Hir sub) {
  uint32_t depth = sub.depth() + 1;
  return Hir(HirCapture{index, std::move(name), std::make_unique<Hir>(std::move(sub))}, depth);
}

// Drops empty items and joins neighbouring literals, so "a", empty, "b" becomes the one literal
// "ab". No item left gives the empty node, and a single one is returned as it is, without an extra
// level of depth.
Hir Hir::concat(std::vector<Hir> subs) {
  std::vector<Hir> merged;
  merged.reserve(subs.size());
  for (Hir& h : subs) {
    if (std::holds_alternative<HirEmpty>(h.kind_)) continue;
    if (auto* lit = std::get_if<HirLiteral>(&h.kind_); lit != nullptr && !merged.empty()) {
      if (auto* prev = std::get_if<HirLiteral>(&merged.back().kind_)) {
        prev->bytes += lit->bytes;
        continue;
      }
    }
    merged.push_back(std::move(h));
  }
  if (merged.empty()) return empty();
  if (merged.size() == 1) return std::move(merged.front());
  uint32_t depth = max_depth(merged) + 1;
  return Hir(HirConcat{std::move(merged)}, depth);
}

// Needs at least one branch. Unlike concat() it keeps empty branches, since each is an alternative
// of its own.
Hir Hir::alternation(std::vector<Hir> subs) {
  KX_ASSERT(!subs.empty());
  if (subs.size() == 1) return std::move(subs.front());
  uint32_t depth = max_depth(subs) + 1;
  return Hir(HirAlternation{std::move(subs)}, depth);
}

std::string Hir::debug() const {
  struct Printer {
    std::string operator()(const HirEmpty&) const { return "empty"; }
    std::string operator()(const HirLiteral& l) const { return "lit(" + kx::quote(l.bytes) + ")"; }
    std::string operator()(const HirClass& c) const {
      if (const auto* u = std::get_if<ClassUnicode>(&c.cls)) {
        return "uclass(" + ranges_debug(u->ranges()) + ")";
      }
      return "bclass(" + ranges_debug(std::get<ClassBytes>(c.cls).ranges()) + ")";
    }
    std::string operator()(const HirLook& l) const {
      return std::string("look(") + look_name(l.look) + ")";
    }
    // Writes the bounds as {2,5}, or {2,} without a maximum, and a '?' after them when the
    // repetition is not greedy.
    std::string operator()(const HirRepetition& r) const {
      std::string out = fmt::format("rep{{{},", r.min);
      if (r.max.has_value()) out += std::to_string(*r.max);
      out += '}';
      if (!r.greedy) out += '?';
      return out + "(" + r.sub->debug() + ")";
    }
    std::string operator()(const HirCapture& c) const {
      std::string out = "cap" + std::to_string(c.index);
      if (c.name.has_value()) out += "<" + *c.name + ">";
      return out + "(" + c.sub->debug() + ")";
    }
    std::string operator()(const HirConcat& c) const { return list_debug("cat", c.subs); }
    std::string operator()(const HirAlternation& a) const { return list_debug("alt", a.subs); }
  };
  return std::visit(Printer{}, kind_);
}

}  // namespace kestrix_fst::regex::syntax
