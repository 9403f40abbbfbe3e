/*
 * Turns a parsed pattern into a flat list of instructions whose jump targets are absolute indices.
 * The tree is walked with a stack of tasks in place of recursion, so deep nesting costs heap and
 * not call stack. Each call of advance() emits what it can, then names the next child to compile
 * or reports that the node is done, and the task's fields carry the progress between calls.
 * Targets that lie ahead are first pushed as holes and patched once the end is known. The size is
 * checked after each finished node.
 */
#include "kestrix_fst/regex/compile.h"

#include <fmt/format.h>

#include "kestrix_fst/regex/syntax/utf8.h"
#include "kx/assert.h"
#include "kx/overloaded.h"

namespace kestrix_fst::regex {

using syntax::Hir;

std::string Instruction::debug() const {
  switch (kind) {
    case Kind::Match: return "Match";
    case Kind::Jump: return fmt::format("JUMP {}", a);
    case Kind::Split: return fmt::format("SPLIT {}, {}", a, b);
    case Kind::Range: return fmt::format("RANGE {:X}-{:X}", lo, hi);
  }
  return "?";
}

kx::Result<std::vector<Instruction>, Error> Compiler::compile(const Hir& hir, uint64_t size_limit) {
  Compiler compiler(size_limit);
  KX_TRY(compiler.c(hir));
  return std::move(compiler).finish();
}

// Match is appended after the last size check, so it is not charged to the limit. DfaBuilder
// asserts that it is the last instruction.
std::vector<Instruction> Compiler::finish() && {
  insts_.push_back(Instruction::match());
  return std::move(insts_);
}

// Returns the index of the new instruction, which callers keep to patch it later.
uint32_t Compiler::push(Instruction inst) {
  // check_size() refuses a program long before its indices leave 32 bits.
  KX_ASSERT(insts_.size() < UINT32_MAX);
  insts_.push_back(inst);
  return len() - 1;
}

// The kind test catches an index that does not belong to a Split before its fields are
// overwritten. The first target is the one whose closure the DFA builder explores first.
void Compiler::set_split(uint32_t at, uint32_t first, uint32_t second) {
  KX_ASSERT_MSG(insts_[at].kind == Instruction::Kind::Split, "BUG: Invalid split index.");
  insts_[at].a = first;
  insts_[at].b = second;
}

void Compiler::set_jump(uint32_t at, uint32_t target) {
  KX_ASSERT_MSG(insts_[at].kind == Instruction::Kind::Jump, "BUG: Invalid jump index.");
  insts_[at].a = target;
}

// A program of exactly the limit passes. One node may overshoot before it is refused, as a literal
// pushes all its bytes before the next check.
kx::Result<void, Error> Compiler::check_size() const {
  // The second test keeps indices within 32 bits whatever the limit.
  if (insts_.size() * INSTRUCTION_SIZE > size_limit_ || insts_.size() >= UINT32_MAX - 1) {
    return kx::Err(Error::ProgramTooLarge{size_limit_});
  }
  return {};
}

kx::Result<void, Error> Compiler::c(const Hir& hir) {
  std::vector<Task> stack;
  stack.emplace_back(&hir);
  while (!stack.empty()) {
    KX_TRY(const Hir* sub, advance(stack.back()));
    if (sub != nullptr) {
      // This may move the tasks in memory, so it must come after advance() has returned and no
      // reference to a task is still in use.
      stack.emplace_back(sub);
      continue;
    }
    stack.pop_back();
    KX_TRY(check_size());
  }
  return {};
}

// Returns the next child to compile, or null when the node is done. On a repeat call the previous
// child has just been emitted, so len() is the index right after it.
kx::Result<const Hir*, Error> Compiler::advance(Task& task) {
  using Next = kx::Result<const Hir*, Error>;
  return std::visit(kx::Overloaded{
                        [](const syntax::HirEmpty&) -> Next { return nullptr; },
                        [this](const syntax::HirLiteral& lit) -> Next {
                          for (char ch : lit.bytes) {
                            // The cast keeps bytes above 0x7F from turning negative where char is
                            // signed: é gives C3 and A9.
                            const auto b = static_cast<uint8_t>(ch);
                            push(Instruction::range(b, b));
                          }
                          return nullptr;
                        },
                        [this](const syntax::HirClass& cls) -> Next {
                          const auto* unicode = std::get_if<syntax::ClassUnicode>(&cls.cls);
                          if (unicode == nullptr) return kx::Err(Error::ByteClass{});
                          const auto& ranges = unicode->ranges();
                          KX_ASSERT_MSG(!ranges.empty(), "non-empty char class");
                          // Ranges but the last: Split, the range, Jump to the end.
                          std::vector<uint32_t> jumps;
                          for (size_t i = 0; i + 1 < ranges.size(); ++i) {
                            const uint32_t split = push_split_hole();
                            compile_class_range(ranges[i].start, ranges[i].end);
                            jumps.push_back(push_jump_hole());
                            // For [ac] the Split is at 0, the range at 1 and the Jump at 2, so the
                            // Split gets 1 and 3. The Jump is patched to 4 after the last range.
                            set_split(split, split + 1, len());
                          }
                          compile_class_range(ranges.back().start, ranges.back().end);
                          for (uint32_t j : jumps) set_jump(j, len());
                          return nullptr;
                        },
                        [](const syntax::HirLook&) -> Next { return kx::Err(Error::EmptyMatch{}); },
                        [this, &task](const syntax::HirRepetition& rep) -> Next {
                          return advance_repetition(task, rep);
                        },
                        [&task](const syntax::HirCapture& cap) -> Next {
                          // The first call hands out the sub-tree and the second ends the node; a
                          // capture emits nothing of its own.
                          return task.count++ == 0 ? cap.sub.get() : nullptr;
                        },
                        [&task](const syntax::HirConcat& cat) -> Next {
                          return task.count < cat.subs.size() ? &cat.subs[task.count++] : nullptr;
                        },
                        [this, &task](const syntax::HirAlternation& alt) -> Next {
                          // Alternatives but the last: Split, the alternative, Jump to the
                          // end, the Split's second target after the Jump.
                          const size_t n = alt.subs.size();
                          // True when the alternative just compiled was not the last. In a|b|c the
                          // first return finds len() at 2: the Jump goes to 2 and the Split at 0
                          // gets 1 and 3. The next Split then lands on 3, where that second target
                          // points.
                          if (task.count > 0 && task.count < n) {
                            task.holes.push_back(push_jump_hole());
                            set_split(task.mark, task.mark + 1, len());
                          }
                          if (task.count + 1 < n) {
                            task.mark = push_split_hole();
                            return &alt.subs[task.count++];
                          }
                          // The last alternative needs no Split or Jump, as it runs straight into
                          // the end. The call after it has count equal to n and patches the Jumps.
                          if (task.count + 1 == n) return &alt.subs[task.count++];
                          for (uint32_t j : task.holes) set_jump(j, len());
                          return nullptr;
                        },
                    },
                    task.hir->kind());
}

kx::Result<const Hir*, Error> Compiler::advance_repetition(Task& task,
                                                           const syntax::HirRepetition& rep) {
  enum Phase { Start, Mandatory, Optional, Loop, LoopEnd };
  // Tested before the sub-tree is visited, so a lazy repetition is reported ahead of any error
  // inside it.
  if (!rep.greedy) return kx::Err(Error::LazyRepetition{});
  if (task.phase == Start) task.phase = Mandatory;
  if (task.phase == Mandatory) {
    // The mandatory copies. A copy that added no instruction (its sub-tree
    // only matches the empty string, without any Split) leaves the program
    // as it was, so the remaining copies would too: they are skipped, which
    // keeps counts such as (?:){4294967295} from looping without emitting.
    if (task.count > 0 && len() == task.mark) task.count = rep.min;
    if (task.count < rep.min) {
      task.mark = len();
      ++task.count;
      return rep.sub.get();
    }
    // From here mark no longer holds a length; the loop phase keeps the index of its Split there.
    // The count goes on from min, so a{2,3} has one optional copy.
    task.phase = rep.max.has_value() ? Optional : Loop;
    task.count = rep.min;
  }
  if (task.phase == Optional) {
    // Each optional copy may be entered or skipped to the end of the whole
    // repetition. Every copy adds at least its Split, so the size check after
    // the copy bounds this phase.
    if (task.count < *rep.max) {
      task.holes.push_back(push_split_hole());
      ++task.count;
      return rep.sub.get();
    }
    // Only now is the end known. For a{0,2} the Splits sit at 0 and 2 and both get 4 as second
    // target, so skipping one copy skips the rest too.
    for (uint32_t split : task.holes) set_split(split, split + 1, len());
    return nullptr;
  }
  if (task.phase == Loop) {
    task.mark = push_split_hole();
    task.phase = LoopEnd;
    return rep.sub.get();
  }
  // For a* the Split is at 0 and the Jump at 2 goes back to it, while the Split leaves the loop at
  // 3. With a+ the mandatory copy comes first and moves all of this up by one.
  const uint32_t jump = push_jump_hole();
  set_jump(jump, task.mark);
  set_split(task.mark, task.mark + 1, jump + 1);
  return nullptr;
}

// A range of scalars may need several UTF-8 byte sequences, which become alternatives in the same
// shape as the ranges of a class. The Jumps end right after this range, where the caller may put
// its own Jump.
void Compiler::compile_class_range(uint32_t start, uint32_t end) {
  std::vector<syntax::Utf8Sequence> seqs;
  syntax::Utf8Sequences it(start, end);
  while (std::optional<syntax::Utf8Sequence> seq = it.next()) seqs.push_back(*seq);
  KX_ASSERT_MSG(!seqs.empty(), "non-empty char class");
  std::vector<uint32_t> jumps;
  for (size_t i = 0; i + 1 < seqs.size(); ++i) {
    const uint32_t split = push_split_hole();
    for (const syntax::Utf8Range& r : seqs[i].ranges()) push(Instruction::range(r.start, r.end));
    jumps.push_back(push_jump_hole());
    set_split(split, split + 1, len());
  }
  for (const syntax::Utf8Range& r : seqs.back().ranges()) push(Instruction::range(r.start, r.end));
  for (uint32_t j : jumps) set_jump(j, len());
}

}  // namespace kestrix_fst::regex
