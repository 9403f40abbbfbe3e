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
