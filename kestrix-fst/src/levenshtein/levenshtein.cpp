// One DFA per text, in one walk. A state of the walk is a parametric state at
// an offset in the text; its moves come from the builder's tables, looked up
// with the characteristic vector of each distinct character among the next
// 2d + 1 text characters, and once with the empty vector for every other
// character. The character moves are then spelled out over UTF-8 bytes: the
// lead byte of a character the state knows leads to states for its
// continuation bytes, every other lead byte to a chain that reads any valid
// continuation and ends in the "other character" state; invalid bytes go to
// the sink (in prefix mode, once a beginning is accepted, to a state that
// accepts everything at that distance). Byte states are shared when their
// rows and distances are equal. Bytes that no text character and no UTF-8
// boundary tells apart share a byte class, so a row has one cell per class.
#include "kestrix_fst/levenshtein/levenshtein.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kx/assert.h"
#include "kx/utf8.h"

namespace kestrix_fst::levenshtein {

std::string Distance::debug() const {
  return fmt::format("{}({})", is_exact_ ? "Exact" : "AtLeast", value_);
}

Distance Dfa::eval(std::span<const uint8_t> key) const {
  uint32_t s = initial_;
  for (uint8_t b : key) s = transition(s, b);
  return distances_[s];
}

Distance Dfa::eval(std::string_view key) const {
  return eval(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

size_t Dfa::memory_usage() const {
  return table_.size() * sizeof(uint32_t) + distances_.size() * sizeof(Distance) +
         live_.size() * sizeof(LiveBytes) + sizeof(classes_);
}

class DfaConstruction {
 public:
  DfaConstruction(const ParametricDfa& parametric, std::vector<char32_t> text, bool prefix)
      : pdfa_(parametric),
        text_(std::move(text)),
        prefix_(prefix),
        window_(parametric.window()),
        beyond_(Distance::at_least(static_cast<uint8_t>(parametric.max_distance() + 1))) {}

  kx::Result<Dfa, Error> run() && {
    make_classes();
    new_state(beyond_);  // the sink: every cell 0
    dfa_.initial_ = text_state(0, pdfa_.initial_state(known(0)));
    // Filling a state may add states to pending_: copy each entry first.
    for (size_t i = 0; i < pending_.size() && !too_large_; ++i) {
      const Pending p = pending_[i];
      fill_text_state(p);
    }
    if (too_large_) return kx::Err(Error::TooLarge{MAX_TRANSITION_CELLS});
    fill_live_bytes();
    return std::move(dfa_);
  }

 private:
  struct Pending {
    uint32_t offset;
    uint32_t state;  // parametric
    uint32_t id;     // in the DFA
  };
  // What the byte states of one text state share.
  struct Context {
    std::vector<std::pair<char32_t, uint32_t>> chars;  // distinct window characters, targets
    uint32_t other = 0;                                // the state after any other character
    uint32_t invalid = 0;                              // the state after bytes that are not UTF-8
    Distance inner = Distance::at_least(0);            // the distance inside a character
  };

  uint32_t known(uint32_t offset) const {
    return std::min<uint32_t>(static_cast<uint32_t>(text_.size()) - offset, window_);
  }

  // Class boundaries: the UTF-8 ranges of lead and continuation bytes, and
  // each byte of each text character on its own.
  void make_classes() {
    std::array<bool, 257> starts{};
    for (int b :
         {0x00, 0x80, 0x90, 0xA0, 0xC0, 0xC2, 0xE0, 0xE1, 0xED, 0xEE, 0xF0, 0xF1, 0xF4, 0xF5}) {
      starts[b] = true;
    }
    for (char32_t c : text_) {
      uint8_t bytes[4];
      const size_t n = kx::encode_utf8(c, bytes);
      for (size_t i = 0; i < n; ++i) starts[bytes[i]] = starts[bytes[i] + 1] = true;
    }
    uint32_t count = 0;
    for (int b = 0; b < 256; ++b) {
      if (starts[b]) {
        class_starts_.push_back(static_cast<uint8_t>(b));
        ++count;
      }
      dfa_.classes_[b] = static_cast<uint8_t>(count - 1);
    }
    dfa_.num_classes_ = count;
    for (std::vector<uint32_t>& cells : scratch_) cells.resize(count);
  }

  // Each state's few live bytes: those of the classes whose cell leads out
  // of the sink (or to a match), as long as they are at most LiveBytes::MAX.
  // Classes are ranges of bytes in increasing order.
  void fill_live_bytes() {
    const uint32_t n = dfa_.num_classes_;
    dfa_.live_.resize(dfa_.distances_.size());
    for (size_t id = 0; id < dfa_.live_.size(); ++id) {
      LiveBytes& live = dfa_.live_[id];
      live.count = 0;
      const uint32_t* cells = row(static_cast<uint32_t>(id));
      for (uint32_t cl = 0; cl < n && live.count <= LiveBytes::MAX; ++cl) {
        const uint32_t next = cells[cl];
        if (next == Dfa::SINK && !dfa_.distances_[next].is_exact()) continue;
        const uint32_t from = class_starts_[cl];
        const uint32_t to = cl + 1 < n ? class_starts_[cl + 1] : 256;
        if (live.count + (to - from) > LiveBytes::MAX) {
          live.count = LiveBytes::MAX + 1;
          break;
        }
        for (uint32_t b = from; b < to; ++b) live.bytes[live.count++] = static_cast<uint8_t>(b);
      }
    }
  }

  uint32_t new_state(Distance distance) {
    const uint32_t id = static_cast<uint32_t>(dfa_.distances_.size());
    if (dfa_.table_.size() + dfa_.num_classes_ > MAX_TRANSITION_CELLS) too_large_ = true;
    if (too_large_) return Dfa::SINK;
    dfa_.distances_.push_back(distance);
    dfa_.table_.resize(dfa_.table_.size() + dfa_.num_classes_, Dfa::SINK);
    return id;
  }

  uint32_t* row(uint32_t id) { return dfa_.table_.data() + size_t{id} * dfa_.num_classes_; }

  // The state that accepts every further byte at this distance.
  uint32_t absorbing_state(uint8_t errors) {
    if (absorbing_.size() <= errors) absorbing_.resize(errors + 1, std::nullopt);
    if (!absorbing_[errors].has_value()) {
      const uint32_t id = new_state(Distance::exact(errors));
      if (too_large_) return Dfa::SINK;
      std::fill_n(row(id), dfa_.num_classes_, id);
      absorbing_[errors] = id;
    }
    return *absorbing_[errors];
  }

  uint32_t text_state(uint32_t offset, uint32_t state) {
    if (state == ParametricDfa::SINK) return Dfa::SINK;
    const uint32_t k = known(offset);
    if (prefix_) {
      const int errors = pdfa_.absorbing_errors(state, k);
      if (errors >= 0) return absorbing_state(static_cast<uint8_t>(errors));
    }
    const uint64_t key = uint64_t{offset} * pdfa_.num_states() + state;
    if (auto it = text_states_.find(key); it != text_states_.end()) return it->second;
    const uint8_t d = pdfa_.distance(state, k);
    const uint32_t id = new_state(d <= pdfa_.max_distance() ? Distance::exact(d) : beyond_);
    if (too_large_) return Dfa::SINK;
    text_states_.emplace(key, id);
    pending_.push_back({offset, state, id});
    return id;
  }

  void fill_text_state(const Pending& p) {
    const uint32_t k = known(p.offset);
    Context ctx;
    for (uint32_t j = 0; j < k; ++j) {
      const char32_t c = text_[p.offset + j];
      if (std::any_of(ctx.chars.begin(), ctx.chars.end(),
                      [&](const auto& entry) { return entry.first == c; })) {
        continue;
      }
      uint32_t mask = 0;
      for (uint32_t i = j; i < k; ++i) {
        if (text_[p.offset + i] == c) mask |= uint32_t{1} << i;
      }
      const ParametricDfa::Move move = pdfa_.transition(p.state, k, mask);
      ctx.chars.emplace_back(c, text_state(p.offset + move.shift, move.state));
    }
    const ParametricDfa::Move other = pdfa_.transition(p.state, k, 0);
    ctx.other = text_state(p.offset + other.shift, other.state);
    const Distance own = dfa_.distances_[p.id];
    const bool accepted = prefix_ && own.is_exact();
    ctx.invalid = accepted ? absorbing_state(own.value()) : Dfa::SINK;
    ctx.inner = accepted ? own : beyond_;
    if (too_large_) return;
    chains_.fill(std::nullopt);

    std::vector<uint32_t>& cells = scratch_[0];
    for (uint32_t cl = 0; cl < dfa_.num_classes_; ++cl) {
      const uint8_t b = class_starts_[cl];
      if (b < 0x80) {
        cells[cl] = target_of(ctx, b);
      } else if (b >= 0xC2 && b <= 0xF4) {
        const int more = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        const uint8_t prefix[1] = {b};
        cells[cl] = node(ctx, prefix, more);
      } else {
        cells[cl] = ctx.invalid;
      }
      if (too_large_) return;
    }
    std::copy(cells.begin(), cells.end(), row(p.id));
  }

  static uint32_t target_of(const Context& ctx, char32_t c) {
    for (const auto& [known_char, target] : ctx.chars) {
      if (known_char == c) return target;
    }
    return ctx.other;
  }

  // The valid range of the byte after these: narrower after E0, ED, F0 and
  // F4, which would otherwise allow overlong forms, surrogates or values
  // past U+10FFFF.
  static std::pair<uint8_t, uint8_t> continuation_range(std::span<const uint8_t> prefix) {
    if (prefix.size() == 1) {
      switch (prefix[0]) {
        case 0xE0: return {0xA0, 0xBF};
        case 0xED: return {0x80, 0x9F};
        case 0xF0: return {0x90, 0xBF};
        case 0xF4: return {0x80, 0x8F};
        default: break;
      }
    }
    return {0x80, 0xBF};
  }

  // Whether a window character's encoding starts with these bytes.
  static bool starts_a_char(const Context& ctx, std::span<const uint8_t> prefix) {
    for (const auto& entry : ctx.chars) {
      uint8_t bytes[4];
      const size_t n = kx::encode_utf8(entry.first, bytes);
      if (n >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes)) return true;
    }
    return false;
  }

  // The state after the bytes of `prefix` (a lead byte and maybe some
  // continuation bytes), with `more` continuation bytes to come.
  uint32_t node(const Context& ctx, std::span<const uint8_t> prefix, int more) {
    const auto [lo, hi] = continuation_range(prefix);
    if (!starts_a_char(ctx, prefix)) {
      return chain(ctx, more, lo == 0x80 && hi == 0xBF ? 0 : prefix[0]);
    }
    KX_ASSERT(prefix.size() < 4);  // a UTF-8 sequence has at most 4 bytes
    std::vector<uint32_t>& cells = scratch_[prefix.size()];
    uint8_t longer[4];
    std::copy(prefix.begin(), prefix.end(), longer);
    for (uint32_t cl = 0; cl < dfa_.num_classes_; ++cl) {
      const uint8_t b = class_starts_[cl];
      if (b < lo || b > hi) {
        cells[cl] = ctx.invalid;
        continue;
      }
      longer[prefix.size()] = b;
      const std::span<const uint8_t> next(longer, prefix.size() + 1);
      if (more == 1) {
        char32_t c = 0;
        const std::string_view bytes(reinterpret_cast<const char*>(longer), next.size());
        const size_t n = kx::decode_utf8(bytes, 0, c);
        KX_ASSERT(n == next.size());
        cells[cl] = target_of(ctx, c);
      } else {
        cells[cl] = node(ctx, next, more - 1);
      }
      if (too_large_) return Dfa::SINK;
    }
    return intern(cells, ctx.inner);
  }

  // The state that reads `more` continuation bytes of any character and
  // goes to ctx.other. `lead` names a lead byte whose first continuation
  // byte has a narrower range (E0, ED, F0, F4), 0 otherwise.
  uint32_t chain(const Context& ctx, int more, uint8_t lead) {
    const size_t slot = static_cast<size_t>(more) * 5 + lead_slot(lead);
    if (chains_[slot].has_value()) return *chains_[slot];
    const uint8_t prefix[1] = {lead};
    const auto [lo, hi] =
        lead == 0 ? std::pair<uint8_t, uint8_t>{0x80, 0xBF} : continuation_range(prefix);
    const uint32_t next = more == 1 ? ctx.other : chain(ctx, more - 1, 0);
    std::vector<uint32_t>& cells = scratch_[4];
    for (uint32_t cl = 0; cl < dfa_.num_classes_; ++cl) {
      const uint8_t b = class_starts_[cl];
      cells[cl] = b >= lo && b <= hi ? next : ctx.invalid;
    }
    const uint32_t id = intern(cells, ctx.inner);
    chains_[slot] = id;
    return id;
  }

  static size_t lead_slot(uint8_t lead) {
    switch (lead) {
      case 0xE0: return 1;
      case 0xED: return 2;
      case 0xF0: return 3;
      case 0xF4: return 4;
      default: return 0;
    }
  }

  // A byte state with these cells and distance: an equal one if it exists.
  uint32_t intern(const std::vector<uint32_t>& cells, Distance distance) {
    uint64_t hash = (uint64_t{distance.value()} << 1 | (distance.is_exact() ? 1 : 0)) + 0x9E37;
    for (uint32_t cell : cells) hash = (hash ^ cell) * 0x100000001B3ULL;
    auto [first, last] = byte_states_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const uint32_t id = it->second;
      if (dfa_.distances_[id] == distance && std::equal(cells.begin(), cells.end(), row(id))) {
        return id;
      }
    }
    const uint32_t id = new_state(distance);
    if (too_large_) return Dfa::SINK;
    std::copy(cells.begin(), cells.end(), row(id));
    byte_states_.emplace(hash, id);
    return id;
  }

  const ParametricDfa& pdfa_;
  std::vector<char32_t> text_;
  bool prefix_;
  uint32_t window_;
  Distance beyond_;
  Dfa dfa_;
  bool too_large_ = false;
  std::vector<uint8_t> class_starts_;                        // the first byte of each class
  std::unordered_map<uint64_t, uint32_t> text_states_;       // offset and parametric state
  std::vector<Pending> pending_;                             // text states in order of creation
  std::vector<std::optional<uint32_t>> absorbing_;           // per distance
  std::unordered_multimap<uint64_t, uint32_t> byte_states_;  // by hash of cells and distance
  std::array<std::optional<uint32_t>, 20> chains_{};         // of the text state being filled
  // Rows being filled: the text state's, a node's per prefix length, a
  // chain's (a chain's own row is filled after the chain it leads to).
  std::array<std::vector<uint32_t>, 5> scratch_;
};

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance),
      transposition_cost_one_(transposition_cost_one),
      whole_(max_distance, transposition_cost_one, false),
      prefix_(max_distance, transposition_cost_one, true) {}

kx::Result<Dfa, Error> LevenshteinAutomatonBuilder::build_dfa(std::string_view text,
                                                              bool prefix) const {
  std::vector<char32_t> chars;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = kx::decode_utf8(text, i, c);
    if (n == 0) return kx::Err(Error::TextNotUtf8{});
    chars.push_back(c);
    i += n;
  }
  return DfaConstruction(prefix ? prefix_ : whole_, std::move(chars), prefix).run();
}

}  // namespace kestrix_fst::levenshtein
