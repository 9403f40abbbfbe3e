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
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string("a") + static_cast<char>(c) + "b");
  for (const std::string& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(write_json(Json(s)), reference(Json(s)));
    const Json keyed = {{s, s}, {"z", Json::array({s})}};
    EXPECT_EQ(write_json(keyed), reference(keyed));
  }
}

// Random trees of every kind of value, with strings drawn from bytes that
// need escapes, multi-byte sequences and broken ones.
class RandomJson {
 public:
  explicit RandomJson(std::mt19937_64& rng) : rng_(rng) {}

  Json value(int depth) {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return Json();
      case 1: return Json(pick(2) == 1);
      case 2: return Json(static_cast<int64_t>(rng_()));
      case 3: return Json(static_cast<uint64_t>(rng_()));
      case 4: return Json(number());
      case 5: return Json(text());
      case 6: {
        Json array = Json::array();
        for (int i = pick(4); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int i = pick(4); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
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
    if (pick(2) == 0) return special[pick(8)];
    return std::ldexp(static_cast<double>(rng_() >> 11), pick(200) - 100);
  }

  std::string text() {
    static const std::vector<std::string> pieces = {
        "a",    "Zq ",  "\"",           "\\",       "\n",           "\t",
        "\x01", "\x1f", "\x7f",         "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\x80", "\xc0", "\xed\xa0\x80", "\xf4\x90", "\xe2\x82",     "\xff"};
    std::string s;
    for (int i = pick(10); i > 0; --i) s += pieces[static_cast<size_t>(pick(18))];
    return s;
  }

  std::mt19937_64& rng_;
};

TEST(JsonWriterTest, RandomValuesAsTheLibraryWritesThem) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  RandomJson random(rng);
  for (int round = 0; round < 3000; ++round) {
    const Json value = random.value(0);
    const std::string expected = reference(value);
    ASSERT_EQ(write_json(value), expected) << "round " << round;
    std::string appended = "prefix";
    append_json(appended, value);
    ASSERT_EQ(appended, "prefix" + expected) << "round " << round;
  }
}

}  // namespace
}  // namespace json_test
}  // namespace velk_indexer
