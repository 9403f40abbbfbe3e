/*
 * Turns a pattern into a Hir tree in one pass over its decoded characters. Finished items collect
 * in concat_, a '|' moves them as one alternative into branches_, and an opening parenthesis saves
 * both with the flags on stack_ until its ')' puts them back and adds the group as one item.
 * Bracket classes keep a similar stack of their own, so neither kind of nesting recurses. The
 * methods share the position pos_ and the current flags_, and the first error ends the parse.
 * Group nesting, tree depth and the total number of class ranges are checked while the tree is
 * built.
 */
#include "kestrix_fst/regex/syntax/parser.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "kx/debug.h"
#include "kx/utf8.h"
#include "regex/syntax/unicode_impl.h"

namespace kestrix_fst::regex::syntax {

// position counts characters from 0, not bytes; the message counts from 1.
std::string Error::to_string() const {
  if (at_end) return "regex parse error at the end of the pattern: " + message;
  return fmt::format("regex parse error at character {}: {}", position + 1, message);
}

std::string Error::debug() const {
  return fmt::format("Error {{ message: {}, position: {}, at_end: {} }}", kx::quote(message),
                     position, at_end ? "true" : "false");
}

namespace {

// Larger than any code point, so peek() past the end matches none of the characters it is compared
// with.
constexpr char32_t NONE = 0xFFFFFFFF;
constexpr uint32_t BYTE_MAX = 0xFF;
// 1048576 ranges, counted over the whole pattern by charge().
constexpr size_t CLASS_RANGE_BUDGET = size_t{1} << 20;

struct Flags {
  bool case_insensitive;
  bool multi_line;
  bool dot_matches_new_line;
  bool swap_greed;
  bool unicode;
  bool ignore_whitespace;
};

// The flag a letter of a flag group sets; none for another letter.
bool* flag_named(Flags& flags, char32_t letter) {
  switch (letter) {
    case 'i': return &flags.case_insensitive;
    case 'm': return &flags.multi_line;
    case 's': return &flags.dot_matches_new_line;
    case 'U': return &flags.swap_greed;
    case 'u': return &flags.unicode;
    case 'x': return &flags.ignore_whitespace;
    default: return nullptr;
  }
}

// What an escape stands for.
struct EscapeChar {
  // A Unicode scalar value, or at most 7F with Unicode mode off; hex_escape() enforces both.
  uint32_t c;
};
struct EscapeClass {
  IntervalSet set;  // already case-folded and negated as the flags say
};
struct EscapeLook {
  Look look;
};
using Escape = std::variant<EscapeChar, EscapeClass, EscapeLook>;

// Union is the initial value of a frame; the operators written in a class select the other three.
enum class ClassOp { Union, Intersection, Difference, SymmetricDifference };

std::string utf8(uint32_t c) {
  std::string out;
  kx::append_utf8(c, out);
  return out;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives -1 for NONE too, so a number cut off by the end of the pattern fails like a wrong digit.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// A character as it is shown inside an error message.
std::string shown(char32_t c) {
  if (c < 0x20 || c == 0x7F) return fmt::format("\\x{:02X}", static_cast<uint32_t>(c));
  return utf8(c);
}

// A name from the pattern as an error message shows it: at most 40 bytes
// (cut at a character boundary), then "...".
std::string shortened(const std::string& name) {
  if (name.size() <= 40) return name;
  // name[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: with a three-byte character at bytes 39-41 it goes from 40 to 39.
  size_t cut = 40;
  while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "...";
}

void add_ascii_case_folding(IntervalSet& set) {
  // Gathered apart, because changing the set inside the loop would invalidate the ranges being
  // read.
  std::vector<IntervalSet::Range> added;
  for (const IntervalSet::Range& r : set.ranges()) {
    // Clips the range to the upper case letters and shifts that part by 32, the distance between
    // the cases in ASCII; the lower case part goes the other way. For X-c this adds x-z and A-C.
    const uint32_t up_lo = std::max<uint32_t>(r.start, 'A');
    const uint32_t up_hi = std::min<uint32_t>(r.end, 'Z');
    if (up_lo <= up_hi) added.push_back({up_lo + 32, up_hi + 32});
    const uint32_t lo_lo = std::max<uint32_t>(r.start, 'a');
    const uint32_t lo_hi = std::min<uint32_t>(r.end, 'z');
    if (lo_lo <= lo_hi) added.push_back({lo_lo - 32, lo_hi - 32});
  }
  if (!added.empty()) set.union_with(IntervalSet(std::move(added)));
}

// Returns nullopt for an unknown name. perl_class() dereferences the result for "digit", "space"
// and "word", so those three have to stay.
std::optional<IntervalSet> ascii_class(std::string_view name) {
  using R = IntervalSet::Range;
  std::vector<R> r;
  if (name == "alnum") {
    r = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  } else if (name == "alpha") {
    r = {{'A', 'Z'}, {'a', 'z'}};
  } else if (name == "ascii") {
    r = {{0, 0x7F}};
  } else if (name == "blank") {
    r = {{'\t', '\t'}, {' ', ' '}};
  } else if (name == "cntrl") {
    r = {{0, 0x1F}, {0x7F, 0x7F}};
  } else if (name == "digit") {
    r = {{'0', '9'}};
  } else if (name == "graph") {
    r = {{'!', '~'}};
  } else if (name == "lower") {
    r = {{'a', 'z'}};
  } else if (name == "print") {
    r = {{' ', '~'}};
  } else if (name == "punct") {
    r = {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
  } else if (name == "space") {
    // 09-0D, which takes in the vertical tab and the form feed.
    r = {{'\t', '\r'}, {' ', ' '}};
  } else if (name == "upper") {
    r = {{'A', 'Z'}};
  } else if (name == "word") {
    r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  } else if (name == "xdigit") {
    r = {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
  } else {
    return std::nullopt;
  }
  return IntervalSet(std::move(r));
}

// Parses one pattern: run() appends to chars_ and leaves the counters and names as they end up, so
// each parse needs a new object.
class Parser {
 public:
  Parser(std::string_view pattern, const ParserOptions& options)
      : pattern_(pattern),
        flags_{options.case_insensitive, options.multi_line, options.dot_matches_new_line,
               options.swap_greed,       options.unicode,    options.ignore_whitespace},
        nest_limit_(options.nest_limit) {}

  kx::Result<Hir, Error> run();

 private:
  // One open group: what surrounds it, restored when it closes.
  struct Frame {
    std::vector<Hir> concat;
    std::vector<Hir> branches;
    // The flags in force before the group, so that flags set inside it end at its ')'.
    Flags flags;
    // Position of the '(', where an unclosed or too deep group is reported.
    size_t open;
    bool capturing;
    // Meaningful only while capturing is true.
    uint32_t index;
    std::optional<std::string> name;
  };

  // One open bracket of a class.
  struct ClassFrame {
    size_t open;
    bool negated;
    // The items since the last operator, united when the operand ends (once,
    // so that long classes cost n log n).
    std::vector<IntervalSet::Range> items;
    std::optional<IntervalSet> lhs;  // the operand before the pending operator
    ClassOp op = ClassOp::Union;
    bool at_start = true;  // nothing read yet: a ']' stands for itself
  };

  // Derives at_end from the position, so it is right only once chars_ holds the whole pattern.
  kx::ErrValue<Error> error_at(size_t pos, std::string message) const {
    return kx::Err(Error{std::move(message), pos, pos >= chars_.size()});
  }

  bool eof() const { return pos_ >= chars_.size(); }
  char32_t peek(size_t ahead = 0) const {
    return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : NONE;
  }
  // Uses the Unicode white space set whatever the flag u says.
  bool is_space(char32_t c) const { return unicode::perl_space().contains(c); }
  // The first position from p on that is neither white space nor inside a
  // comment (only with the flag x).
  size_t skip_space_from(size_t p) const;
  void skip_space() {
    if (flags_.ignore_whitespace) pos_ = skip_space_from(pos_);
  }

  // Upper bound for '.' and for negation. With Unicode mode on it spans the surrogates, which
  // ClassUnicode takes out later.
  uint32_t universe_max() const { return flags_.unicode ? ClassUnicode::MAX : BYTE_MAX; }
  void fold(IntervalSet& set) const;

  kx::Result<void, Error> check_depth(const Hir& hir, size_t pos) const;
  kx::Result<Hir, Error> take_concat(size_t pos);
  kx::Result<Hir, Error> take_alternation(size_t pos);
  // Whatever passes through here may be repeated, including assertions, groups and repetitions
  // themselves.
  void push_atom(Hir hir) {
    concat_.push_back(std::move(hir));
    last_repeatable_ = true;
  }

  // After "(": a group, or inline flags "(?flags)" for the rest of the
  // enclosing group.
  kx::Result<void, Error> open_group();
  // After "(?": whether a capture name follows ("(?P<" or "(?<", both
  // consumed); look-arounds and backreferences are errors.
  kx::Result<bool, Error> group_is_named(size_t open);
  // The name up to '>' (consumed), checked and recorded as taken.
  kx::Result<std::string, Error> capture_name(size_t open);
  // Flags, then ':' (a group) or ')' (flags for the rest of this group),
  // read past the ':' or ')'.
  struct FlagGroup {
    Flags flags;
    bool opens_group;
  };
  kx::Result<FlagGroup, Error> group_flags(size_t open);
  kx::Result<void, Error> close_group();
  kx::Result<void, Error> repetition(uint32_t min, std::optional<uint32_t> max, size_t op_pos);
  kx::Result<void, Error> counted_repetition();
  kx::Result<uint32_t, Error> decimal(size_t start);
  kx::Result<Hir, Error> dot(size_t pos);
  kx::Result<Hir, Error> literal(uint32_t c, size_t pos);
  kx::Result<Hir, Error> make_class(IntervalSet set, size_t pos);
  kx::Result<Escape, Error> escape(bool in_class);
  kx::Result<uint32_t, Error> hex_escape(size_t start, char32_t kind);
  IntervalSet perl_class(char32_t c) const;
  kx::Result<IntervalSet, Error> unicode_class(size_t start, bool negated);
  kx::Result<Hir, Error> bracket_class();
  kx::Result<std::optional<IntervalSet>, Error> posix_class();
  kx::Result<void, Error> class_item(ClassFrame& frame);
  kx::Result<uint32_t, Error> class_range_end(size_t item_start);
  static IntervalSet finish_operand(ClassFrame& frame);
  kx::Result<void, Error> add_items(ClassFrame& frame, const IntervalSet& set, size_t pos);
  kx::Result<void, Error> charge(size_t ranges, size_t pos);

  std::string_view pattern_;
  std::vector<char32_t> chars_;
  size_t pos_ = 0;
  Flags flags_;
  uint32_t nest_limit_;

  std::vector<Hir> concat_;    // the items of the current alternative
  std::vector<Hir> branches_;  // the finished alternatives of the current group
  std::vector<Frame> stack_;   // the open groups
  // Tells whether the last item of concat_ is what was just read. It is false after '(', '|' and
  // inline flags, even where concat_ still holds earlier items.
  bool last_repeatable_ = false;
  size_t class_ranges_ = 0;  // ranges built into classes so far, see charge()
  // The sets of the \p classes met so far, by name, sparing ICU the work
  // when a pattern repeats them.
  std::map<std::string, std::optional<IntervalSet>> property_sets_;
  // Groups are numbered from 1 in the order of their opening parentheses.
  uint32_t next_capture_ = 1;
  std::set<std::string> capture_names_;
};

// Works on a position of its own and leaves pos_ alone, which lets class_item() look ahead for a
// '-' without committing to it.
size_t Parser::skip_space_from(size_t p) const {
  while (p < chars_.size()) {
    const char32_t c = chars_[p];
    // Stops at the line feed, which the next turn skips as white space. A comment on the last line
    // runs to the end of the pattern.
    if (c == '#') {
      while (p < chars_.size() && chars_[p] != '\n') ++p;
    } else if (is_space(c)) {
      ++p;
    } else {
      break;
    }
  }
  return p;
}

void Parser::fold(IntervalSet& set) const {
  if (!flags_.case_insensitive) return;
  if (flags_.unicode) {
    unicode::add_simple_case_folding(set);
  } else {
    add_ascii_case_folding(set);
  }
}

// Measures the tree rather than the open parentheses, since stacked operators such as a*** add
// levels without opening a group.
kx::Result<void, Error> Parser::check_depth(const Hir& hir, size_t pos) const {
  if (hir.depth() > nest_limit_) {
    return error_at(pos,
                    fmt::format("the expression nests deeper than the limit of {}", nest_limit_));
  }
  return {};
}

// Ends the current alternative. With no items it yields the empty node, which is how "a|" gets an
// empty second branch. pos is where excess depth is reported.
kx::Result<Hir, Error> Parser::take_concat(size_t pos) {
  Hir hir = Hir::concat(std::move(concat_));
  // A moved-from vector has no specified content, and the next alternative must start empty.
  concat_.clear();
  KX_TRY(check_depth(hir, pos));
  return hir;
}

// branches_ must not be empty, as Hir::alternation() asserts; both callers push the last
// alternative first.
kx::Result<Hir, Error> Parser::take_alternation(size_t pos) {
  Hir hir = Hir::alternation(std::move(branches_));
  branches_.clear();
  KX_TRY(check_depth(hir, pos));
  return hir;
}

// Decodes the whole pattern first, so that positions count characters and look-ahead is plain
// indexing, then handles one item per turn of the loop.
kx::Result<Hir, Error> Parser::run() {
  for (size_t i = 0; i < pattern_.size();) {
    const size_t len = kx::utf8_sequence_len(pattern_, i);
    // Built by hand because error_at() would set at_end: chars_.size() is the index of the bad
    // character here, not the end of the pattern.
    if (len == 0) return kx::Err(Error{"the pattern is not valid UTF-8", chars_.size(), false});
    uint32_t c = static_cast<uint8_t>(pattern_[i]);
    if (len > 1) {
      // Keeps the payload bits of the lead byte: the mask is 1F, 0F or 07 for 2, 3 or 4 bytes. C3
      // A9 gives 3, then 3 * 64 + 29 hex = E9.
      c &= 0x7Fu >> len;
      for (size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<uint8_t>(pattern_[i + k]) & 0x3F);
    }
    chars_.push_back(c);
    i += len;
  }

  while (true) {
    skip_space();
    if (eof()) break;
    // The start of the item, kept for error messages because pos_ moves on before the item is
    // complete.
    const size_t at = pos_;
    switch (peek()) {
      case '(': KX_TRY(open_group()); break;
      case ')': KX_TRY(close_group()); break;
      case '|': {
        ++pos_;
        KX_TRY(Hir branch, take_concat(at));
        branches_.push_back(std::move(branch));
        // Makes "a|*" an error instead of letting the operator reach across the '|'.
        last_repeatable_ = false;
        break;
      }
      case '*':
        ++pos_;
        KX_TRY(repetition(0, std::nullopt, at));
        break;
      case '+':
        ++pos_;
        KX_TRY(repetition(1, std::nullopt, at));
        break;
      case '?':
        ++pos_;
        KX_TRY(repetition(0, 1, at));
        break;
      // The methods for '{', '(', ')', '[' and '\\' expect pos_ still on that character; the other
      // cases step past it first.
      case '{': KX_TRY(counted_repetition()); break;
      case '[': {
        KX_TRY(Hir cls, bracket_class());
        push_atom(std::move(cls));
        break;
      }
      case '.': {
        ++pos_;
        KX_TRY(Hir any, dot(at));
        push_atom(std::move(any));
        break;
      }
      case '^':
        ++pos_;
        push_atom(Hir::look(flags_.multi_line ? Look::StartLine : Look::Start));
        break;
      case '$':
        ++pos_;
        push_atom(Hir::look(flags_.multi_line ? Look::EndLine : Look::End));
        break;
      case '\\': {
        KX_TRY(Escape e, escape(false));
        if (const auto* ch = std::get_if<EscapeChar>(&e)) {
          KX_TRY(Hir lit, literal(ch->c, at));
          push_atom(std::move(lit));
        } else if (auto* cls = std::get_if<EscapeClass>(&e)) {
          KX_TRY(Hir hir, make_class(std::move(cls->set), at));
          push_atom(std::move(hir));
        } else {
          push_atom(Hir::look(std::get<EscapeLook>(e).look));
        }
        break;
      }
      // A ']' or '}' with nothing to close ends up here too and stands for itself.
      default: {
        const char32_t c = peek();
        ++pos_;
        KX_TRY(Hir lit, literal(c, at));
        push_atom(std::move(lit));
        break;
      }
    }
  }
  // Names the innermost group still open.
  if (!stack_.empty()) return error_at(stack_.back().open, "unclosed group");
  // The rest of the pattern is the last alternative, so branches_ has at least one entry even for
  // an empty pattern.
  KX_TRY(Hir last, take_concat(pos_));
  branches_.push_back(std::move(last));
  return take_alternation(pos_);
}

kx::Result<void, Error> Parser::open_group() {
  const size_t open = pos_;
  ++pos_;
  // Bounds the stack while it grows; the depth of the tree can be checked only once groups close.
  if (stack_.size() >= nest_limit_) {
    return error_at(open, fmt::format("more than {} groups are open at once", nest_limit_));
  }
  // flags_ is saved before the group's own flags are read, so in (?i:a)b only the a ignores case.
  Frame frame{std::move(concat_), std::move(branches_), flags_, open, true, 0, std::nullopt};
  concat_.clear();
  branches_.clear();

  if (peek() != '?') {
    // Numbered on opening, so in ((a)b) the outer group is 1 and the inner one 2.
    frame.index = next_capture_++;
  } else {
    ++pos_;
    KX_TRY(const bool named, group_is_named(open));
    if (named) {
      KX_TRY(std::string name, capture_name(open));
      frame.index = next_capture_++;
      frame.name = std::move(name);
    } else {
      KX_TRY(const FlagGroup group, group_flags(open));
      flags_ = group.flags;
      if (!group.opens_group) {
        // Inline flags: no group opens.
        concat_ = std::move(frame.concat);
        branches_ = std::move(frame.branches);
        // In "a(?i)*" the a is still the last item, but the operator does not follow it directly
        // and is refused.
        last_repeatable_ = false;
        return {};
      }
      frame.capturing = false;
    }
  }
  stack_.push_back(std::move(frame));
  last_repeatable_ = false;
  return {};
}

kx::Result<bool, Error> Parser::group_is_named(size_t open) {
  const char32_t c = peek();
  const char32_t c1 = peek(1);
  if (c == 'P' && c1 == '<') {
    pos_ += 2;
    return true;
  }
  // Leaves (?<= and (?<! for the look-around test below.
  if (c == '<' && c1 != '=' && c1 != '!') {
    pos_ += 1;
    return true;
  }
  if (c == '=' || c == '!' || (c == '<' && (c1 == '=' || c1 == '!'))) {
    return error_at(open, "look-around assertions are not supported");
  }
  if (c == 'P' && (c1 == '=' || c1 == '>')) {
    return error_at(open, "backreferences are not supported");
  }
  // pos_ is untouched, so group_flags() reads from the character after the '?'. A 'P' in any other
  // combination fails there as an unknown flag.
  return false;
}

kx::Result<std::string, Error> Parser::capture_name(size_t open) {
  const size_t name_start = pos_;
  std::string name;
  while (true) {
    if (eof()) return error_at(open, "unclosed capture group name");
    const char32_t n = peek();
    if (n == '>') break;
    // ASCII letters, '_' and, except in first place, digits. This is also why the cast to char
    // below loses nothing.
    const bool ok = n == '_' || is_ascii_letter(n) || (!name.empty() && n >= '0' && n <= '9');
    if (!ok) return error_at(pos_, "invalid character in a capture group name: " + shown(n));
    name += static_cast<char>(n);
    ++pos_;
  }
  ++pos_;  // '>'
  if (name.empty()) return error_at(name_start, "empty capture group name");
  // The insert both tests for the name and records it, for the whole pattern and not just the
  // enclosing group.
  if (!capture_names_.insert(name).second) {
    return error_at(name_start, "duplicate capture group name " + shortened(name));
  }
  return name;
}

// Works on a copy of the flags, so flags_ changes only when the caller takes over a complete
// group. For "i-s:" it sets i, clears s and reports that a group opens.
kx::Result<Parser::FlagGroup, Error> Parser::group_flags(size_t open) {
  FlagGroup group{flags_, false};
  bool negated = false;
  size_t negation_pos = 0;
  bool flag_after_negation = false;
  bool any = false;
  std::string seen;
  while (true) {
    if (eof()) return error_at(open, "unclosed group");
    const char32_t f = peek();
    if (f == ':' || f == ')') {
      // Refuses (?i-) and (?-:a), pointing at the '-'.
      if (negated && !flag_after_negation) {
        return error_at(negation_pos, "a flag negation '-' without a flag after it");
      }
      // (?) is refused, while (?: is an ordinary group without flags.
      if (f == ')' && !any) return error_at(open, "empty flag group (?)");
      ++pos_;
      group.opens_group = f == ':';
      return group;
    }
    any = true;
    if (f == '-') {
      if (negated) return error_at(pos_, "repeated flag negation '-'");
      negated = true;
      negation_pos = pos_;
      ++pos_;
      continue;
    }
    bool* flag = flag_named(group.flags, f);
    if (flag == nullptr) return error_at(pos_, "unrecognized flag " + shown(f));
    // seen covers both sides of the '-', so (?i-i) is a duplicate. The cast is exact because
    // flag_named() has let through only its ASCII letters.
    if (seen.find(static_cast<char>(f)) != std::string::npos) {
      return error_at(pos_, "duplicate flag " + shown(f));
    }
    seen += static_cast<char>(f);
    *flag = !negated;
    if (negated) flag_after_negation = true;
    ++pos_;
  }
}

kx::Result<void, Error> Parser::close_group() {
  if (stack_.empty()) return error_at(pos_, "unopened group: ')' without '('");
  ++pos_;
  // A group too deep is reported at its opening parenthesis.
  const size_t open = stack_.back().open;
  // The inner items have to be taken before the frame is restored, which overwrites concat_ and
  // branches_.
  KX_TRY(Hir last, take_concat(open));
  branches_.push_back(std::move(last));
  KX_TRY(Hir inner, take_alternation(open));
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  concat_ = std::move(frame.concat);
  branches_ = std::move(frame.branches);
  flags_ = frame.flags;
  if (frame.capturing) {
    Hir group = Hir::capture(frame.index, std::move(frame.name), std::move(inner));
    // The capture node adds a level to a tree that may already be at the limit, so the depth is
    // checked again.
    KX_TRY(check_depth(group, frame.open));
    push_atom(std::move(group));
  } else {
    // A non-capturing group leaves no node. Its content is still a single item, so (?:ab)* repeats
    // both letters, while in (?:ab)c the literals are joined into one.
    push_atom(std::move(inner));
  }
  return {};
}

// Expects the operator to be consumed already and replaces the last item of concat_ with its
// repetition.
kx::Result<void, Error> Parser::repetition(uint32_t min, std::optional<uint32_t> max,
                                           size_t op_pos) {
  if (!last_repeatable_ || concat_.empty()) {
    return error_at(op_pos, "repetition operator without an expression to repeat");
  }
  bool greedy = true;
  // No white space is skipped here: with the flag x, "a+ ?" is an optional a+, not a lazy one.
  if (peek() == '?') {
    greedy = false;
    ++pos_;
  }
  // With the flag U a plain a+ is lazy and a+? is greedy.
  if (flags_.swap_greed) greedy = !greedy;
  // Takes just the last item, so in "ab*" only b repeats. This works because literals are joined
  // later, in Hir::concat().
  Hir sub = std::move(concat_.back());
  concat_.pop_back();
  Hir rep = Hir::repetition(min, max, greedy, std::move(sub));
  KX_TRY(check_depth(rep, op_pos));
  push_atom(std::move(rep));
  return {};
}

// Reads one bound and the white space around it when the flag x is set. start is the '{', where a
// pattern that ends too early is reported.
kx::Result<uint32_t, Error> Parser::decimal(size_t start) {
  skip_space();
  const size_t digits = pos_;
  uint64_t value = 0;
  while (peek() >= '0' && peek() <= '9') {
    value = value * 10 + (peek() - '0');
    // Tested after each digit, so value is at most UINT32_MAX before the next multiplication and
    // cannot overflow 64 bits.
    if (value > UINT32_MAX) {
      return error_at(digits, "repetition count too large (the limit is 4294967295)");
    }
    ++pos_;
  }
  if (pos_ == digits) {
    if (eof()) return error_at(start, "unclosed counted repetition");
    return error_at(pos_, "a counted repetition expects a decimal number here");
  }
  skip_space();
  return static_cast<uint32_t>(value);
}

kx::Result<void, Error> Parser::counted_repetition() {
  const size_t start = pos_;
  ++pos_;
  // repetition() makes the same test, but here it comes before the bounds are read, so "{x"
  // reports the missing expression and not the bad number.
  if (!last_repeatable_ || concat_.empty()) {
    return error_at(start, "repetition operator without an expression to repeat");
  }
  KX_TRY(uint32_t min, decimal(start));
  // {3} means exactly 3; a comma replaces the maximum, with none for {3,}. The minimum cannot be
  // left out, so {,5} is an error.
  std::optional<uint32_t> max = min;
  if (peek() == ',') {
    ++pos_;
    skip_space();
    if (peek() == '}') {
      max = std::nullopt;
    } else {
      KX_TRY(max, decimal(start));
    }
  }
  if (eof()) return error_at(start, "unclosed counted repetition");
  if (peek() != '}') return error_at(pos_, "a counted repetition expects '}' here");
  ++pos_;
  if (max.has_value() && *max < min) {
    return error_at(start, fmt::format("invalid counted repetition {{{},{}}}: the minimum "
                                       "exceeds the maximum",
                                       min, *max));
  }
  // Passed on after the '}', so a '?' right behind it makes the repetition lazy here as well.
  return repetition(min, max, start);
}

kx::Result<void, Error> Parser::charge(size_t ranges, size_t pos) {
  // Classes are the one part of a tree that can be much larger than its text
  // (\pL holds hundreds of ranges), so their total is bounded: far beyond
  // what a program within any practical size limit can hold, and small
  // enough to keep a pattern's memory in proportion.
  class_ranges_ += ranges;
  if (class_ranges_ > CLASS_RANGE_BUDGET) {
    return error_at(pos, fmt::format("the classes of the pattern hold more than {} ranges in all",
                                     CLASS_RANGE_BUDGET));
  }
  return {};
}

// Appends without sorting or merging; finish_operand() does that once per operand. The ranges are
// charged here and again when the class is finished, so [a-c] costs two.
kx::Result<void, Error> Parser::add_items(ClassFrame& frame, const IntervalSet& set, size_t pos) {
  KX_TRY(charge(set.ranges().size(), pos));
  frame.items.insert(frame.items.end(), set.ranges().begin(), set.ranges().end());
  return {};
}

// With Unicode mode off the set reaches up to FF, so make_class() reports '.' as an error, with or
// without the flag s.
kx::Result<Hir, Error> Parser::dot(size_t pos) {
  IntervalSet set({{0, universe_max()}});
  if (!flags_.dot_matches_new_line) set.difference(IntervalSet({{'\n', '\n'}}));
  return make_class(std::move(set), pos);
}

// Produces a literal where it can, since neighbouring literals are joined, and a class where
// ignoring case adds other characters.
kx::Result<Hir, Error> Parser::literal(uint32_t c, size_t pos) {
  if (flags_.case_insensitive) {
    if (flags_.unicode) {
      IntervalSet set({{c, c}});
      unicode::add_simple_case_folding(set);
      // A set of one character means folding added nothing, as for a digit, and the plain literal
      // below is used.
      if (set.ranges().size() > 1 || set.ranges().front().start != set.ranges().front().end) {
        KX_TRY(charge(set.ranges().size(), pos));
        return Hir::class_unicode(ClassUnicode(std::move(set)));
      }
    } else if (is_ascii_letter(c)) {
      IntervalSet set({{c, c}});
      add_ascii_case_folding(set);
      return Hir::class_bytes(ClassBytes(std::move(set)));
    }
  }
  // The literal holds the UTF-8 bytes of the character, not its code point.
  return Hir::literal(utf8(c));
}

// Turns a finished set into a node and refuses one that could match nothing.
kx::Result<Hir, Error> Parser::make_class(IntervalSet set, size_t pos) {
  KX_TRY(charge(set.ranges().size(), pos));
  if (flags_.unicode) {
    // Emptiness is tested after this conversion because it removes the surrogates: a negated class
    // that lists all other characters is left with only those, and so with nothing.
    ClassUnicode cls(std::move(set));
    if (cls.is_empty()) return error_at(pos, "the character class matches no character");
    return Hir::class_unicode(std::move(cls));
  }
  if (set.is_empty()) return error_at(pos, "the character class matches no character");
  // The ranges are sorted, so the end of the last one is the highest value.
  if (set.ranges().back().end > 0x7F) {
    return error_at(pos,
                    "with Unicode mode off this class matches bytes above \\x7F, "
                    "which would match invalid UTF-8");
  }
  return Hir::class_bytes(ClassBytes(std::move(set)));
}

// Starts on the backslash and reads past the whole escape. in_class turns the assertions into
// errors, which class_item() relies on when it expects a character or a set.
kx::Result<Escape, Error> Parser::escape(bool in_class) {
  const size_t start = pos_;
  ++pos_;
  if (eof()) return error_at(start, "incomplete escape sequence");
  const char32_t c = peek();
  ++pos_;
  switch (c) {
    case 'a': return Escape(EscapeChar{0x07});
    case 'f': return Escape(EscapeChar{0x0C});
    case 't': return Escape(EscapeChar{'\t'});
    case 'n': return Escape(EscapeChar{'\n'});
    case 'r': return Escape(EscapeChar{'\r'});
    case 'v': return Escape(EscapeChar{0x0B});
    case 'x':
    case 'u':
    case 'U': {
      KX_TRY(uint32_t value, hex_escape(start, c));
      return Escape(EscapeChar{value});
    }
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W': return Escape(EscapeClass{perl_class(c)});
    case 'p':
    case 'P': {
      KX_TRY(IntervalSet set, unicode_class(start, c == 'P'));
      return Escape(EscapeClass{std::move(set)});
    }
    case 'b':
    case 'B':
    case 'A':
    case 'z': {
      if (in_class) {
        return error_at(start,
                        "the assertion \\" + shown(c) + " is not allowed in a character class");
      }
      // \A and \z do not depend on the flag m, unlike '^' and '$'.
      if (c == 'A') return Escape(EscapeLook{Look::Start});
      if (c == 'z') return Escape(EscapeLook{Look::End});
      if (c == 'b') return Escape(EscapeLook{flags_.unicode ? Look::WordUnicode : Look::WordAscii});
      return Escape(EscapeLook{flags_.unicode ? Look::WordUnicodeNegate : Look::WordAsciiNegate});
    }
    default: break;
  }
  if (c >= '0' && c <= '9') return error_at(start, "backreferences are not supported");
  // A backslash makes ASCII punctuation literal, and also a space, which is how one is written
  // with the flag x. Letters without a meaning are refused below.
  if (c >= 0x20 && c <= 0x7E && !is_ascii_alnum(c)) return Escape(EscapeChar{c});
  return error_at(start, "unrecognized escape sequence \\" + shown(c));
}

// Reads the digits after the letter: exactly 2, 4 or 8 for x, u and U, or 1 to 8 in braces after
// any of them. \x41 gives 4 * 16 + 1 = 65, the letter A.
kx::Result<uint32_t, Error> Parser::hex_escape(size_t start, char32_t kind) {
  uint64_t value = 0;
  if (peek() == '{') {
    ++pos_;
    size_t digits = 0;
    while (true) {
      if (eof()) return error_at(start, "unclosed hexadecimal escape: '}' is missing");
      const char32_t d = peek();
      if (d == '}') break;
      const int v = hex_value(d);
      if (v < 0) return error_at(pos_, "invalid hexadecimal digit " + shown(d));
      // Leading zeros count as digits too. Eight digits reach at most FFFFFFFF, so the cast at the
      // end loses nothing.
      if (++digits > 8) return error_at(start, "a hexadecimal escape has at most 8 digits");
      value = value * 16 + static_cast<uint64_t>(v);
      ++pos_;
    }
    ++pos_;  // '}'
    if (digits == 0) return error_at(start, "empty hexadecimal escape");
  } else {
    const size_t want = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    for (size_t i = 0; i < want; ++i) {
      const int v = hex_value(peek());
      if (v < 0) {
        return error_at(start, fmt::format("\\{} expects {} hexadecimal digits or a braced value",
                                           static_cast<char>(kind), want));
      }
      value = value * 16 + static_cast<uint64_t>(v);
      ++pos_;
    }
  }
  if (!flags_.unicode) {
    if (value > 0x7F) {
      return error_at(start, fmt::format("with Unicode mode off the escape of {:X} stands for a "
                                         "byte above \\x7F, which would match invalid UTF-8",
                                         value));
    }
  } else if (value > ClassUnicode::MAX || (value >= 0xD800 && value <= 0xDFFF)) {
    return error_at(start, fmt::format("{:X} is not a Unicode scalar value", value));
  }
  return static_cast<uint32_t>(value);
}

IntervalSet Parser::perl_class(char32_t c) const {
  const bool negated = c == 'D' || c == 'S' || c == 'W';
  // Maps D, S and W to their lower case letters by the ASCII distance of 32.
  const char32_t kind = negated ? c + ('a' - 'A') : c;
  IntervalSet set;
  if (flags_.unicode) {
    set = kind == 'd'   ? unicode::perl_digit()
          : kind == 's' ? unicode::perl_space()
                        : unicode::perl_word();
  } else {
    set = *ascii_class(kind == 'd' ? "digit" : kind == 's' ? "space" : "word");
  }
  // Folding has to come before negation. Done the other way round, the negated set could regain
  // characters it must exclude, as their other case is still in it.
  fold(set);
  // With Unicode mode off this takes in 80-FF, so \D alone is refused by make_class(), while [^\D]
  // negates back to 0-9 and is accepted.
  if (negated) set.negate(0, universe_max());
  return set;
}

// Reads a one-letter name or one in braces. \P, a leading '^' and "!=" each flip the negation, so
// \P{^L} is the same as \pL.
kx::Result<IntervalSet, Error> Parser::unicode_class(size_t start, bool negated) {
  if (!flags_.unicode) {
    return error_at(start, "Unicode classes \\p and \\P are not allowed with Unicode mode off");
  }
  if (eof()) return error_at(start, "incomplete Unicode class");
  std::string name;
  if (peek() == '{') {
    ++pos_;
    while (true) {
      if (eof()) return error_at(start, "unclosed Unicode class: '}' is missing");
      if (peek() == '}') break;
      name += utf8(peek());
      ++pos_;
    }
    ++pos_;
  } else {
    name = utf8(peek());
    ++pos_;
  }
  // Kept for the error message, because the negation marks are removed from name below.
  const std::string written = name;
  if (!name.empty() && name.front() == '^') {
    negated = !negated;
    name.erase(0, 1);
  }
  if (const size_t ne = name.find("!="); ne != std::string::npos) {
    negated = !negated;
    // Removes just the '!', so "sc!=Greek" is looked up as "sc=Greek".
    name.erase(ne, 1);
  }
  // The key has no negation marks, so \pL and \P{L} share one lookup.
  auto [cached, is_new] = property_sets_.try_emplace(name);
  if (is_new) cached->second = unicode::property_class(name);
  // A copy, so that folding and negation leave the stored set as it was.
  std::optional<IntervalSet> set = cached->second;
  if (!set.has_value()) return error_at(start, "unknown Unicode class " + shortened(written));
  fold(*set);
  if (negated) set->negate(0, ClassUnicode::MAX);
  return std::move(*set);
}

// Unites the collected items and applies the pending operator. Operators thus work from left to
// right with equal rank: [a-z&&b-y--m] first gives b-y, then b-l n-y. The frame is left without
// items or left side, ready for the next operand.
IntervalSet Parser::finish_operand(ClassFrame& frame) {
  IntervalSet operand(std::move(frame.items));
  frame.items.clear();
  if (frame.lhs.has_value()) {
    IntervalSet lhs = std::move(*frame.lhs);
    frame.lhs.reset();
    switch (frame.op) {
      case ClassOp::Union: lhs.union_with(operand); break;
      case ClassOp::Intersection: lhs.intersect(operand); break;
      case ClassOp::Difference: lhs.difference(operand); break;
      case ClassOp::SymmetricDifference: lhs.symmetric_difference(operand); break;
    }
    operand = std::move(lhs);
  }
  return operand;
}

// Keeps the open brackets in a vector, innermost last. A closed inner class becomes items of the
// one around it, and closing the outermost yields the node.
kx::Result<Hir, Error> Parser::bracket_class() {
  std::vector<ClassFrame> frames;
  auto open_bracket = [&] {
    ClassFrame frame{pos_, false, {}, {}, ClassOp::Union, true};
    ++pos_;
    // Looked for right after the '[', so with the flag x the '^' in [ ^a] is an ordinary
    // character.
    if (peek() == '^') {
      frame.negated = true;
      ++pos_;
    }
    frames.push_back(std::move(frame));
  };
  open_bracket();
  while (true) {
    skip_space();
    if (eof()) return error_at(frames.front().open, "unclosed character class");
    // This reference ends with pop_back() or open_bracket(), which is why those paths continue
    // without using it again.
    ClassFrame& frame = frames.back();
    const char32_t c = peek();
    // A ']' in first place is an ordinary character, also after '^': []a] holds ']' and 'a'.
    if (c == ']' && !frame.at_start) {
      ++pos_;
      IntervalSet set = finish_operand(frame);
      // Applied after all operators, so [^a-z&&b] is everything except b.
      if (frame.negated) set.negate(0, universe_max());
      // Copied because pop_back() destroys the frame, and the position is still needed for errors.
      const size_t open = frame.open;
      frames.pop_back();
      if (frames.empty()) return make_class(std::move(set), open);
      KX_TRY(add_items(frames.back(), set, open));
      frames.back().at_start = false;
      continue;
    }
    if (c == '[') {
      const size_t at = pos_;
      // Tried before a nested class. When it finds none it leaves pos_ on the '[', where
      // open_bracket() expects it.
      KX_TRY(std::optional<IntervalSet> posix, posix_class());
      if (posix.has_value()) {
        KX_TRY(add_items(frame, *posix, at));
        frame.at_start = false;
        continue;
      }
      if (frames.size() >= nest_limit_) {
        return error_at(
            pos_, fmt::format("character classes nest deeper than the limit of {}", nest_limit_));
      }
      open_bracket();
      continue;
    }
    const char32_t c1 = peek(1);
    // A doubled sign is an operator only after something has been read: in [--a] both '-' stand
    // for themselves.
    if (!frame.at_start && c1 == c && (c == '&' || c == '-' || c == '~')) {
      IntervalSet operand = finish_operand(frame);
      // The result so far becomes the left side. at_start stays false, so a ']' right after the
      // operator closes the class with an empty right operand.
      frame.lhs = std::move(operand);
      frame.op = c == '&'   ? ClassOp::Intersection
                 : c == '-' ? ClassOp::Difference
                            : ClassOp::SymmetricDifference;
      pos_ += 2;
      continue;
    }
    KX_TRY(class_item(frame));
    frame.at_start = false;
  }
}

kx::Result<std::optional<IntervalSet>, Error> Parser::posix_class() {
  // At '['; a POSIX class is "[:" name ":]" or "[:^" name ":]".
  if (peek(1) != ':') return std::optional<IntervalSet>();
  // Reads ahead with its own index, and pos_ moves only once the whole form is recognised. So
  // [[:a]] falls back to a nested class holding ':' and 'a'.
  size_t p = pos_ + 2;
  bool negated = false;
  if (p < chars_.size() && chars_[p] == '^') {
    negated = true;
    ++p;
  }
  std::string name;
  while (p < chars_.size() && chars_[p] >= 'a' && chars_[p] <= 'z' && name.size() < 16) {
    name += static_cast<char>(chars_[p]);
    ++p;
  }
  if (name.empty() || p + 1 >= chars_.size() || chars_[p] != ':' || chars_[p + 1] != ']') {
    return std::optional<IntervalSet>();  // a nested class that starts with ':'
  }
  std::optional<IntervalSet> set = ascii_class(name);
  // The form was complete, so a wrong name is an error and not a nested class.
  if (!set.has_value()) return error_at(pos_, "unknown ASCII class [:" + name + ":]");
  pos_ = p + 2;
  // When case is ignored, [:lower:] therefore holds the upper case letters as well.
  fold(*set);
  if (negated) set->negate(0, universe_max());
  return set;
}

// Reads the character after the '-', plain or escaped. item_start is the start of the whole range,
// where a set in this place is reported.
kx::Result<uint32_t, Error> Parser::class_range_end(size_t item_start) {
  const char32_t c = peek();
  if (c == '\\') {
    KX_TRY(Escape e, escape(true));
    if (const auto* ch = std::get_if<EscapeChar>(&e)) return ch->c;
    return error_at(item_start, "invalid class range: a class cannot end a range");
  }
  if (c == '[') return error_at(item_start, "invalid class range: a class cannot end a range");
  ++pos_;
  return static_cast<uint32_t>(c);
}

kx::Result<void, Error> Parser::class_item(ClassFrame& frame) {
  const size_t item_start = pos_;
  uint32_t start = 0;
  bool can_start_range = true;
  if (peek() == '\\') {
    KX_TRY(Escape e, escape(true));
    if (auto* cls = std::get_if<EscapeClass>(&e)) {
      // Returns before looking for a '-', so a set cannot start a range: [\d-z] holds the digits,
      // '-' and 'z'.
      KX_TRY(add_items(frame, cls->set, item_start));
      return {};
    }
    start = std::get<EscapeChar>(e).c;  // in a class, escape() gives no assertion
  } else {
    start = peek();
    // A plain '-' does not start a range, but an escaped one can.
    can_start_range = start != '-';
    ++pos_;
  }
  if (!flags_.unicode && start > 0x7F) {
    return error_at(item_start, "a non-ASCII character in a class with Unicode mode off");
  }
  uint32_t end = start;
  if (can_start_range) {
    // Only a look ahead: if no range follows, pos_ stays behind the first character and the main
    // loop reads the '-' itself.
    const size_t dash = flags_.ignore_whitespace ? skip_space_from(pos_) : pos_;
    if (dash < chars_.size() && chars_[dash] == '-') {
      const size_t next = flags_.ignore_whitespace ? skip_space_from(dash + 1) : dash + 1;
      // In [a-] the '-' is a character of its own, and in [a--b] the two signs are the difference
      // operator, so neither makes a range.
      if (next < chars_.size() && chars_[next] != ']' && chars_[next] != '-') {
        pos_ = next;
        KX_TRY(end, class_range_end(item_start));
        if (!flags_.unicode && end > 0x7F) {
          return error_at(item_start, "a non-ASCII character in a class with Unicode mode off");
        }
        if (start > end) {
          return error_at(item_start,
                          fmt::format("invalid class range {}-{}: the start is above the end",
                                      shown(start), shown(end)));
        }
      }
    }
  }
  // A single character is a range from itself to itself. Folding happens per item, before any
  // operator or negation, so (?i)[a-c] adds A-C a-c.
  IntervalSet set({{start, end}});
  fold(set);
  return add_items(frame, set, item_start);
}

}  // namespace

kx::Result<Hir, Error> parse(std::string_view pattern, const ParserOptions& options) {
  return Parser(pattern, options).run();
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The result parses back as the text only if each of these characters is one Parser::escape()
    // takes literally, which means ASCII punctuation or a space; a backslash before a letter or
    // digit means something else.
    if (META_CHARACTERS.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kestrix_fst::regex::syntax
