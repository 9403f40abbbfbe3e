// The parametric states of a Levenshtein automaton. A state is a set of
// elements (p, e): the text read up to position offset + p with e errors; a
// swap element (p, e, swap) has read the character after position p and
// waits for the one at p. A move from a set closes it under deletions of text
// characters, takes every element one input character further (match,
// substitution, insertion, the start or end of a swap; with the prefix flag
// an element at the text's end stays there), closes again, drops the
// elements that another one subsumes (whatever follows, they cannot end with
// fewer errors) and shifts the offset to the lowest position. The only facts
// about the text a move needs are which of the next 2d + 1 characters equal
// the input character and, when fewer are left, how many: the characteristic
// vector. Every element lies within 2d + 1 positions of the offset, since
// reaching position i after reading L characters costs |i - L| errors.
#include "kestrix_fst/levenshtein/parametric.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>

#include "kestrix_fst/levenshtein/levenshtein.h"
#include "kx/assert.h"

namespace kestrix_fst::levenshtein {

namespace {

struct Elem {
  int pos;
  int errors;
  bool swap;
  auto operator<=>(const Elem&) const = default;
};
using Set = std::vector<Elem>;  // sorted, without duplicates

class Construction {
 public:
  Construction(int d, bool transposition, bool prefix, int window)
      : d_(d), transposition_(transposition), prefix_(prefix), w_(window) {}

  // The elements reachable without input: deletions of text characters.
  // `known` as in ParametricDfa; positions up to the text's end are valid.
  Set close(Set set, int known) const {
    const size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
      const Elem el = set[i];
      if (el.swap) continue;
      for (int k = 1; el.errors + k <= d_; ++k) {
        if (known < w_ && el.pos + k > known) break;  // past the text's end
        KX_ASSERT_MSG(el.pos + k <= w_, "Levenshtein element outside the window");
        set.push_back({el.pos + k, el.errors + k, false});
      }
    }
    return normalized_set(std::move(set));
  }

  // Whether a, whatever input follows, ends with at most b's errors. With
  // the prefix flag and the text's end known, an element that reaches the
  // end within e' errors has a beginning at e': it subsumes anything with
  // at least e' errors.
  bool subsumes(const Elem& a, const Elem& b, int known) const {
    if (prefix_ && known < w_ && !a.swap && b.errors >= a.errors + (known - a.pos)) return true;
    if (a.swap) return b.swap && a.pos == b.pos && b.errors >= a.errors;
    if (b.swap) return b.errors >= a.errors + 1 + std::abs(a.pos - (b.pos + 2));
    return b.errors >= a.errors + std::abs(a.pos - b.pos);
  }

  Set reduce(const Set& set, int known) const {
    Set out;
    for (const Elem& b : set) {
      bool subsumed = false;
      for (const Elem& a : set) {
        if (!(a == b) && subsumes(a, b, known)) {
          subsumed = true;
          break;
        }
      }
      if (!subsumed) out.push_back(b);
    }
    return out;
  }

  // The set after one input character; positions still relative to the
  // old offset.
  Set step(const Set& state, int known, uint32_t mask) const {
    auto bit = [&](int pos) { return ((mask >> pos) & 1) != 0; };
    Set next;
    for (const Elem& el : close(state, known)) {
      if (el.swap) {
        KX_ASSERT(el.pos + 1 < known);
        if (bit(el.pos)) next.push_back({el.pos + 2, el.errors, false});
        continue;
      }
      if (prefix_ && known < w_ && el.pos == known) next.push_back(el);
      if (el.pos < known) {
        if (bit(el.pos)) {
          next.push_back({el.pos + 1, el.errors, false});
        } else if (el.errors < d_) {
          next.push_back({el.pos + 1, el.errors + 1, false});
        }
        if (transposition_ && el.errors < d_ && !bit(el.pos) && el.pos + 1 < known &&
            bit(el.pos + 1)) {
          next.push_back({el.pos, el.errors + 1, true});
        }
      } else {
        KX_ASSERT_MSG(known < w_, "Levenshtein element outside the window");
      }
      if (el.errors < d_) next.push_back({el.pos, el.errors + 1, false});
    }
    return reduce(close(std::move(next), known), known);
  }

