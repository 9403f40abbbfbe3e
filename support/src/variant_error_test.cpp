/*
 * Checks an error base class that wraps a variant, using two error types that share one set of
 * variants but each define just one of the two texts. The base supplies the missing text from the
 * one that is defined. Compile-time checks fix which conversions are implicit, and a table then
 * checks kind, texts and equality at run time.
 */
#include "kx/variant_error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kx {
namespace {

// Kept outside the error classes so that it is complete when passed to their base as a template
// argument. The order in Kind sets the index the table expects: Empty 0, TooWide 1, Named 2.
struct ShapeErrorVariants {
  struct Empty {
    // std::variant can be compared only if each alternative can, hence the defaulted operators in
    // all three.
    bool operator==(const Empty&) const = default;
  };
  struct TooWide {
    int width;
    int limit;
    bool operator==(const TooWide&) const = default;
  };
  struct Named {
    std::string name;
    bool operator==(const Named&) const = default;
  };
  using Kind = std::variant<Empty, TooWide, Named>;
};

// Defines the debug form only; the display text defaults to it.
class ShapeError : public VariantError<ShapeError, ShapeErrorVariants> {
 public:
  using VariantError::VariantError;
  // std::visit needs a case for each alternative, so a new one in Kind does not compile until it
  // is handled here and in TextError.
  std::string debug() const {
    return std::visit(Overloaded{
                          [](const Empty&) { return std::string("Empty"); },
                          [](const TooWide& e) {
                            return DebugStruct("TooWide")
                                .field("width", e.width)
                                .field("limit", e.limit)
                                .finish();
                          },
                          [](const Named& e) { return DebugTuple("Named").field(e.name).finish(); },
                      },
                      kind());
  }
};

// The same variants with the display text only; the debug form defaults to it.
class TextError : public VariantError<TextError, ShapeErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string to_string() const {
    return std::visit(Overloaded{
                          [](const Empty&) { return std::string("nothing to draw"); },
                          [](const TooWide& e) {
                            return std::to_string(e.width) + " is wider than " +
                                   std::to_string(e.limit);
                          },
                          [](const Named& e) { return "no shape called " + e.name; },
                      },
                      kind());
  }
};

// A single alternative or a whole Kind converts implicitly, so a function can return either where
// the error type is expected. A different error type does not, even with the same variants, and
// neither does an int.
static_assert(std::is_convertible_v<ShapeError::TooWide, ShapeError>);
static_assert(std::is_convertible_v<ShapeError::Kind, ShapeError>);
static_assert(!std::is_convertible_v<TextError, ShapeError>);
static_assert(!std::is_convertible_v<int, ShapeError>);

TEST(VariantErrorTest, BuildsFromVariantsAndDefaultsOneTextToTheOther) {
  struct Case {
    ShapeError error;
    size_t index;
    bool is_too_wide;
    std::string debug;
    std::string text;
  };
  // The last row is built through Kind instead of directly from the alternative. The quote inside
  // its name is escaped in the debug form but plain in the display text.
  const Case cases[] = {
      {ShapeError::Empty{}, 0, false, "Empty", "nothing to draw"},
      {ShapeError::TooWide{9, 4}, 1, true, "TooWide { width: 9, limit: 4 }", "9 is wider than 4"},
      {ShapeError::Kind(ShapeError::Named{"a\"b"}), 2, false, "Named(\"a\\\"b\")",
       "no shape called a\"b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind().index(), c.index);
    EXPECT_EQ(c.error.is<ShapeError::TooWide>(), c.is_too_wide);
    EXPECT_EQ(c.error.debug(), c.debug);
    // ShapeError defines no display text, so both forms must be equal.
    EXPECT_EQ(c.error.to_string(), c.debug);
    EXPECT_EQ(kx::debug(c.error), c.debug);

    // Carries the same variant over to the other error type, which needs an explicit step through
    // kind().
    const TextError text(c.error.kind());
    EXPECT_EQ(text.to_string(), c.text);
    EXPECT_EQ(text.debug(), c.text);

    EXPECT_TRUE(c.error == ShapeError(c.error.kind()));
    // For the TooWide row only the limit differs, 4 against 5, so equality has to look at the
    // fields and not just at the alternative.
    EXPECT_FALSE(c.error == ShapeError(ShapeError::TooWide{9, 5}));
  }
}

}  // namespace
}  // namespace kx
