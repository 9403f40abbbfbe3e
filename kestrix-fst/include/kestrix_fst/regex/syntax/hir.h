// The syntax tree that the regular-expression parser delivers: empty, literal
// bytes, classes of Unicode scalars or of bytes, look-around assertions,
// repetitions, capture groups, concatenations and alternations. Plain values;
// a tree is as deep as the parser's nesting limit allows, so walking it
// recursively is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrix_fst::regex::syntax {

// A set of integers kept as sorted, disjoint, non-adjacent inclusive ranges.
// The set operations keep that canonical form.
class IntervalSet {
 public:
  struct Range {
    uint32_t start;
    uint32_t end;
    bool operator==(const Range&) const = default;
  };

  IntervalSet() = default;
  explicit IntervalSet(std::vector<Range> ranges);

  const std::vector<Range>& ranges() const { return ranges_; }
  bool is_empty() const { return ranges_.empty(); }
  bool contains(uint32_t value) const;

  void push(uint32_t start, uint32_t end);  // start <= end
  void union_with(const IntervalSet& other);
  void intersect(const IntervalSet& other);
  void difference(const IntervalSet& other);
  void symmetric_difference(const IntervalSet& other);
  // Complement within [min, max].
  void negate(uint32_t min, uint32_t max);

  bool operator==(const IntervalSet&) const = default;

 private:
  void canonicalize();
  std::vector<Range> ranges_;
};

// A class of Unicode scalar values. Surrogates (U+D800..U+DFFF) are never
// members, so no range lies wholly or partly among them.
class ClassUnicode {
 public:
  static constexpr uint32_t MAX = 0x10FFFF;

  ClassUnicode() = default;
  explicit ClassUnicode(IntervalSet set);

  const std::vector<IntervalSet::Range>& ranges() const { return set_.ranges(); }
  const IntervalSet& set() const { return set_; }
  bool is_empty() const { return set_.is_empty(); }
  bool operator==(const ClassUnicode&) const = default;

 private:
  IntervalSet set_;
};

// A class of bytes, only produced when Unicode mode is off.
class ClassBytes {
 public:
  ClassBytes() = default;
  explicit ClassBytes(IntervalSet set);  // every member below 256

  const std::vector<IntervalSet::Range>& ranges() const { return set_.ranges(); }
  const IntervalSet& set() const { return set_; }
  bool is_empty() const { return set_.is_empty(); }
  bool operator==(const ClassBytes&) const = default;

 private:
  IntervalSet set_;
};

enum class Look {
  Start,              // \A, or ^ without multi-line mode
  End,                // \z, or $ without multi-line mode
  StartLine,          // ^ in multi-line mode
  EndLine,            // $ in multi-line mode
  WordUnicode,        // \b
  WordUnicodeNegate,  // \B
  WordAscii,          // \b with Unicode mode off
  WordAsciiNegate,    // \B with Unicode mode off
};

class Hir;

struct HirEmpty {};
struct HirLiteral {
  std::string bytes;  // the UTF-8 encoding of the literal text, never empty
};
struct HirClass {
  std::variant<ClassUnicode, ClassBytes> cls;
};
struct HirLook {
  Look look;
};
struct HirRepetition {
  uint32_t min;
  std::optional<uint32_t> max;  // none: unbounded
  bool greedy;
  std::unique_ptr<Hir> sub;
};
struct HirCapture {
  uint32_t index;  // from 1, in the order of the opening parentheses
  std::optional<std::string> name;
  std::unique_ptr<Hir> sub;
};
struct HirConcat {
  std::vector<Hir> subs;  // at least two
};
struct HirAlternation {
  std::vector<Hir> subs;  // at least two
};

class Hir {
 public:
  using Kind = std::variant<HirEmpty, HirLiteral, HirClass, HirLook, HirRepetition, HirCapture,
                            HirConcat, HirAlternation>;

  static Hir empty();
  static Hir literal(std::string bytes);
  static Hir class_unicode(ClassUnicode cls);
  static Hir class_bytes(ClassBytes cls);
  static Hir look(Look look);
  static Hir repetition(uint32_t min, std::optional<uint32_t> max, bool greedy, Hir sub);
  static Hir capture(uint32_t index, std::optional<std::string> name, Hir sub);
  // No sub-node gives empty, one gives that node; adjacent literals merge.
  static Hir concat(std::vector<Hir> subs);
  // One alternative gives that node.
  static Hir alternation(std::vector<Hir> subs);

  // Destruction and assignment take sub-trees apart with a work list, so
  // they do not recurse however deep the tree.
  ~Hir();
  Hir(Hir&&) noexcept = default;
  Hir& operator=(Hir&& other) noexcept;

  const Kind& kind() const { return kind_; }
  // Height of the tree: 0 for a leaf, one more than the deepest sub-node.
  uint32_t depth() const { return depth_; }

  // A compact form for tests and logs: lit("ab"), uclass(61-7A), bclass(61),
  // look(Start), rep{0,}(..), rep{1,3}?(..) when lazy, cap1(..), cap2<name>(..),
  // cat(.., ..), alt(.., ..), empty.
  std::string debug() const;

 private:
  template <class Node>
  Hir(Node node, uint32_t depth)
      : kind_(std::in_place_type<Node>, std::move(node)), depth_(depth) {}
  // Moves the direct sub-nodes out to the list, leaving this node without any.
  void take_subs(std::vector<Hir>& out);
  Kind kind_;
  uint32_t depth_ = 0;
};

}  // namespace kestrix_fst::regex::syntax
