#include "kestrix_fst/regex/regex.h"

#include "kestrix_fst/regex/compile.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/debug.h"

namespace kestrix_fst::regex {

kx::Result<Regex, Error> Regex::create(std::string_view pattern, uint64_t size_limit) {
  KX_TRY(const syntax::Hir hir, syntax::parse(pattern),
         [](syntax::Error e) { return Error::SyntaxError{std::move(e)}; });
  KX_TRY(std::vector<Instruction> insts, Compiler::compile(hir, size_limit));
  KX_TRY(Dfa dfa, DfaBuilder(std::move(insts)).build());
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
