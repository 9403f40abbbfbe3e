/*
 * Checks the bytes, debug text, typed reads and sort order of schema terms. A well-formed term is
 * a four-byte big-endian field number, a one-byte type code and then the value; in a Json term the
 * value is a path, an end marker and a second type code with its own value. Terms come from the
 * factories or from appending to an empty term, and bytes_of copies them out for comparison. The
 * order tests rest on this layout, since comparing raw bytes has to agree with comparing fields
 * and then values.
 */
#include "kestrix/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::schema {
namespace {

using kestrix_common::DateTime;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const Term& term) {
  const auto s = term.as_slice();
  return Bytes(s.begin(), s.end());
}

// Rounds to the nearest nanosecond, because a fraction such as 1.9 has no exact double and a plain
// cast could land one nanosecond low. The fraction itself survives, so the cut to whole seconds is
// left to the term code.
DateTime seconds(double s) {
  return DateTime::from_timestamp_nanos(static_cast<int64_t>(std::llround(s * 1e9)));
}

// Numbers are remapped so that unsigned byte order matches numeric order. An i64 has its sign bit
// flipped: 0 starts with 0x80 and -1 becomes 0x7F followed by 0xFF bytes. A non-negative f64 also
// has its sign bit flipped, taking 1.0 from 0x3FF0 to 0xBFF0 in its top bytes, while a negative
// one has all bits inverted, taking -1.0 from 0xBFF0 to 0x400F. A date of one second is
// 1,000,000,000 nanoseconds, 0x3B9ACA00, stored like an i64.
TEST(TermTest, EncodesTheByteTable) {
  const Field f0(0);
  const Field f1(1);
  struct Case {
    std::string what;
    Term term;
    Bytes bytes;
  };
  // The facet row passes an explicit length of 3 because a zero byte separates the path segments,
  // and a string built from the literal alone would stop there.
  const Case cases[] = {
      {"u64 1", Term::from_field_u64(f1, 1), {0, 0, 0, 1, 'u', 0, 0, 0, 0, 0, 0, 0, 1}},
      {"i64 -1",
       Term::from_field_i64(f0, -1),
       {0, 0, 0, 0, 'i', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"i64 0", Term::from_field_i64(f0, 0), {0, 0, 0, 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"f64 1.0", Term::from_field_f64(f0, 1.0), {0, 0, 0, 0, 'f', 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"f64 -1.0",
       Term::from_field_f64(f0, -1.0),
       {0, 0, 0, 0, 'f', 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"f64 +0.0", Term::from_field_f64(f0, 0.0), {0, 0, 0, 0, 'f', 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"f64 -0.0",
       Term::from_field_f64(f0, -0.0),
       {0, 0, 0, 0, 'f', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bool true",
       Term::from_field_bool(Field(0x01020304), true),
       {1, 2, 3, 4, 'o', 0, 0, 0, 0, 0, 0, 0, 1}},
      {"bool false", Term::from_field_bool(f0, false), {0, 0, 0, 0, 'o', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"date 1 s",
       Term::from_field_date(f0, seconds(1)),
       {0, 0, 0, 0, 'd', 0x80, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x00}},
      {"text empty", Term::from_field_text(f0, ""), {0, 0, 0, 0, 's'}},
      {"text hello",
       Term::from_field_text(Field(3), "hello"),
       {0, 0, 0, 3, 's', 'h', 'e', 'l', 'l', 'o'}},
      {"facet /a/b",
       Term::from_facet(f0, Facet::from_encoded_string(std::string("a\0b", 3))),
       {0, 0, 0, 0, 'h', 'a', 0, 'b'}},
      {"bytes", Term::from_field_bytes(f0, Bytes{0, 255}), {0, 0, 0, 0, 'b', 0, 255}},
      {"ip",
       Term::from_field_ip_addr(f0,
                                Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}),
       {0, 0, 0, 0, 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bytes_of(c.term), c.bytes);
  }
}

TEST(TermTest, DatesAreTruncatedToWholeSecondsTowardZero) {
  const Field f(2);
  EXPECT_EQ(Term::from_field_date(f, seconds(1.9)), Term::from_field_date(f, seconds(1)));
  EXPECT_EQ(Term::from_field_date(f, seconds(-1.5)), Term::from_field_date(f, seconds(-1)));
  // Rounding down would turn -1.5 into -2; this line rules that out.
  EXPECT_NE(Term::from_field_date(f, seconds(-1.5)), Term::from_field_date(f, seconds(-2)));
  EXPECT_EQ(Term::from_field_date(f, seconds(-1.5)).value().as_date(), seconds(-1));
  // Appending a date as a Json leaf has to cut fractions just as the factory does. No path is
  // appended, so the value bytes begin with the leaf's own type code and can be read as a date
  // directly.
  Term appended = Term::with_type_and_field(Type::Json, f);
  appended.append_type_and_fast_value(seconds(7.25));
  EXPECT_EQ(ValueBytes(appended.serialized_value_bytes()).as_date(), seconds(7));
}

TEST(TermTest, JsonTermsCarryPathEndOfPathAndTypedLeaf) {
  Term term = Term::with_type_and_field(Type::Json, Field(1));
  // 0x01 separates path segments and JSON_END_OF_PATH closes the path. Each append writes at the
  // end of the term, so the path and its marker must be in place before the typed leaf.
  term.append_bytes(Bytes{'a', 0x01, 'b', JSON_END_OF_PATH});
  term.append_type_and_fast_value(int64_t{5});
  EXPECT_EQ(bytes_of(term),
            (Bytes{0, 0, 0, 1, 'j', 'a', 1, 'b', 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 5}));
  const auto json = term.value().as_json();
  ASSERT_TRUE(json.has_value());
  // The literal is split because a hex escape takes in every hex digit after it: in one piece,
  // \x01b would be the single byte 0x1B.
  EXPECT_EQ(json->first,
            "a\x01"
            "b");
  EXPECT_EQ(json->second.as_i64(), 5);
  EXPECT_EQ(term.debug(), "Term(field=1, type=Json, path=a.b, type=I64, 5)");

  Term text = Term::with_type_and_field(Type::Json, Field(1));
  text.append_bytes(Bytes{'k', JSON_END_OF_PATH});
  text.append_type_and_str("v w");
  EXPECT_EQ(text.debug(), "Term(field=1, type=Json, path=k, type=Str, \"v w\")");

  // Without the end marker nothing tells where the path stops, so the 'i' is not taken as a type
  // code. The read comes back empty and debug prints a blank value.
  Term no_end = Term::with_type_and_field(Type::Json, Field(1));
  no_end.append_bytes(Bytes{'k', 'i'});
  EXPECT_FALSE(no_end.value().as_json().has_value());
  EXPECT_EQ(no_end.debug(), "Term(field=1, type=Json, )");
}

TEST(TermTest, PrintsTheDebugForms) {
  struct Case {
    Term term;
    std::string debug;
  };
  // Whole floats print with ".0" up to 1e15 and have switched to an exponent by 1e16. In IPv6 text
  // the first of two equally long zero runs is shortened, as in 2001:db8::1:0:0:1, and a lone zero
  // group stays written out. A slash inside a facet segment is escaped to tell it from a
  // separator.
  const Case cases[] = {
      {Term::from_field_text(Field(3), "hello"), "Term(field=3, type=Str, \"hello\")"},
      {Term::from_field_text(Field(3), "a\"b\n"), "Term(field=3, type=Str, \"a\\\"b\\n\")"},
      {Term::from_field_u64(Field(0), 18446744073709551615u),
       "Term(field=0, type=U64, 18446744073709551615)"},
      {Term::from_field_i64(Field(0), -7), "Term(field=0, type=I64, -7)"},
      {Term::from_field_f64(Field(0), 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_field_f64(Field(0), -0.0), "Term(field=0, type=F64, -0.0)"},
      {Term::from_field_f64(Field(0), 0.1), "Term(field=0, type=F64, 0.1)"},
      {Term::from_field_f64(Field(0), 1e16), "Term(field=0, type=F64, 1e16)"},
      {Term::from_field_f64(Field(0), 1.5e-5), "Term(field=0, type=F64, 1.5e-5)"},
      {Term::from_field_f64(Field(0), 1e15), "Term(field=0, type=F64, 1000000000000000.0)"},
      {Term::from_field_f64(Field(0), -std::numeric_limits<double>::infinity()),
       "Term(field=0, type=F64, -inf)"},
      {Term::from_field_f64(Field(0), std::nan("")), "Term(field=0, type=F64, NaN)"},
      {Term::from_field_bool(Field(9), true), "Term(field=9, type=Bool, true)"},
      {Term::from_field_date(Field(0), seconds(1704164645)),
       "Term(field=0, type=Date, 2024-01-02T03:04:05Z)"},
      {Term::from_facet(Field(0), Facet::from_encoded_string(std::string("a\0b/c", 5))),
       "Term(field=0, type=Facet, Facet(/a/b\\/c))"},
      {Term::from_field_bytes(Field(0), Bytes{1, 2, 255}),
       "Term(field=0, type=Bytes, [1, 2, 255])"},
      {Term::from_field_bytes(Field(0), Bytes{}), "Term(field=0, type=Bytes, [])"},
      {Term::from_field_ip_addr(
           Field(0), Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1}),
       "Term(field=0, type=IpAddr, ::ffff:192.168.0.1)"},
      {Term::from_field_ip_addr(
           Field(0), Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}),
       "Term(field=0, type=IpAddr, 2001:db8::1:0:0:1)"},
      {Term::from_field_ip_addr(Field(0),
                                Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "Term(field=0, type=IpAddr, ::1)"},
      {Term::from_field_ip_addr(
           Field(0), Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
       "Term(field=0, type=IpAddr, 2001:db8:0:1:1:1:1:1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.term.debug(), c.debug);
    EXPECT_THAT(c.term.try_debug(), IsOkAndEq(c.debug));
  }
}

// A typed read needs a matching type code and value bytes that fit the type; otherwise it returns
// an empty optional, and debug leaves the value blank.
TEST(TermTest, TypedReadsNeedTheRightTypeAndLength) {
  const Term u = Term::from_field_u64(Field(0), 42);
  EXPECT_EQ(u.value().as_u64(), 42u);
  EXPECT_FALSE(u.value().as_i64().has_value());
  EXPECT_FALSE(u.value().as_str().has_value());
  EXPECT_EQ(u.field(), Field(0));
  EXPECT_THAT(u.value().typ(), IsOkAndEq(Type::U64));

  Term short_u = Term::with_type_and_field(Type::U64, Field(0));
  short_u.append_bytes(Bytes{1, 2, 3});
  EXPECT_FALSE(short_u.value().as_u64().has_value());
  EXPECT_EQ(short_u.debug(), "Term(field=0, type=U64, )");

  // 0xFF never occurs in UTF-8, so a Str term holding it cannot be read as text, while a Bytes
  // term takes it as it is.
  const Term bad_text = Term::from_field_bytes(Field(0), Bytes{0xFF});
  Term as_text = Term::with_type_and_field(Type::Str, Field(0));
  as_text.append_bytes(Bytes{0xFF, 0xFE});
  EXPECT_FALSE(as_text.value().as_str().has_value());
  EXPECT_EQ(as_text.debug(), "Term(field=0, type=Str, )");
  EXPECT_EQ(bad_text.value().as_bytes()->size(), 1u);

  Term short_ip = Term::with_type_and_field(Type::IpAddr, Field(0));
  short_ip.append_bytes(Bytes(15, 0));
  EXPECT_FALSE(short_ip.value().as_ip_addr().has_value());
}

// The field comes before the type code, so it can still be read when the code is damaged.
// try_debug then returns the error, while debug writes the error text after the field.
TEST(TermTest, RefusesAnInvalidTypeCode) {
  const Bytes damaged = {0, 0, 0, 7, 'z', 1, 2};
  const TermView view(damaged);
  EXPECT_EQ(view.field(), Field(7));
  const std::string text = "Data corrupted: 'Data corruption: The term has an invalid type code.'";
  EXPECT_THAT(view.value().typ(), IsErrWithText(text));
  EXPECT_THAT(view.try_debug(), IsErrWithText(text));
  EXPECT_EQ(view.debug(), "Term(field=7, " + text + ")");
  // Too short for a type or even a field.
  const Bytes tiny = {0, 1};
  EXPECT_FALSE(TermView(tiny).field().has_value());
  EXPECT_THAT(TermView(tiny).value().typ(), IsErrWithText(text));
  // A JSON leaf with a bad code is refused as well.
  const Bytes json = {0, 0, 0, 0, 'j', 'a', 0, 'z'};
  EXPECT_THAT(TermView(json).try_debug(), IsErrWithText(text));
}

TEST(TermTest, ReusedBufferKeepsItsAllocationForNumbers) {
  Term term = Term::with_type_and_field(Type::U64, Field(4));
  // Four field bytes, one type byte and eight value bytes make 13, so a fresh term already has
  // room for any of the numbers set below.
  EXPECT_GE(term.capacity(), 13u);
  const uint8_t* data = term.as_slice().data();
  term.set_u64(7);
  term.set_field_and_type(Field(5), Type::I64);
  term.set_i64(-3);
  term.set_field_and_type(Field(5), Type::F64);
  term.set_f64(2.5);
  term.set_field_and_type(Field(5), Type::Bool);
  term.set_bool(true);
  term.set_field_and_type(Field(5), Type::Date);
  term.set_date(seconds(3));
  EXPECT_EQ(term.as_slice().data(), data);
  EXPECT_EQ(term.len_bytes(), 8u);
  EXPECT_EQ(term, Term::from_field_date(Field(5), seconds(3)));
  // Cutting back never leaves old value bytes.
  term.set_field_and_type(Field(5), Type::Str);
  term.set_text("longer than one number");
  term.set_text("ab");
  EXPECT_EQ(term, Term::from_field_text(Field(5), "ab"));
  term.truncate_value_bytes(1);
  EXPECT_EQ(term, Term::from_field_text(Field(5), "a"));
  // A text term reserves exactly what it needs.
  EXPECT_EQ(Term::from_field_text(Field(0), "hello").capacity(), 10u);
}

// Sorting values and sorting their terms' bytes give the same order.
template <class T, class Make>
void expect_order_preserved(const std::vector<T>& values, Make make) {
  // Only neighbours are compared, which covers the whole list when it is sorted, as both orders
  // are transitive. Checking both directions also forces equal values to give equal bytes. Adding
  // 1 to i, not subtracting it from size(), keeps an empty list from wrapping around.
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    const T& a = values[i];
    const T& b = values[i + 1];
    const Bytes ta = bytes_of(make(a));
    const Bytes tb = bytes_of(make(b));
    SCOPED_TRACE(make(a).debug() + " vs " + make(b).debug());
    EXPECT_EQ(a < b, ta < tb);
    EXPECT_EQ(b < a, tb < ta);
  }
}

TEST(TermTest, RandomValuesSortAsTheirTermsSort) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const int n = 2000;
  std::vector<uint64_t> u;
  std::vector<int64_t> i;
  std::vector<double> f;
  std::vector<int64_t> d;
  for (int k = 0; k < n; ++k) {
    const uint64_t r = rng();
    // Raw 64-bit draws are nearly all huge, so every third one is shifted right by up to 63 bits
    // to get small numbers as well.
    u.push_back(k % 3 == 0 ? r >> (r % 64) : r);
    i.push_back(static_cast<int64_t>(k % 3 == 0 ? r >> (r % 64) : r) * (k % 2 == 0 ? 1 : -1));
    // Reinterpreting random bits reaches the whole exponent range and both signs. NaN is unordered
    // and would break the sort, so it is replaced by a whole number from -500 to 499.
    double x = std::bit_cast<double>(r);
    if (std::isnan(x)) x = static_cast<double>(r % 1000) - 500.0;
    // Every fourth float is a whole number from -1000 to 999 divided by 1024, which adds values
    // close to zero.
    f.push_back(k % 4 == 0 ? std::ldexp(static_cast<double>(r % 2000) - 1000.0, -10) : x);
    d.push_back(static_cast<int64_t>(r % 4'000'000'000'000'000'000ull) - 2'000'000'000'000'000'000);
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, std::numeric_limits<uint64_t>::max()})
    u.push_back(v);
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, int64_t{1},
                    std::numeric_limits<int64_t>::max()}) {
    i.push_back(v);
  }
  for (double v : {-std::numeric_limits<double>::infinity(), -1.0, -0.0, 0.0, 1.0,
                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::infinity()}) {
    f.push_back(v);
  }
  std::sort(u.begin(), u.end());
  std::sort(i.begin(), i.end());
  // -0.0 sorts below +0.0 for terms; order the values the same way.
  std::sort(f.begin(), f.end(), [](double a, double b) {
    // Since == holds between -0.0 and +0.0, the sign bit decides there. Two zeros of the same sign
    // give false both ways, which keeps the order strict as std::sort requires.
    if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
  });
  std::sort(d.begin(), d.end());
  const Field field(1);
  expect_order_preserved(u, [&](uint64_t v) { return Term::from_field_u64(field, v); });
  expect_order_preserved(i, [&](int64_t v) { return Term::from_field_i64(field, v); });
  // The shared helper does not fit here: < on doubles treats -0.0 and +0.0 as equal although their
  // terms differ. Equal bytes are expected only when value and sign both match, and strictly
  // rising bytes otherwise.
  for (size_t k = 0; k + 1 < f.size(); ++k) {
    const Bytes a = bytes_of(Term::from_field_f64(field, f[k]));
    const Bytes b = bytes_of(Term::from_field_f64(field, f[k + 1]));
    const bool same = f[k] == f[k + 1] && std::signbit(f[k]) == std::signbit(f[k + 1]);
    EXPECT_TRUE(same ? a == b : a < b) << f[k] << " " << f[k + 1];
  }
  // Dates compare by whole seconds.
  expect_order_preserved(
      d, [&](int64_t v) { return Term::from_field_i64(field, v / 1'000'000'000 * 1'000'000'000); });
  for (size_t k = 0; k + 1 < d.size(); ++k) {
    const Bytes a = bytes_of(Term::from_field_date(field, DateTime::from_timestamp_nanos(d[k])));
    const Bytes b =
        bytes_of(Term::from_field_date(field, DateTime::from_timestamp_nanos(d[k + 1])));
    // Two times within one second, such as 5.2 s and 5.9 s, encode to the same term, so the bytes
    // may stay equal but must not fall.
    EXPECT_LE(a, b);
  }
  // Every encoding decodes back.
  for (uint64_t v : u) EXPECT_EQ(Term::from_field_u64(field, v).value().as_u64(), v);
  for (int64_t v : i) EXPECT_EQ(Term::from_field_i64(field, v).value().as_i64(), v);
  // Compared by bit pattern, because == would accept +0.0 in place of -0.0.
  for (double v : f) {
    const double back = *Term::from_field_f64(field, v).value().as_f64();
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v));
  }
}

TEST(TermTest, OtherTypesSortByValue) {
  const Field field(0);
  EXPECT_LT(bytes_of(Term::from_field_bool(field, false)),
            bytes_of(Term::from_field_bool(field, true)));
  // UTF-8 bytes sort in code point order.
  const std::vector<std::string> texts = {"",  "A",      "a",      "ab",
                                          "b", "\u00e9", "\u4e2d", "\U0001F600"};
  expect_order_preserved(texts,
                         [&](const std::string& t) { return Term::from_field_text(field, t); });
  const std::vector<Bytes> blobs = {{}, {0}, {0, 0}, {0, 1}, {1}, {255}};
  expect_order_preserved(blobs, [&](const Bytes& b) { return Term::from_field_bytes(field, b); });
  const std::vector<Ipv6Bytes> ips = {
      Ipv6Bytes{}, Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4},
      Ipv6Bytes{0x20, 1}, Ipv6Bytes{0xFE, 0x80}};
  expect_order_preserved(ips,
                         [&](const Ipv6Bytes& a) { return Term::from_field_ip_addr(field, a); });
  // A parent facet sorts before its children, siblings by name.
  const std::vector<std::string> facets = {std::string(""), std::string("a"),
                                           std::string("a\0b", 3), std::string("a\0c", 3),
                                           std::string("b")};
  expect_order_preserved(facets, [&](const std::string& f) {
    return Term::from_facet(field, Facet::from_encoded_string(f));
  });
  // JSON paths: a path sorts before its longer paths and before any leaf of them.
  auto json = [&](const std::string& path, int64_t v) {
    Term t = Term::with_type_and_field(Type::Json, field);
    t.append_bytes(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
    t.append_bytes(Bytes{JSON_END_OF_PATH});
    t.append_type_and_fast_value(v);
    return t;
  };
  // The end marker 0 is below the separator 1, so the byte after the 'a' decides and the larger
  // leaf value 9 plays no part.
  EXPECT_LT(json("a", 9), json("a\x01"
                               "b",
                               0));
  EXPECT_LT(json("a", -1), json("a", 1));
  EXPECT_LT(json("a\x01"
                 "b",
                 0),
            json("b", 0));
  // Field numbers come first.
  EXPECT_LT(Term::from_field_text(Field(1), "zzz"), Term::from_field_text(Field(2), ""));
  // Shows that the field is big-endian: 255 is 00 00 00 FF and 256 is 00 00 01 00, while
  // little-endian bytes would put 256 first. The empty text on the right shows that values have no
  // say once the fields differ.
  EXPECT_LT(Term::from_field_text(Field(255), "zzz"), Term::from_field_text(Field(256), ""));
}

}  // namespace
}  // namespace kestrix::schema
