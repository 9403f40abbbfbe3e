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

std::vector<Instruction> Compiler::finish() && {
  insts_.push_back(Instruction::match());
  return std::move(insts_);
}

uint32_t Compiler::push(Instruction inst) {
  // check_size() refuses a program long before its indices leave 32 bits.
  KX_ASSERT(insts_.size() < UINT32_MAX);
  insts_.push_back(inst);
  return len() - 1;
}

void Compiler::set_split(uint32_t at, uint32_t first, uint32_t second) {
  KX_ASSERT_MSG(insts_[at].kind == Instruction::Kind::Split, "BUG: Invalid split index.");
  insts_[at].a = first;
  insts_[at].b = second;
}

void Compiler::set_jump(uint32_t at, uint32_t target) {
  KX_ASSERT_MSG(insts_[at].kind == Instruction::Kind::Jump, "BUG: Invalid jump index.");
  insts_[at].a = target;
}

kx::Result<void, Error> Compiler::check_size() const {
  // The second test keeps indices within 32 bits whatever the limit.
  if (insts_.size() * INSTRUCTION_SIZE > size_limit_ || insts_.size() >= UINT32_MAX - 1) {
    return kx::Err(Error::ProgramTooLarge{size_limit_});
  }
  return {};
}

kx::Result<void, Error> Compiler::c(const Hir& hir) {
  KX_TRY(c_kind(hir));
  return check_size();
}

kx::Result<void, Error> Compiler::c_kind(const Hir& hir) {
  return std::visit(kx::Overloaded{
                        [](const syntax::HirEmpty&) -> kx::Result<void, Error> { return {}; },
                        [this](const syntax::HirLiteral& lit) -> kx::Result<void, Error> {
                          for (char ch : lit.bytes) {
                            const auto b = static_cast<uint8_t>(ch);
                            push(Instruction::range(b, b));
                          }
                          return {};
                        },
                        [this](const syntax::HirClass& cls) -> kx::Result<void, Error> {
                          const auto* unicode = std::get_if<syntax::ClassUnicode>(&cls.cls);
                          if (unicode == nullptr) return kx::Err(Error::ByteClass{});
                          const auto& ranges = unicode->ranges();
                          KX_ASSERT_MSG(!ranges.empty(), "non-empty char class");
                          std::vector<uint32_t> jumps;
                          for (size_t i = 0; i + 1 < ranges.size(); ++i) {
                            const uint32_t split = push_split_hole();
                            compile_class_range(ranges[i].start, ranges[i].end);
                            jumps.push_back(push_jump_hole());
                            set_split(split, split + 1, len());
                          }
                          compile_class_range(ranges.back().start, ranges.back().end);
                          for (uint32_t j : jumps) set_jump(j, len());
                          return {};
                        },
                        [](const syntax::HirLook&) -> kx::Result<void, Error> {
                          return kx::Err(Error::EmptyMatch{});
                        },
                        [this](const syntax::HirRepetition& rep) { return c_repetition(rep); },
                        [this](const syntax::HirCapture& cap) { return c(*cap.sub); },
                        [this](const syntax::HirConcat& cat) -> kx::Result<void, Error> {
                          for (const Hir& sub : cat.subs) KX_TRY(c(sub));
                          return {};
                        },
                        [this](const syntax::HirAlternation& alt) -> kx::Result<void, Error> {
                          std::vector<uint32_t> jumps;
                          for (size_t i = 0; i + 1 < alt.subs.size(); ++i) {
                            const uint32_t split = push_split_hole();
                            KX_TRY(c(alt.subs[i]));
                            jumps.push_back(push_jump_hole());
                            set_split(split, split + 1, len());
                          }
                          KX_TRY(c(alt.subs.back()));
                          for (uint32_t j : jumps) set_jump(j, len());
                          return {};
                        },
                    },
                    hir.kind());
}

kx::Result<void, Error> Compiler::c_repetition(const syntax::HirRepetition& rep) {
  if (!rep.greedy) return kx::Err(Error::LazyRepetition{});
  // The mandatory copies. A copy that adds no instruction (its sub-tree only
  // matches the empty string without any Split) leaves the program as it was,
  // so the remaining copies would too; skipping them keeps counts such as
  // (?:){4294967295} from looping without emitting anything.
  for (uint32_t i = 0; i < rep.min; ++i) {
    const uint32_t before = len();
    KX_TRY(c(*rep.sub));
    if (len() == before) break;
  }
  if (rep.max.has_value()) {
    // Each optional copy may be entered or skipped to the end of the whole
    // repetition. Every copy adds at least its Split, so the size check of
    // the copy's sub-tree bounds this loop.
    std::vector<uint32_t> splits;
    for (uint32_t i = rep.min; i < *rep.max; ++i) {
      splits.push_back(push_split_hole());
      KX_TRY(c(*rep.sub));
    }
    for (uint32_t s : splits) set_split(s, s + 1, len());
  } else {
    const uint32_t loop = push_split_hole();
    KX_TRY(c(*rep.sub));
    const uint32_t jump = push_jump_hole();
    set_jump(jump, loop);
    set_split(loop, loop + 1, jump + 1);
  }
  return {};
}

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
