/*
 * Holds the hand-written JSON writer to the text that nlohmann's dump gives for the same value.
 * The tests go from chosen strings, through special bytes at many offsets and the limits of the
 * number types, to random trees from RandomJson. Expected text comes from reference(), so there
 * are no stored outputs to keep up to date. Several tests append to a string that already has text
 * in it, because the writer may cut its output back and must not touch what stood there before.
 */
#include "velk_indexer/rpc/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kx/testkit/seed.h"

namespace velk_indexer {
namespace json_test {
namespace {

// What the writer must give: the library's own compact text.
std::string reference(const Json& value) {
  // Compact, with non-ASCII characters left as they are, and with U+FFFD in place of bad UTF-8,
  // where the default handler would throw. The fallback in json.cpp passes the same arguments, and
  // the two must stay alike.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Takes numbers because a hex escape in a literal runs on over following hex digits: "\x80b" would
// be read as one escape, not as 0x80 and a 'b'.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (const int b : list) s += static_cast<char>(b);
  return s;
}

TEST(JsonWriterTest, StringsAsTheLibraryWritesThem) {
  std::vector<std::string> cases = {
      "", "plain words", "\"quoted\"", "back\\slash", "del\x7f", "caf\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", bytes({0xf4, 0x8f, 0xbf, 0xbf}), bytes({0xef, 0xbb, 0xbf}),
      // Not UTF-8: a lone tail, overlong forms, surrogates, past U+10FFFF,
      // sequences cut short in the middle and at the end.
      bytes({0x80}), bytes({'a', 0xc0, 0x80, 'b'}), bytes({0xe0, 0x80, 0x80}),
      bytes({0xed, 0xa0, 0x80}), bytes({0xf4, 0x90, 0x80, 0x80}), bytes({0xf5, 0x80}),
      bytes({0xe2, 0x82, 'x', 0xe2, 0x82, 0xac}), bytes({'x', 0xe2, 0x82}),
      bytes({0xf0, 0x9f, 0x98}), bytes({0xc3}), bytes({0xff, '"', 0x01})};
  // Starts at 0, so a zero byte inside a string is covered; appending it as a char keeps it from
  // ending the string.
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string("a") + static_cast<char>(c) + "b");
  for (const std::string& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(write_json(Json(s)), reference(Json(s)));
    // Uses the string as a key, as a member and inside an array, since keys go through
    // append_json_string as well.
    const Json keyed = {{s, s}, {"z", Json::array({s})}};
    EXPECT_EQ(write_json(keyed), reference(keyed));
  }
}

// 1225 pairs of length and offset for each of the 13 pieces make 15925 strings.
TEST(JsonWriterTest, SpecialBytesAtEveryPlaceAroundTheScannedBlocks) {
  // Strings are scanned 16 bytes at a time: each piece that needs an escape,
  // a UTF-8 check or the library's replacement stands at every offset of
  // plain strings up to three blocks long, sequences crossing block ends.
  const std::vector<std::string> pieces = {"\"",
                                           "\\",
                                           "\n",
                                           bytes({0x01}),
                                           bytes({0x1f}),
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           bytes({0x80}),
                                           bytes({0xe2, 0x82}),
                                           bytes({0xed, 0xa0, 0x80}),
                                           bytes({0xff})};
  for (const std::string& piece : pieces) {
    for (size_t length = 0; length <= 48; ++length) {
      // Includes the offset at the very end. With the three-byte piece at 15, its bytes take
      // places 15 to 17 and cross the end of the first block.
      for (size_t at = 0; at <= length; ++at) {
        std::string s(length, 'a');
        s.insert(at, piece);
        SCOPED_TRACE(testing::PrintToString(s));
        // For bad UTF-8 append_json_string drops what it has written and starts again through the
        // library; the "x" shows that it cuts back to its own start and not further.
        std::string appended = "x";
        append_json_string(appended, s);
        ASSERT_EQ(appended, "x" + reference(Json(s)));
      }
    }
  }
}

TEST(JsonWriterTest, NumbersAsTheLibraryWritesThem) {
  // The largest value has 20 digits, which exactly fills the writer's buffer.
  for (const uint64_t n : {uint64_t{0}, uint64_t{9}, uint64_t{10}, ~uint64_t{0}}) {
    std::string out;
    append_json_number(out, n);
    EXPECT_EQ(out, reference(Json(n)));
  }
  // The minimum has 19 digits and a sign, again 20 characters.
  for (const int64_t n : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()}) {
    std::string out;
    append_json_number(out, n);
    EXPECT_EQ(out, reference(Json(n)));
  }
  // Infinities and NaN have no JSON form and come out as null. 1.1f widened to double must keep
  // the digits of that double and not shrink back to 1.1.
  for (const double d :
       {0.0, -0.0, 1.0, 0.1, 1.0 / 3, 1e300, 5e-324, -2.5e-308, 123456789.0,
        static_cast<double>(1.1f), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(d);
    std::string out;
    append_json_number(out, d);
    EXPECT_EQ(out, reference(Json(d)));
  }
}

// Random trees of every kind of value, with strings drawn from bytes that
// need escapes, multi-byte sequences and broken ones.
class RandomJson {
 public:
  explicit RandomJson(std::mt19937_64& rng) : rng_(rng) {}

