// Compiles a syntax tree into a program of byte-level instructions (Match,
// Jump, Split, Range) that the DFA builder turns into an automaton. Unicode
// classes become alternations of UTF-8 byte-range sequences. The size limit
// bounds the program: every instruction counts INSTRUCTION_SIZE bytes.
// The tree is walked with an explicit stack (as deep as the tree, which the
// parser's nesting limit bounds), not by recursion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix_fst/regex/error.h"
#include "kestrix_fst/regex/syntax/hir.h"
#include "kx/result.h"

namespace kestrix_fst::regex {

struct Instruction {
  enum class Kind : uint8_t { Match, Jump, Split, Range };

  Kind kind;
  uint8_t lo = 0;  // Range: the bytes lo..hi are consumed
  uint8_t hi = 0;
  uint32_t a = 0;  // Jump: the target; Split: the first target (explored first)
  uint32_t b = 0;  // Split: the second target

  static Instruction match() { return {Kind::Match}; }
  static Instruction jump(uint32_t target) { return {Kind::Jump, 0, 0, target}; }
  static Instruction split(uint32_t first, uint32_t second) {
    return {Kind::Split, 0, 0, first, second};
  }
  static Instruction range(uint8_t lo, uint8_t hi) { return {Kind::Range, lo, hi}; }

  // "Match", "JUMP 4", "SPLIT 1, 3", "RANGE 61-7A" (bytes in upper-case
  // hexadecimal without leading zeros).
  std::string debug() const;
  bool operator==(const Instruction&) const = default;
};

// What every instruction counts toward the size limit, whatever its kind.
constexpr uint64_t INSTRUCTION_SIZE = 24;

class Compiler {
 public:
  explicit Compiler(uint64_t size_limit) : size_limit_(size_limit) {}

  // Compiles the tree and appends the final Match, which is not checked
  // against the limit.
  [[nodiscard]] static kx::Result<std::vector<Instruction>, Error> compile(const syntax::Hir& hir,
                                                                           uint64_t size_limit);

  // Appends the program of one node; the size is checked after the node and
  // after each of its sub-nodes, in the order they are compiled.
  [[nodiscard]] kx::Result<void, Error> c(const syntax::Hir& hir);
  std::vector<Instruction> finish() &&;

 private:
  // A node being compiled, with how far it got.
  struct Task {
    explicit Task(const syntax::Hir* node) : hir(node) {}
    const syntax::Hir* hir;
    int phase = 0;
    uint64_t count = 0;           // sub-nodes or copies started
    uint32_t mark = 0;            // a Split to set, or the length before a copy
    std::vector<uint32_t> holes;  // Jumps or Splits to set when the node ends
  };
  // Emits what comes before the next sub-node of the task and returns that
  // sub-node, or finishes the node and returns null.
  [[nodiscard]] kx::Result<const syntax::Hir*, Error> advance(Task& task);
  [[nodiscard]] kx::Result<const syntax::Hir*, Error> advance_repetition(
      Task& task, const syntax::HirRepetition& rep);
  [[nodiscard]] kx::Result<void, Error> check_size() const;
  void compile_class_range(uint32_t start, uint32_t end);

  uint32_t len() const { return static_cast<uint32_t>(insts_.size()); }
  uint32_t push(Instruction inst);
  uint32_t push_split_hole() { return push(Instruction::split(0, 0)); }
  uint32_t push_jump_hole() { return push(Instruction::jump(0)); }
  void set_split(uint32_t at, uint32_t first, uint32_t second);
  void set_jump(uint32_t at, uint32_t target);

  std::vector<Instruction> insts_;
  uint64_t size_limit_;
};

}  // namespace kestrix_fst::regex
