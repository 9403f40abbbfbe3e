/*
 * Answers Unicode class queries with ICU data, as IntervalSets, and widens a set by simple case
 * folding. For a property name, property_class splits the text, a lookup turns the name into an
 * ICU code, int_property_set applies the code to a temporary USet, and to_interval_set copies the
 * ranges out. An unknown name comes back as nullopt, while must turns that same nullopt into an
 * assertion failure for properties named by constants here. Case folding takes a separate path,
 * through a table of orbits built from ICU's one-to-one mappings.
 */
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kx/assert.h"
#include "regex/syntax/unicode_impl.h"

namespace kestrix_fst::regex::syntax::unicode {

namespace {

// An owned ICU set.
class USetHolder {
 public:
  USetHolder() : set_(uset_openEmpty()) { KX_ASSERT(set_ != nullptr); }
  ~USetHolder() { uset_close(set_); }
  // The destructor closes set_, so a copy would close the same set twice.
  USetHolder(const USetHolder&) = delete;
  USetHolder& operator=(const USetHolder&) = delete;
  USet* get() { return set_; }

 private:
  USet* set_;
};

IntervalSet to_interval_set(USet* set) {
  std::vector<IntervalSet::Range> ranges;
  const int32_t count = uset_getRangeCount(set);
  for (int32_t i = 0; i < count; ++i) {
    UChar32 start = 0;
    UChar32 end = 0;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = uset_getItem(set, i, &start, &end, nullptr, 0, &status);
    // A length of 0 marks a range with both ends included. Another length would mean a string
    // item, which an interval of scalars cannot hold.
    if (U_FAILURE(status) || len != 0) continue;
    ranges.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
  }
  return IntervalSet(std::move(ranges));
}

// The scalars whose property prop has the given value (for the general
// category: a mask of categories).
std::optional<IntervalSet> int_property_set(UProperty prop, int32_t value) {
  USetHolder set;
  UErrorCode status = U_ZERO_ERROR;
  uset_applyIntPropertyValue(set.get(), prop, value, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return to_interval_set(set.get());
}

IntervalSet must(std::optional<IntervalSet> set) {
  KX_ASSERT_MSG(set.has_value(), "ICU lacks a Unicode property the regex parser needs");
  return std::move(*set);
}

// Lower case without spaces, '_' and '-': the loose form of a property name.
std::string loose(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<IntervalSet> general_category(const std::string& name) {
  // The mask form of the property also knows group names, so "L" yields the bits of all letter
  // categories together, which a single category value could not express.
  const int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
  if (mask == UCHAR_INVALID_CODE) return std::nullopt;
  return int_property_set(UCHAR_GENERAL_CATEGORY_MASK, mask);
}

std::optional<IntervalSet> script(const std::string& name, UProperty prop) {
  // The name is resolved as a Script value in both cases. prop only selects the property that the
  // code is then tested against, so a scalar used by several scripts can be in the scx set but not
  // in the sc set.
  const int32_t code = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
  if (code == UCHAR_INVALID_CODE) return std::nullopt;
  return int_property_set(prop, code);
}

std::optional<IntervalSet> binary_property(const std::string& name) {
  const UProperty prop = u_getPropertyEnum(name.c_str());
  // The range check also rejects an unknown name, because ICU's invalid code is -1, below
  // UCHAR_BINARY_START.
  if (prop < UCHAR_BINARY_START || prop >= UCHAR_BINARY_LIMIT) return std::nullopt;
  return int_property_set(prop, 1);
}

struct FoldTable {
  // Every scalar whose case-folding orbit has more than one member, sorted,
  // with the number of its orbit.
  std::vector<std::pair<uint32_t, uint32_t>> members;
  std::vector<std::vector<uint32_t>> orbits;
};

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    // Group the scalars by their simple case folding.
    std::vector<std::pair<uint32_t, uint32_t>> by_target;  // (folded, scalar)
    for (uint32_t c = 0; c <= ClassUnicode::MAX; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const uint32_t f = static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), 0));
      // Only scalars that change are recorded; their common target joins the orbit below. For k
      // (6B) the entries are (6B, 4B) and (6B, 212A), which give the orbit 4B, 6B, 212A.
      if (f != c) by_target.emplace_back(f, c);
    }
    std::sort(by_target.begin(), by_target.end());
    FoldTable t;
    for (size_t i = 0; i < by_target.size();) {
      std::vector<uint32_t> orbit{by_target[i].first};
      size_t j = i;
      // Sorting has put equal targets side by side, so j stops at the end of this orbit's run,
      // where the next one starts.
      for (; j < by_target.size() && by_target[j].first == by_target[i].first; ++j) {
        orbit.push_back(by_target[j].second);
      }
      std::sort(orbit.begin(), orbit.end());
      const auto index = static_cast<uint32_t>(t.orbits.size());
      for (uint32_t c : orbit) t.members.emplace_back(c, index);
      t.orbits.push_back(std::move(orbit));
      i = j;
    }
    // Members were appended orbit by orbit, so their scalars interleave. The binary search in
    // add_simple_case_folding needs them in scalar order.
    std::sort(t.members.begin(), t.members.end());
    return t;
  }();
  return table;
}

}  // namespace

