// Compiles random patterns and runs the automaton over random keys; every
// answer of the DFA is checked against a direct simulation of the program.
// Input: one option byte, the pattern, then keys, separated by 0x00 bytes.
// links: kestrix_fst
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrix_fst/regex/regex.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/assert.h"

namespace {

using kestrix_fst::regex::Instruction;

// Whether the program accepts the key: the set of threads is advanced one
// byte at a time (no DFA, no caching).
bool simulate(const std::vector<Instruction>& insts, std::string_view key) {
  std::vector<uint32_t> cur;
  std::vector<uint32_t> next;
  std::vector<uint8_t> on(insts.size(), 0);
  std::vector<uint32_t> stack;
  auto add = [&](std::vector<uint32_t>& set, uint32_t pc) {
    stack.push_back(pc);
    while (!stack.empty()) {
      uint32_t i = stack.back();
      stack.pop_back();
      while (!on[i]) {
        on[i] = 1;
        set.push_back(i);
        if (insts[i].kind == Instruction::Kind::Jump) {
          i = insts[i].a;
        } else if (insts[i].kind == Instruction::Kind::Split) {
          stack.push_back(insts[i].b);
          i = insts[i].a;
        } else {
          break;
        }
      }
    }
  };
  add(cur, 0);
  for (char ch : key) {
    const auto b = static_cast<uint8_t>(ch);
    std::fill(on.begin(), on.end(), 0);
    next.clear();
    for (uint32_t pc : cur) {
      const Instruction& inst = insts[pc];
      if (inst.kind == Instruction::Kind::Range && inst.lo <= b && b <= inst.hi) add(next, pc + 1);
    }
    cur.swap(next);
    if (cur.empty()) return false;
  }
  for (uint32_t pc : cur) {
    if (insts[pc].kind == Instruction::Kind::Match) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t end = rest.find('\0');
  const std::string_view pattern = rest.substr(0, end);
  std::vector<std::string_view> keys;
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end + 1);
    while (true) {
      const size_t cut = tail.find('\0');
      keys.push_back(tail.substr(0, cut));
      if (cut == std::string_view::npos) break;
      tail = tail.substr(cut + 1);
    }
  }

  // The parser on its own, with other starting flags.
  kestrix_fst::regex::syntax::ParserOptions parser_options;
  parser_options.case_insensitive = (options & 0x04) != 0;
  parser_options.unicode = (options & 0x08) == 0;
  parser_options.multi_line = (options & 0x10) != 0;
  parser_options.dot_matches_new_line = (options & 0x20) != 0;
  parser_options.ignore_whitespace = (options & 0x40) != 0;
  parser_options.nest_limit = (options & 0x80) != 0 ? 8 : 250;
  auto hir = kestrix_fst::regex::syntax::parse(pattern, parser_options);
  if (hir.is_ok()) {
    (void)hir->debug();
  } else {
    (void)hir.error().to_string();
  }

  // The automaton. Small size limits keep each run short; the limits
  // themselves are what is under test.
  static constexpr uint64_t LIMITS[] = {240, 4096, 64 * 1024, 100 * 1024};
  auto regex = kestrix_fst::regex::Regex::create(pattern, LIMITS[options & 0x03]);
  if (regex.is_err()) {
    (void)regex.error().to_string();
    (void)regex.error().debug();
    return 0;
  }
  if (regex->dfa().states().size() < 64) (void)regex->debug();
  for (std::string_view key : keys) {
    const bool dfa = regex->matches(key);
    KX_ASSERT_MSG(dfa == simulate(regex->dfa().insts(), key), "DFA and program disagree");
  }
  return 0;
}
