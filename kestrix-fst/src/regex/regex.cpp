#include "kestrix_fst/regex/regex.h"

#include <limits>
#include <optional>

#include "kestrix_fst/regex/compile.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/utf8.h"

namespace kestrix_fst::regex {

namespace {

// The literal of a pattern made only of a literal and a final ".*" (the
// prefix query's form): valid UTF-8 characters other than the syntax's
// special ones as they are, and special ones after a backslash. None for
// any other pattern.
std::optional<std::string> literal_before_any(std::string_view pattern) {
  if (!pattern.ends_with(".*")) return std::nullopt;
  const std::string_view body = pattern.substr(0, pattern.size() - 2);
  std::string literal;
  literal.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\\') {
      if (i + 1 == body.size() ||
          syntax::META_CHARACTERS.find(body[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      literal.push_back(body[i + 1]);
      i += 2;
      continue;
    }
    if (syntax::META_CHARACTERS.find(body[i]) != std::string_view::npos) return std::nullopt;
    const size_t len = kx::utf8_sequence_len(body, i);
    if (len == 0) return std::nullopt;
    literal.append(body.substr(i, len));
    i += len;
  }
  return literal;
}

// The general path: the pattern parsed, compiled and explored.
kx::Result<Dfa, Error> build_dfa(std::string_view pattern, uint64_t size_limit) {
  KX_TRY(const syntax::Hir hir, syntax::parse(pattern),
         [](syntax::Error e) { return Error::SyntaxError{std::move(e)}; });
  KX_TRY(std::vector<Instruction> insts, Compiler::compile(hir, size_limit));
  return DfaBuilder(std::move(insts)).build();
}

// The DFA of ".*" by the general path, built once.
const Dfa& any_dfa() {
  static const Dfa dfa = [] {
    kx::Result<Dfa, Error> built = build_dfa(".*", std::numeric_limits<uint64_t>::max());
    KX_ASSERT(built.is_ok());
    return std::move(*built);
  }();
  return dfa;
}

}  // namespace

kx::Result<Regex, Error> Regex::create(std::string_view pattern, uint64_t size_limit) {
  // A literal followed by ".*" skips the parse and the exploration: its DFA
  // is the literal's chain of states before the DFA of ".*". Whatever would
  // fail (too many states, too large a program) takes the general path and
  // its error.
  if (const std::optional<std::string> literal = literal_before_any(pattern)) {
    const Dfa& any = any_dfa();
    const uint64_t insts = literal->size() + any.insts().size() - 1;  // Match not counted
    if (literal->size() + any.states().size() <= STATE_LIMIT &&
        insts * INSTRUCTION_SIZE <= size_limit) {
      return Regex(std::string(pattern), DfaBuilder::prepend_literal(*literal, any));
    }
  }
  KX_TRY(Dfa dfa, build_dfa(pattern, size_limit));
  return Regex(std::string(pattern), std::move(dfa));
}

Regex::Regex(std::string pattern, Dfa dfa) : pattern_(std::move(pattern)), dfa_(std::move(dfa)) {
  const std::vector<DfaState>& states = dfa_.states();
  // At most STATE_LIMIT states: the row offsets fit 32 bits.
  const auto dead = static_cast<uint32_t>(states.size());
  next_.assign((size_t{dead} + 1) * 256, dead * 256);
  is_match_.assign(size_t{dead} + 1, 0);
  for (uint32_t s = 0; s < dead; ++s) {
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t target = states[s].next[b];
      next_[size_t{s} * 256 + b] = (target == DfaState::NONE ? dead : target) * 256;
    }
    is_match_[s] = states[s].is_match ? 1 : 0;
  }
  if (!prunes_on_text(dfa_)) lazy_suffix_ = common_suffix(dfa_, LAZY_SUFFIX_MAX);
}

bool Regex::matches(std::string_view key) const {
  State s = start_state();
  for (char c : key) {
    s = step(s, static_cast<uint8_t>(c));
    if (s == DEAD) return false;
  }
  return is_match_state(s);
}

std::string Regex::debug() const { return "Regex(" + kx::quote(pattern_) + ")\n" + dfa_.debug(); }

}  // namespace kestrix_fst::regex