const IntervalSet& perl_digit() {
  static const IntervalSet set = must(int_property_set(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK));
  return set;
}

const IntervalSet& perl_space() {
  static const IntervalSet set = must(int_property_set(UCHAR_WHITE_SPACE, 1));
  return set;
}

const IntervalSet& perl_word() {
  static const IntervalSet set = [] {
    IntervalSet s = must(int_property_set(UCHAR_ALPHABETIC, 1));
    s.union_with(must(
        int_property_set(UCHAR_GENERAL_CATEGORY_MASK, U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)));
    s.union_with(must(int_property_set(UCHAR_JOIN_CONTROL, 1)));
    return s;
  }();
  return set;
}

std::optional<IntervalSet> property_class(std::string_view text) {
  // Property names are short ASCII words; anything else names nothing (and
  // never reaches ICU).
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return std::nullopt;
  }
  const size_t sep = text.find_first_of("=:");
  // The first separator decides: "sc=Greek" gives the key "sc" and the value "Greek". An unknown
  // key ends the search, so "Alphabetic=yes" names nothing.
  if (sep != std::string_view::npos) {
    const std::string key = loose(text.substr(0, sep));
    const std::string value(text.substr(sep + 1));
    if (value.empty()) return std::nullopt;
    if (key == "gc" || key == "generalcategory") return general_category(value);
    if (key == "sc" || key == "script") return script(value, UCHAR_SCRIPT);
    if (key == "scx" || key == "scriptextensions") return script(value, UCHAR_SCRIPT_EXTENSIONS);
    return std::nullopt;
  }
  const std::string name(text);
  const std::string key = loose(text);
  if (key == "any") return IntervalSet({{0, ClassUnicode::MAX}});
  if (key == "ascii") return IntervalSet({{0, 0x7F}});
  if (key == "assigned") {
    // Cn holds the unassigned code points, so its complement is the assigned ones.
    IntervalSet s = must(int_property_set(UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK));
    s.negate(0, ClassUnicode::MAX);
    return s;
  }
  // The first lookup that knows the name wins. "Lu" is a category, "Greek" gets as far as the
  // scripts, and "Alphabetic" falls through to the binary properties.
  if (auto s = general_category(name)) return s;
  if (auto s = script(name, UCHAR_SCRIPT)) return s;
  return binary_property(name);
}

void add_simple_case_folding(IntervalSet& set) {
  const FoldTable& table = fold_table();
  // Additions are gathered apart because union_with would change the ranges while the loop walks
  // them.
  std::vector<IntervalSet::Range> added;
  for (const IntervalSet::Range& r : set.ranges()) {
    // Orbit number 0 is the smallest possible second field, so the search lands on the first
    // member at or above r.start.
    auto it = std::lower_bound(table.members.begin(), table.members.end(),
                               std::pair<uint32_t, uint32_t>{r.start, 0});
    for (; it != table.members.end() && it->first <= r.end; ++it) {
      // The whole orbit is added, including scalars already present. A range holding both K and k
      // adds theirs twice, so the list is neither sorted nor free of duplicates.
      for (uint32_t c : table.orbits[it->second]) added.push_back({c, c});
    }
  }
  if (!added.empty()) set.union_with(IntervalSet(std::move(added)));
}

}  // namespace kestrix_fst::regex::syntax::unicode
