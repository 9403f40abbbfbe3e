// Automata that filter the keys of a stream byte by byte. An automaton is a
// value with const operations; the stream keeps the state. Streams are
// templates over it, so step() inlines into their loops; a run-time choice
// goes through DynAutomaton (one virtual call a byte). Thread-safe to share.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrix_fst {

// The operations every automaton offers, on a copyable State:
//   start_state()          the state before any byte;
//   is_match_state(s)      whether the key read so far is accepted;
//   can_still_match(s)     whether some continuation can still be accepted
//                          (false lets a stream skip a whole subtree);
//   step(s, byte)          the state after one more byte.
// An automaton never fails; a dead state is simply one for which
// can_still_match is false.
template <class A>
concept Automaton = std::copyable<typename A::State> &&
    requires(const A& a, const typename A::State& s, uint8_t byte) {
  { a.start_state() } -> std::same_as<typename A::State>;
  { a.is_match_state(s) } -> std::same_as<bool>;
  { a.can_still_match(s) } -> std::same_as<bool>;
  { a.step(s, byte) } -> std::same_as<typename A::State>;
};

// Accepts every key; its single state carries nothing.
struct AlwaysMatch {
  struct State {
    bool operator==(const State&) const = default;
  };
  State start_state() const { return {}; }
  bool is_match_state(State) const { return true; }
  bool can_still_match(State) const { return true; }
  State step(State, uint8_t) const { return {}; }
};

// Accepts exactly one key. State: the number of bytes matched so far, or
// DEAD once the input left the key.
class Str {
 public:
  using State = uint64_t;
  static constexpr State DEAD = ~uint64_t{0};

  explicit Str(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {}
  explicit Str(std::string_view key) : key_(key.begin(), key.end()) {}

  State start_state() const { return 0; }
  bool is_match_state(State s) const { return s == key_.size(); }
  bool can_still_match(State s) const { return s != DEAD; }
  State step(State s, uint8_t byte) const {
    return s < key_.size() && key_[s] == byte ? s + 1 : DEAD;
  }

 private:
  std::vector<uint8_t> key_;
};

// Accepts every key that contains the given bytes in order, not necessarily
// next to each other. State: the number of needle bytes found so far.
class Subsequence {
 public:
  using State = uint64_t;

  explicit Subsequence(std::string_view needle) : needle_(needle.begin(), needle.end()) {}

  State start_state() const { return 0; }
  bool is_match_state(State s) const { return s == needle_.size(); }
  bool can_still_match(State) const { return true; }
  State step(State s, uint8_t byte) const {
    return s < needle_.size() && needle_[s] == byte ? s + 1 : s;
  }

 private:
  std::vector<uint8_t> needle_;
};

// Accepts the keys that both automata accept; prunes as soon as either can no
// longer match.
template <Automaton A, Automaton B>
class Intersection {
 public:
  using State = std::pair<typename A::State, typename B::State>;

  Intersection(A a, B b) : a_(std::move(a)), b_(std::move(b)) {}

  State start_state() const { return {a_.start_state(), b_.start_state()}; }
  bool is_match_state(const State& s) const {
    return a_.is_match_state(s.first) && b_.is_match_state(s.second);
  }
  bool can_still_match(const State& s) const {
    return a_.can_still_match(s.first) && b_.can_still_match(s.second);
  }
  State step(const State& s, uint8_t byte) const {
    return {a_.step(s.first, byte), b_.step(s.second, byte)};
  }

 private:
  A a_;
  B b_;
};

// An automaton chosen at run time, with an integer state. Implementations
// encode their state (a DFA state number, say) in the 64 bits.
class DynAutomaton {
 public:
  using State = uint64_t;
  virtual ~DynAutomaton() = default;
  virtual State start_state() const = 0;
  virtual bool is_match_state(State s) const = 0;
  virtual bool can_still_match(State s) const = 0;
  virtual State step(State s, uint8_t byte) const = 0;
};

// A cheap-to-copy handle on an automaton shared read-only between streams
// (one regular expression searched over every segment, say). A may be
// DynAutomaton.
template <class A>
class SharedAutomaton {
 public:
  using State = typename A::State;