  // Below depth 4 the choice is among 8 kinds, where 6 is an array and 7 an object. From depth 4
  // on pick(6) leaves just the scalars, so the recursion ends after at most four nested
  // containers.
  Json value(int depth) {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return Json();
      case 1: return Json(pick(2) == 1);
      case 2: return Json(static_cast<int64_t>(rng_()));
      // The signed and unsigned casts give Json different number types, so both integer overloads
      // of the writer are reached.
      case 3: return Json(static_cast<uint64_t>(rng_()));
      case 4: return Json(number());
      case 5: return Json(text());
      case 6: {
        Json array = Json::array();
        // The count is drawn once, from 0 to 3, so empty containers occur too.
        for (int i = pick(4); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        // A key drawn twice overwrites the earlier member, so the object can end up smaller than
        // the count drawn.
        for (int i = pick(4); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must be positive. The remainder is taken unsigned, so it cannot be
  // negative.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  double number() {
    const double special[] = {0.0,
                              -0.0,
                              0.1,
                              1e300,
                              -2.5e-308,
                              1.0 / 3,
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    // The 8 must match the length of the array above.
    if (pick(2) == 0) return special[pick(8)];
    // The shift leaves 53 bits, which a double holds exactly; ldexp then scales by a power of two
    // from -100 to 99, so the result is finite.
    return std::ldexp(static_cast<double>(rng_() >> 11), pick(200) - 100);
  }

  // Joins up to 9 of the 18 pieces. Neighbours can combine into something new: "\xe2\x82" followed
  // by "\x80" is a valid character, though neither is valid alone.
  std::string text() {
    static const std::vector<std::string> pieces = {
        "a",    "Zq ",  "\"",           "\\",       "\n",           "\t",
        "\x01", "\x1f", "\x7f",         "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\x80", "\xc0", "\xed\xa0\x80", "\xf4\x90", "\xe2\x82",     "\xff"};
    std::string s;
    for (int i = pick(10); i > 0; --i) s += pieces[static_cast<size_t>(pick(18))];
    return s;
  }

  // A reference, so the generator must outlive this object, and draws made here advance the
  // caller's generator.
  std::mt19937_64& rng_;
};

TEST(JsonWriterTest, RandomValuesAsTheLibraryWritesThem) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  RandomJson random(rng);
  for (int round = 0; round < 3000; ++round) {
    const Json value = random.value(0);
    const std::string expected = reference(value);
    // Compares texts and not values, because a NaN in the tree would not equal itself.
    ASSERT_EQ(write_json(value), expected) << "round " << round;
    // Repeats the check with text in front, now for bad strings deep inside a tree.
    std::string appended = "prefix";
    append_json(appended, value);
    ASSERT_EQ(appended, "prefix" + expected) << "round " << round;
  }
}

}  // namespace
}  // namespace json_test
}  // namespace velk_indexer
