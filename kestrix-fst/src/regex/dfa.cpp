#include "kestrix_fst/regex/dfa.h"

#include <fmt/format.h>

#include <algorithm>

#include "kx/assert.h"

namespace kestrix_fst::regex {

using Kind = Instruction::Kind;

std::string Dfa::debug() const {
  std::string out;
  for (size_t i = 0; i < insts_.size(); ++i) {
    out += fmt::format("{:03} {}\n", i, insts_[i].debug());
  }
  out += "------------\n";
  for (size_t i = 0; i < states_.size(); ++i) {
    const DfaState& state = states_[i];
    std::string list;
    for (uint32_t p : state.insts) {
      if (!list.empty()) list += ", ";
      list += std::to_string(p);
    }
    out += fmt::format("{:03}{} [{}]\n", i, state.is_match ? "*" : " ", list);
    for (size_t b = 0; b < 256;) {
      const uint32_t target = state.next[b];
      size_t e = b;
      while (e + 1 < 256 && state.next[e + 1] == target) ++e;
      if (target != DfaState::NONE) {
        if (e == b) {
          out += fmt::format("     {:02X} => {}\n", b, target);
        } else {
          out += fmt::format("     {:02X}-{:02X} => {}\n", b, e, target);
        }
      }
      b = e + 1;
    }
  }
  return out;
}

namespace {

// The one byte on which every transition into a state of `ahead` goes; none
// when there are several, or no such transition.
std::optional<uint8_t> only_byte_into(const std::vector<DfaState>& states,
                                      const std::vector<bool>& ahead) {
  std::optional<uint8_t> byte;
  for (const DfaState& state : states) {
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t target = state.next[b];
      if (target == DfaState::NONE || !ahead[target]) continue;
      if (byte.has_value() && *byte != b) return std::nullopt;
      byte = static_cast<uint8_t>(b);
    }
  }
  return byte;
}

}  // namespace

std::vector<uint8_t> common_suffix(const Dfa& dfa, size_t max_len) {
  const std::vector<DfaState>& states = dfa.states();
  // The states from which the suffix found so far leads to a match; while
  // the start state is not one of them, every accepted key is longer.
  std::vector<bool> ahead(states.size());
  for (size_t s = 0; s < states.size(); ++s) ahead[s] = states[s].is_match;
  std::vector<uint8_t> suffix;  // backwards
  while (suffix.size() < max_len && !ahead[0]) {
    const std::optional<uint8_t> byte = only_byte_into(states, ahead);
    if (!byte.has_value()) break;
    suffix.push_back(*byte);
    std::vector<bool> before(states.size());
    for (size_t s = 0; s < states.size(); ++s) {
      const uint32_t target = states[s].next[*byte];
      before[s] = target != DfaState::NONE && ahead[target];
    }
    ahead = std::move(before);
  }
  std::reverse(suffix.begin(), suffix.end());
  return suffix;
}

bool prunes_on_text(const Dfa& dfa) {
  // The states that printable ASCII leads to from the start state (states
  // inside a longer UTF-8 sequence expect its next byte instead).
  const std::vector<DfaState>& states = dfa.states();
  std::vector<bool> seen(states.size(), false);
  std::vector<uint32_t> stack{0};
  seen[0] = true;
  while (!stack.empty()) {
    const DfaState& state = states[stack.back()];
    stack.pop_back();
    for (size_t b = 0x20; b <= 0x7E; ++b) {
      const uint32_t target = state.next[b];
      if (target == DfaState::NONE) return true;
      if (!seen[target]) {
        seen[target] = true;
        stack.push_back(target);
      }
    }
  }
  return false;
}

size_t DfaBuilder::ListHash::operator()(std::span<const uint32_t> list) const {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t p : list) {
    h ^= p;
    h *= 0x100000001B3ull;
  }
  return static_cast<size_t>(h);
}