  explicit SharedAutomaton(std::shared_ptr<const A> inner) : inner_(std::move(inner)) {}

  State start_state() const { return inner_->start_state(); }
  bool is_match_state(const State& s) const { return inner_->is_match_state(s); }
  bool can_still_match(const State& s) const { return inner_->can_still_match(s); }
  State step(const State& s, uint8_t byte) const { return inner_->step(s, byte); }

  const A& inner() const { return *inner_; }

 private:
  std::shared_ptr<const A> inner_;
};

// The form in which a stream's walk reads an automaton for the length of one
// step of the walk: a small value that lives in registers. Its states may be
// an encoding of its own, so a walk uses one view kind throughout; views of
// the same automaton taken at different times agree on every state. By
// default the view reads the automaton through a pointer, with its states;
// an automaton with a cheaper form (a regular expression's flat transition
// table, say) offers it as view().
//
// A view may also offer live_bytes(s): the bytes after which the state can
// still match or matches, when they are few. A walk then looks up the edges
// of those bytes in a branching node instead of stepping every edge; the
// other edges would lead nowhere, so the keys stay the same.
struct LiveBytes {
  static constexpr uint8_t MAX = 4;
  // MAX + 1 for more than MAX bytes: every edge is stepped.
  uint8_t count = MAX + 1;
  std::array<uint8_t, MAX> bytes{};  // increasing
};

template <class V>
concept OffersLiveBytes = requires(const V& v, const typename V::State& s) {
  { v.live_bytes(s) } -> std::same_as<LiveBytes>;
};

template <Automaton A>
class PointerView {
 public:
  using State = typename A::State;

  explicit PointerView(const A& automaton) : automaton_(&automaton) {}

  State start_state() const { return automaton_->start_state(); }
  bool is_match_state(const State& s) const { return automaton_->is_match_state(s); }
  bool can_still_match(const State& s) const { return automaton_->can_still_match(s); }
  State step(const State& s, uint8_t byte) const { return automaton_->step(s, byte); }
  LiveBytes live_bytes(const State& s) const requires OffersLiveBytes<A> {
    return automaton_->live_bytes(s);
  }

 private:
  const A* automaton_;
};

template <Automaton A>
auto automaton_view(const A& automaton) {
  if constexpr (requires { automaton.view(); }) {
    return automaton.view();
  } else {
    return PointerView<A>(automaton);
  }
}

// The view of a shared automaton is that of the one it shares.
template <class A>
auto automaton_view(const SharedAutomaton<A>& automaton) {
  return automaton_view(automaton.inner());
}

// An automaton may also offer lazy_suffix(): bytes that every key it
// accepts ends with, at most 8, when it prunes so little that a walk gains
// by stepping it only over the keys that end with them (empty otherwise).
// Such an automaton's views must keep a state that cannot still match from
// ever matching after more bytes, so that a key is accepted exactly when
// the state after all its bytes matches.
template <class A>
concept OffersLazySuffix = requires(const A& a) {
  { a.lazy_suffix() } -> std::convertible_to<std::span<const uint8_t>>;
};

template <class A>
struct offers_lazy_suffix : std::bool_constant<OffersLazySuffix<A>> {};
template <class A>
struct offers_lazy_suffix<SharedAutomaton<A>> : offers_lazy_suffix<A> {};

// The automaton's lazy suffix; empty for those without one.
template <Automaton A>
std::span<const uint8_t> lazy_suffix(const A& automaton) {
  if constexpr (OffersLazySuffix<A>) {
    return automaton.lazy_suffix();
  } else {
    return {};
  }
}
template <class A>
std::span<const uint8_t> lazy_suffix(const SharedAutomaton<A>& automaton) {
  if constexpr (offers_lazy_suffix<A>::value) {
    return lazy_suffix(automaton.inner());
  } else {
    return {};
  }
}

static_assert(Automaton<AlwaysMatch>);
static_assert(Automaton<Str>);
static_assert(Automaton<Subsequence>);
static_assert(Automaton<SharedAutomaton<DynAutomaton>>);

}  // namespace kestrix_fst