  int distance(const Set& set, int known) const {
    int best = d_ + 1;
    for (const Elem& el : set) {
      if (el.swap) continue;
      // With the text's end beyond the window, an element at p has at least
      // window - p characters left: more than the maximum.
      const int left = (known < w_ ? known : w_) - el.pos;
      if (known < w_)
        best = std::min(best, el.errors + left);
      else
        KX_ASSERT(el.errors + left > d_);
    }
    return std::min(best, d_ + 1);
  }

  static Set normalized_set(Set set) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
  }

 private:
  int d_;
  bool transposition_;
  bool prefix_;
  int w_;
};

}  // namespace

ParametricDfa::ParametricDfa(uint8_t max_distance, bool transposition_cost_one, bool prefix)
    : max_distance_(max_distance), window_(2 * uint32_t{max_distance} + 1) {
  KX_ASSERT(max_distance <= MAX_DISTANCE);
  const int w = static_cast<int>(window_);
  const Construction construction(max_distance, transposition_cost_one, prefix, w);

  std::map<Set, uint32_t> ids;
  std::vector<Set> sets;
  auto id_of = [&](const Set& set) {
    auto [it, inserted] = ids.emplace(set, static_cast<uint32_t>(sets.size()));
    if (inserted) {
      sets.push_back(set);
      moves_.resize(sets.size() * slots(), UNSET);
      distances_.resize(sets.size() * (window_ + 1), max_distance + 1);
    }
    return it->second;
  };
  id_of({});  // SINK

  // Every (state, known) pair that a text can reach, so each move is
  // computed with a consistent view of where the text ends.
  std::vector<std::vector<bool>> seen;
  std::deque<std::pair<uint32_t, int>> queue;
  auto visit = [&](uint32_t state, int known) {
    if (state == SINK) return;
    if (seen.size() <= state) seen.resize(state + 1, std::vector<bool>(window_ + 1, false));
    if (seen[state][known]) return;
    seen[state][known] = true;
    queue.emplace_back(state, known);
  };
  for (int known = 0; known <= w; ++known) {
    const Set start = construction.reduce(construction.close({{0, 0, false}}, known), known);
    initial_.push_back(id_of(start));
    visit(initial_.back(), known);
  }
  while (!queue.empty()) {
    const auto [state, known] = queue.front();
    queue.pop_front();
    const Set set = sets[state];
    distances_[state * (window_ + 1) + known] =
        static_cast<uint8_t>(construction.distance(set, known));
    for (uint32_t mask = 0; mask < (uint32_t{1} << known); ++mask) {
      Set next = construction.step(set, known, mask);
      uint32_t shift = 0;
      if (!next.empty()) {
        shift = static_cast<uint32_t>(next.front().pos);
        for (const Elem& el : next) shift = std::min(shift, static_cast<uint32_t>(el.pos));
        for (Elem& el : next) el.pos -= static_cast<int>(shift);
        next = Construction::normalized_set(std::move(next));
      }
      const uint32_t next_state = id_of(next);
      moves_[state * slots() + ((uint32_t{1} << known) - 1) + mask] = next_state << 4 | shift;
      if (next_state == SINK) continue;
      // Where the text ends is known after the move when it was before; past
      // the window it may now be anywhere from window - shift on.
      if (known < w) {
        visit(next_state, known - static_cast<int>(shift));
      } else {
        for (int k = w - static_cast<int>(shift); k <= w; ++k) visit(next_state, k);
      }
    }
  }
  num_states_ = sets.size();
  absorbing_.assign(num_states_, -1);
  if (prefix) {
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].size() == 1 && !sets[i][0].swap && sets[i][0].pos == 0) {
        absorbing_[i] = static_cast<int8_t>(sets[i][0].errors);
      }
    }
  }
}

ParametricDfa::Move ParametricDfa::transition(uint32_t state, uint32_t known, uint32_t mask) const {
  const uint32_t packed = moves_[state * slots() + ((uint32_t{1} << known) - 1) + mask];
  KX_ASSERT_MSG(packed != UNSET, "Levenshtein move of an unreachable parametric state");
  return {packed >> 4, packed & 0xF};
}

}  // namespace kestrix_fst::levenshtein