bool DfaBuilder::ListEq::operator()(std::span<const uint32_t> a,
                                    std::span<const uint32_t> b) const {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

DfaBuilder::DfaBuilder(std::vector<Instruction> insts, uint64_t work_limit)
    : work_limit_(work_limit) {
  KX_ASSERT(!insts.empty() && insts.back().kind == Kind::Match);
  dfa_.insts_ = std::move(insts);
  dfa_.states_.reserve(16);
  cache_.reserve(1024);
}

void DfaBuilder::add(SparseSet& set, uint32_t index) {
  // The same order as the recursive form: a Split's first target with its
  // whole closure, then its second target.
  stack_.clear();
  stack_.push_back(index);
  while (!stack_.empty()) {
    uint32_t i = stack_.back();
    stack_.pop_back();
    while (!set.contains(i)) {
      set.insert(i);
      ++work_;
      const Instruction& inst = dfa_.insts_[i];
      if (inst.kind == Kind::Jump) {
        i = inst.a;
      } else if (inst.kind == Kind::Split) {
        stack_.push_back(inst.b);
        i = inst.a;
      } else {
        break;
      }
    }
  }
}

std::optional<uint32_t> DfaBuilder::cached_state(const SparseSet& set) {
  scratch_.clear();
  bool is_match = false;
  for (uint32_t p : set.members()) {
    const Kind kind = dfa_.insts_[p].kind;
    if (kind == Kind::Range || kind == Kind::Match) {
      scratch_.push_back(p);
      if (kind == Kind::Match) is_match = true;
    }
  }
  if (scratch_.empty()) return std::nullopt;
  if (auto it = cache_.find(std::span<const uint32_t>(scratch_)); it != cache_.end()) {
    return it->second;
  }
  const auto id = static_cast<uint32_t>(dfa_.states_.size());
  DfaState state;
  state.next.fill(DfaState::NONE);
  state.insts = scratch_;
  state.is_match = is_match;
  dfa_.states_.push_back(std::move(state));
  cache_.emplace(std::span<const uint32_t>(dfa_.states_.back().insts), id);
  return id;
}

kx::Result<Dfa, Error> DfaBuilder::build() && {
  const std::vector<Instruction>& insts = dfa_.insts_;
  const size_t n = insts.size();
  SparseSet next(n);
  add(next, 0);
  const std::optional<uint32_t> start = cached_state(next);
  KX_ASSERT(start.has_value() && *start == 0);

  // Bytes that no Range tells apart lead to the same next set from any state.
  // The boundaries of all Ranges cut 0..255 into runs of bytes, the byte
  // classes, numbered in byte order; each state computes one next set per
  // class, at the class's first byte, which creates and pushes states in the
  // same order as computing it byte by byte.
  std::array<uint16_t, 256> byte_class{};
  std::array<bool, 257> boundary{};
  for (const Instruction& inst : insts) {
    if (inst.kind == Kind::Range) {
      boundary[inst.lo] = true;
      boundary[static_cast<size_t>(inst.hi) + 1] = true;
    }
  }
  std::vector<size_t> class_start{0};
  for (size_t b = 0; b < 256; ++b) {
    if (b > 0 && boundary[b]) class_start.push_back(b);
    byte_class[b] = static_cast<uint16_t>(class_start.size() - 1);
  }
  const size_t classes = class_start.size();
  class_start.push_back(256);
  // Per class, the targets p + 1 of the state's Ranges that span the class,
  // in the state's order: the seeds whose closures make the next set.
  std::vector<std::vector<uint32_t>> seeds(classes);

  std::vector<uint32_t> stack{0};
  std::vector<bool> pushed;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (std::vector<uint32_t>& v : seeds) v.clear();
    for (uint32_t p : dfa_.states_[s].insts) {
      const Instruction& inst = insts[p];
      if (inst.kind != Kind::Range) continue;
      work_ += byte_class[inst.hi] - byte_class[inst.lo] + 1;
      if (work_ > work_limit_) return kx::Err(Error::TooManyDfaStates{STATE_LIMIT});
      for (size_t k = byte_class[inst.lo]; k <= byte_class[inst.hi]; ++k) seeds[k].push_back(p + 1);
    }
    for (size_t k = 0; k < classes; ++k) {
      uint32_t target = DfaState::NONE;
      if (!seeds[k].empty()) {
        // The next set depends only on the seeds in order, so equal seed
        // lists (common: every state that completes a character of a loop)
        // share one closure.
        if (auto it = seed_cache_.find(seeds[k]); it != seed_cache_.end()) {
          target = it->second;
        } else {
          next.clear();
          for (uint32_t q : seeds[k]) add(next, q);
          target = cached_state(next).value_or(DfaState::NONE);
          if (seed_cache_entries_ < SEED_CACHE_BUDGET) {
            seed_cache_entries_ += seeds[k].size();
            seed_cache_.emplace(seeds[k], target);
          }
        }
      }
      DfaState& state = dfa_.states_[s];
      std::fill(state.next.begin() + static_cast<ptrdiff_t>(class_start[k]),
                state.next.begin() + static_cast<ptrdiff_t>(class_start[k + 1]), target);
      if (target != DfaState::NONE) {
        if (pushed.size() <= target) pushed.resize(dfa_.states_.size(), false);
        if (!pushed[target]) {
          pushed[target] = true;
          stack.push_back(target);
        }
      }
      if (dfa_.states_.size() > STATE_LIMIT || work_ > work_limit_) {
        return kx::Err(Error::TooManyDfaStates{STATE_LIMIT});
      }
    }
  }
  return std::move(dfa_);
}

Dfa DfaBuilder::prepend_literal(std::string_view literal, const Dfa& tail) {
  const auto shift = static_cast<uint32_t>(literal.size());
  Dfa dfa;
  dfa.insts_.reserve(literal.size() + tail.insts_.size());
  for (char ch : literal) {
    const auto b = static_cast<uint8_t>(ch);
    dfa.insts_.push_back(Instruction::range(b, b));
  }
  for (Instruction inst : tail.insts_) {
    if (inst.kind == Kind::Jump || inst.kind == Kind::Split) {
      inst.a += shift;
      inst.b += inst.kind == Kind::Split ? shift : 0;
    }
    dfa.insts_.push_back(inst);
  }
  dfa.states_.resize(literal.size() + tail.states_.size());
  for (uint32_t i = 0; i < shift; ++i) {
    DfaState& state = dfa.states_[i];
    state.next.fill(DfaState::NONE);
    state.next[static_cast<uint8_t>(literal[i])] = i + 1;
    state.insts.assign(1, i);
    state.is_match = false;
  }
  for (size_t s = 0; s < tail.states_.size(); ++s) {
    const DfaState& from = tail.states_[s];
    DfaState& state = dfa.states_[shift + s];
    for (size_t b = 0; b < 256; ++b) {
      state.next[b] = from.next[b] == DfaState::NONE ? DfaState::NONE : from.next[b] + shift;
    }
    state.insts.reserve(from.insts.size());
    for (uint32_t p : from.insts) state.insts.push_back(p + shift);
    state.is_match = from.is_match;
  }
  return dfa;
}

}  // namespace kestrix_fst::regex
