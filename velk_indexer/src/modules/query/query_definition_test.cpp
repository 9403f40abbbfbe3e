// labels: threaded
#include "velk_indexer/query/query_definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <string>

#include "kx/overloaded.h"
#include "kx/testkit/matchers.h"
#include "kx/thread.h"

namespace velk_indexer {
namespace {

using kx::testkit::IsErrWithText;
using nlohmann::json;
using Q = QueryDefinition;

// Every member written out, absent ones as null, nested definitions in the
// same form: what a definition holds, in one comparable value.
json canonical(const Q& q) {
  // Calls canonical again for each nested definition, so the call depth grows with the nesting.
  // That suits the small cases of the table tests; ReadsAndReleasesDeepNesting follows pointers in
  // a loop instead.
  auto list = [](const std::vector<Q>& defs) {
    // Starts as an array because a default json is null: an empty list has to compare equal to [].
    json out = json::array();
    for (const Q& d : defs) out.push_back(canonical(d));
    return out;
  };
  // An absent optional and one holding a JSON null both come out as null here, so the canonical
  // form cannot tell them apart. Where the difference matters, a test has to ask has_value()
  // itself, as HeldValuesKeepTheirNumberKind does for lte.
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  // One lambda per kind and no catch-all, so a kind added to the variant stops this from compiling
  // until its members are written out here. The lambdas must also share one return type, json, as
  // std::visit demands.
  json out = std::visit(
      kx::Overloaded{
          [](const Q::All&) { return json::object(); },
          [&](const Q::Match& m) {
            // A braced list whose elements are pairs starting with a string becomes a JSON object.
            // The boost is a float widened to double here, so expected texts should use values
            // exact in both, such as 2.0 or -0.5; 0.1 would widen to a different double than the
            // one parsed from text.
            return json{{"field", m.field}, {"value", m.value}, {"boost", opt(m.boost)}};
          },
          [](const Q::Term& t) {
            return json{{"field", t.field}, {"value", t.value}};
          },
          [&](const Q::Phrase& p) {
            return json{{"field", p.field}, {"value", p.value}, {"slop", opt(p.slop)}};
          },
          [](const Q::Fuzzy& f) {
            return json{{"field", f.field},
                        {"value", f.value},
                        {"distance", f.distance},
                        {"prefix", f.prefix}};
          },
          [&](const Q::Range& r) {
            return json{{"field", r.field},
                        {"gt", opt(r.gt)},
                        {"gte", opt(r.gte)},
                        {"lt", opt(r.lt)},
                        {"lte", opt(r.lte)}};
          },
          [](const Q::Regex& r) {
            return json{{"field", r.field}, {"value", r.value}};
          },
          [](const Q::Prefix& p) {
            return json{{"field", p.field}, {"value", p.value}};
          },
          [&](const Q::Boolean& b) {
            return json{
                {"must", list(b.must)}, {"should", list(b.should)}, {"must_not", list(b.must_not)}};
          },
          [](const Q::Boost& b) {
            // The inner definition is held by pointer and followed without a check: from_json
            // refuses a boost that has no query, so a definition it has read has one.
            return json{{"query", canonical(*b.query)}, {"boost", b.boost}};
          },
      },
      q.value());
  // Added after the visit, since it is common to the kinds. The tag is the kind's name even when
  // the input gave a number: a nested {"type": 2} shows up as "term". Member order has no effect
  // on the comparison.
  out["type"] = q.tag();
  return out;
}

// Goes through the JSON parser, which shapes what from_json sees: a repeated member is already
// reduced to its last value, and 1e0 has become the floating-point 1.0. Text that is not JSON
// throws instead of giving an error result. The parsed value is a temporary that ends with the
// return, so the definition or error returned must not refer into it.
kx::Result<Q, QueryReadError> read(const std::string& text) {
  return Q::from_json(json::parse(text));
}

TEST(QueryDefinitionTest, ReadsBothForms) {
  struct Case {
    const char* input;
    const char* holds;  // canonical form
  };
  // In the array form the members follow the tag in a fixed order and optional ones may be left
  // off the end. ["boolean", [], [[9, ["all"], 2]]] therefore has an empty must, a should holding
  // one boost (kind 9) of an all query by 2, and no must_not, which reads as empty. To skip a
  // member in the middle, as gt in the range case, null is written in its place.
  const Case cases[] = {
      // all: every other member ignored; the array form is exactly ["all"].
      {R"({"type": "all"})", R"({"type": "all"})"},
      {R"({"field": 5, "type": "all", "must": null})", R"({"type": "all"})"},
      {R"(["all"])", R"({"type": "all"})"},
      // "type" may stand anywhere; unknown and miscapitalised members are ignored.
      {R"({"field": "t", "value": "a b", "type": "match"})",
       R"({"type": "match", "field": "t", "value": "a b", "boost": null})"},
      {R"({"type": "match", "Field": 1, "field": "t", "value": "v", "slop": 3, "Boost": 9})",
       R"({"type": "match", "field": "t", "value": "v", "boost": null})"},
      {R"({"type": "match", "field": "t", "value": "v", "boost": null})",
       R"({"type": "match", "field": "t", "value": "v", "boost": null})"},
      {R"({"type": "match", "field": "t", "value": "v", "boost": 2})",
       R"({"type": "match", "field": "t", "value": "v", "boost": 2.0})"},
      // A member given twice counts once, with its last value.
      {R"({"type": "match", "field": "t", "value": "v", "boost": 1, "boost": 3})",
       R"({"type": "match", "field": "t", "value": "v", "boost": 3.0})"},
      {R"(["match", "t", "v"])", R"({"type": "match", "field": "t", "value": "v", "boost": null})"},
      {R"(["match", "t", "v", -0.5])",
       R"({"type": "match", "field": "t", "value": "v", "boost": -0.5})"},
      // term: any value, null included.
      {R"({"type": "term", "field": "n", "value": null})",
       R"({"type": "term", "field": "n", "value": null})"},
      {R"(["term", "n", 5])", R"({"type": "term", "field": "n", "value": 5})"},
      {R"({"type": "term", "field": "n", "value": {"a": [1, "x"]}})",
       R"({"type": "term", "field": "n", "value": {"a": [1, "x"]}})"},
      // phrase: slop optional, null meaning absent, the whole u32 range.
      {R"({"type": "phrase", "field": "t", "value": "a b"})",
       R"({"type": "phrase", "field": "t", "value": "a b", "slop": null})"},
      {R"({"type": "phrase", "field": "t", "value": "a b", "slop": null})",
       R"({"type": "phrase", "field": "t", "value": "a b", "slop": null})"},
      {R"({"type": "phrase", "field": "t", "value": "a b", "slop": 4294967295})",
       R"({"type": "phrase", "field": "t", "value": "a b", "slop": 4294967295})"},
      {R"(["phrase", "t", "a b", 0])",
       R"({"type": "phrase", "field": "t", "value": "a b", "slop": 0})"},
      // fuzzy: distance 1 and prefix false by default.
      {R"({"type": "fuzzy", "field": "t", "value": "v"})",
       R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 1, "prefix": false})"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 3, "prefix": true})",
       R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 3, "prefix": true})"},
      {R"(["fuzzy", "t", "v", 255])",
       R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 255, "prefix": false})"},
      {R"(["fuzzy", "t", "v", 0, true])",
       R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 0, "prefix": true})"},
      // range: null bounds are absent; no bound at all is read too.
      {R"({"type": "range", "field": "n", "gte": null, "lt": 10})",
       R"({"type": "range", "field": "n", "gt": null, "gte": null, "lt": 10, "lte": null})"},
      {R"({"type": "range", "field": "n"})",
       R"({"type": "range", "field": "n", "gt": null, "gte": null, "lt": null, "lte": null})"},
      {R"(["range", "n", null, "a", [1], {"b": 2}])",
       R"({"type": "range", "field": "n", "gt": null, "gte": "a", "lt": [1], "lte": {"b": 2}})"},
      {R"({"type": "regex", "field": "t", "value": "a.*"})",
       R"({"type": "regex", "field": "t", "value": "a.*"})"},
      {R"(["prefix", "t", "ab"])", R"({"type": "prefix", "field": "t", "value": "ab"})"},
      // boolean: absent lists are empty; nested tags may be the kind's number.
      {R"({"type": "boolean"})",
       R"({"type": "boolean", "must": [], "should": [], "must_not": []})"},
      {R"({"type": "boolean", "must": [{"type": 2, "field": "f", "value": 1}],
           "should": [[1, "t", "v"], ["all"]], "must_not": [{"type": 0}]})",
       R"({"type": "boolean",
           "must": [{"type": "term", "field": "f", "value": 1}],
           "should": [{"type": "match", "field": "t", "value": "v", "boost": null},
                      {"type": "all"}],
           "must_not": [{"type": "all"}]})"},
      {R"(["boolean", [], [[9, ["all"], 2]]])",
       R"({"type": "boolean", "must": [], "must_not": [],
           "should": [{"type": "boost", "query": {"type": "all"}, "boost": 2.0}]})"},
      // boost.
      {R"({"boost": 1.5, "query": {"type": "all"}, "type": "boost"})",
       R"({"type": "boost", "query": {"type": "all"}, "boost": 1.5})"},
      {R"(["boost", {"type": 9, "query": [7, "t", "x"], "boost": 2}, 3])",
       R"({"type": "boost", "boost": 3.0,
           "query": {"type": "boost", "boost": 2.0,
                     "query": {"type": "prefix", "field": "t", "value": "x"}}})"},
  };
  for (const Case& c : cases) {
    // The cases share the assertions below, so the input is attached to a failure to show which
    // one it was.
    SCOPED_TRACE(c.input);
    auto read_back = read(c.input);
    // Stops the test at the first refused input, because the next line dereferences the result.
    ASSERT_TRUE(read_back.is_ok()) << read_back.error().to_string();
    // JSON numbers compare by value across their kinds, 5 being equal to 5.0, so this does not
    // prove that a held value kept its kind; HeldValuesKeepTheirNumberKind checks that separately.
    EXPECT_EQ(canonical(*read_back), json::parse(c.holds));
  }
}

TEST(QueryDefinitionTest, RefusesMalformedDefinitions) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The path after "at" names the nested definition that failed, not the member: a bad "must" of
  // the root has no path, while a term without a value inside a boost is "at query". A
  // definition's own members are checked before the definitions nested in it, so in the last case
  // the root's must_not is reported and not the bad must inside should[0]. Likewise must is looked
  // at before must_not, even where the text has them the other way round.
  const Case cases[] = {
      {R"("title")",
       R"(invalid type: string "title", expected a query definition (an object or an array))"},
      {"null", "invalid type: null, expected a query definition (an object or an array)"},
      {"7", "invalid type: integer 7, expected a query definition (an object or an array)"},
      {"{}", R"(missing field "type")"},
      {"[]", R"(missing field "type")"},
      {R"({"type": "Match", "field": "t", "value": "v"})",
       R"(unknown variant "Match", expected one of "all", "match", "term", "phrase", )"
       R"("fuzzy", "range", "regex", "prefix", "boolean", "boost")"},
      // Only nested definitions may give the kind's number.
      {R"({"type": 1, "field": "t", "value": "v"})",
       R"(invalid type: integer 1 for "type", expected a string naming the query kind)"},
      {R"([1, "t", "v"])",
       R"(invalid type: integer 1 for "type", expected a string naming the query kind)"},
      {R"({"type": "boolean", "must": [{"type": 10}]})",
       R"(invalid value: integer 10 for "type", expected a query kind name or a number )"
       R"(from 0 to 9 at must[0])"},
      {R"({"type": "boolean", "must": [{"type": -1}]})",
       R"(invalid type: integer -1 for "type", expected a query kind name or a number )"
       R"(from 0 to 9 at must[0])"},
      {R"({"type": "boolean", "should": [[2.0, "f", 1]]})",
       R"(invalid type: floating point 2.0 for "type", expected a query kind name or a )"
       R"(number from 0 to 9 at should[0])"},
      {R"({"type": ""})",
       R"(unknown variant "", expected one of "all", "match", "term", "phrase", )"
       R"("fuzzy", "range", "regex", "prefix", "boolean", "boost")"},
      {R"({"type": "boolean", "must": [[]]})", R"(missing field "type" at must[0])"},
      // Required members, member types and ranges.
      {R"({"type": "match", "field": "t"})", R"(missing field "value")"},
      {R"({"type": "match", "field": "t", "Value": "v"})", R"(missing field "value")"},
      {R"({"type": "range", "gt": 1})", R"(missing field "field")"},
      {R"({"type": "match", "field": ["t"], "value": "v"})",
       R"(invalid type: array for "field", expected a string)"},
      {R"({"type": "regex", "field": "t", "value": null})",
       R"(invalid type: null for "value", expected a string)"},
      {R"({"type": "term", "field": "t"})", R"(missing field "value")"},
      {R"({"type": "match", "field": "t", "value": "v", "boost": "2"})",
       R"(invalid type: string "2" for "boost", expected a number or null)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 256})",
       R"(invalid value: integer 256 for "distance", expected an integer from 0 to 255)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": -1})",
       R"(invalid value: integer -1 for "distance", expected an integer from 0 to 255)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 1.0})",
       R"(invalid type: floating point 1.0 for "distance", expected an integer from 0 to 255)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 1e0})",
       R"(invalid type: floating point 1.0 for "distance", expected an integer from 0 to 255)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": 18446744073709551616})",
       R"(invalid type: floating point 1.8446744073709552e+19 for "distance", expected an )"
       R"(integer from 0 to 255)"},
      {R"({"type": "phrase", "field": "t", "value": "v", "slop": -9223372036854775808})",
       R"(invalid value: integer -9223372036854775808 for "slop", expected an integer from 0 )"
       R"(to 4294967295 or null)"},
      {R"({"type": "match", "field": "t", "value": "v", "boost": true})",
       R"(invalid type: boolean true for "boost", expected a number or null)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "distance": null})",
       R"(invalid type: null for "distance", expected an integer from 0 to 255)"},
      {R"({"type": "fuzzy", "field": "t", "value": "v", "prefix": null})",
       R"(invalid type: null for "prefix", expected a boolean)"},
      {R"(["fuzzy", "t", "v", 1, 1])",
       R"(invalid type: integer 1 for "prefix", expected a boolean)"},
      {R"({"type": "phrase", "field": "t", "value": "v", "slop": 4294967296})",
       R"(invalid value: integer 4294967296 for "slop", expected an integer from 0 to )"
       R"(4294967295 or null)"},
      {R"({"type": "phrase", "field": "t", "value": "v", "slop": 1.5})",
       R"(invalid type: floating point 1.5 for "slop", expected an integer from 0 to )"
       R"(4294967295 or null)"},
      {R"({"type": "boolean", "must": null})",
       R"(invalid type: null for "must", expected an array of query definitions)"},
      {R"({"type": "boolean", "must": {"type": "all"}})",
       R"(invalid type: object for "must", expected an array of query definitions)"},
      {R"({"type": "boolean", "must_not": ["all"]})",
       R"(invalid type: string "all", expected a query definition (an object or an array) )"
       R"(at must_not[0])"},
      {R"({"type": "boost", "query": {"type": "all"}})", R"(missing field "boost")"},
      {R"({"type": "boost", "query": {"type": "all"}, "boost": null})",
       R"(invalid type: null for "boost", expected a number)"},
      {R"({"type": "boost", "boost": 2})", R"(missing field "query")"},
      {R"({"type": "boost", "query": {"type": "term", "field": "t"}, "boost": 2})",
       R"(missing field "value" at query)"},
      // Array lengths.
      {R"(["all", {}])", R"(invalid length 2, expected 1 element ("all"))"},
      {R"(["match", "t"])",
       R"(invalid length 2, expected 3 to 4 elements ("match", field, value, boost))"},
      {R"(["term", "t", 1, 2])", R"(invalid length 4, expected 3 elements ("term", field, value))"},
      {R"(["range"])",
       R"(invalid length 1, expected 2 to 6 elements ("range", field, gt, gte, lt, lte))"},
      {R"(["boolean", [], [], [], []])",
       R"(invalid length 5, expected 1 to 4 elements ("boolean", must, should, must_not))"},
      {R"([null])", R"(invalid type: null for "type", expected a string naming the query kind)"},
      // A failure deep inside names its path; the first one in document order wins.
      {R"({"type": "boolean", "should": [{"type": "all"}, {"type": "boost", "boost": 1,
           "query": {"type": "boolean", "must_not": [["term", "f"]]}}]})",
       R"(invalid length 2, expected 3 elements ("term", field, value) at )"
       R"(should[1].query.must_not[0])"},
      {R"({"type": "boolean", "must_not": [{"type": "x"}], "must": [{}, {"type": "y"}]})",
       R"(missing field "type" at must[0])"},
      {R"({"type": "boolean", "should": [{"type": "boolean", "must": 1}], "must_not": 2})",
       R"(invalid type: integer 2 for "must_not", expected an array of query definitions)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(read(c.input), IsErrWithText(c.message));
  }
}

// Texts quoted in a message are shortened without splitting a character, and control characters in
// them are escaped.
TEST(QueryDefinitionTest, MessagesCutLongTexts) {
  // The two bytes of the accented letter follow 63 single-byte ones, so a cut after 64 bytes would
  // keep only its first half and leave invalid UTF-8. The expected message drops the letter whole
  // and ends after the 63 x.
  const std::string tag = std::string(63, 'x') + "\xC3\xA9" + std::string(100, 'y');
  EXPECT_THAT(Q::from_json(json{{"type", tag}}),
              IsErrWithText("unknown variant \"" + std::string(63, 'x') +
                            "...\", expected one of \"all\", \"match\", \"term\", \"phrase\", "
                            "\"fuzzy\", \"range\", \"regex\", \"prefix\", \"boolean\", \"boost\""));
  // The value holds a newline, a quote and a control byte and is accepted, being a string. The
  // failure is the boost, whose tab must appear in the message as a backslash and a t, as the raw
  // string spells it.
  EXPECT_THAT(
      Q::from_json(json{{"type", "match"}, {"field", "t"}, {"value", "\n\"\x01"}, {"boost", "\t"}}),
      IsErrWithText(R"(invalid type: string "\t" for "boost", expected a number or null)"));
}

// Values built in code hold small integers as signed numbers; they read like
// the same numbers parsed from text.
TEST(QueryDefinitionTest, ReadsValuesBuiltInCode) {
  // The literal 4 is stored as a signed integer, where the parser would have made it unsigned. The
  // kind number and the distance both have to be accepted in this form; kind 4 is fuzzy.
  const json nested = {{"type", 4}, {"field", "t"}, {"value", "v"}, {"distance", 2}};
  // json::array is spelled out because braces around a single json value may be taken as a copy of
  // it instead of an array with one element.
  auto q = Q::from_json(json{{"type", "boolean"}, {"should", json::array({nested})}});
  ASSERT_TRUE(q.is_ok()) << q.error().to_string();
  EXPECT_EQ(canonical(*q), json::parse(R"({"type": "boolean", "must": [], "must_not": [],
      "should": [{"type": "fuzzy", "field": "t", "value": "v", "distance": 2, "prefix": false}]})"));
  // The double braces make the query an object. A negative kind number is refused as a wrong type,
  // like the parsed -1 in the table above, whereas 10 is a wrong value.
  EXPECT_THAT(Q::from_json(json{{"type", "boost"}, {"boost", 1}, {"query", {{"type", -3}}}}),
              IsErrWithText(R"(invalid type: integer -3 for "type", expected a query kind name )"
                            R"(or a number from 0 to 9 at query)"));
}

// The translation tells unsigned, negative and floating-point numbers apart:
// the held values keep the kind the request text gave them.
TEST(QueryDefinitionTest, HeldValuesKeepTheirNumberKind) {
  // Splices the number in as text, so that its spelling, such as 5e0, reaches the parser
  // unchanged.
  auto term_value = [](const char* value) {
    auto q = read(std::string(R"({"type": "term", "field": "n", "value": )") + value + "}");
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has one to
    // return.
    EXPECT_TRUE(q.is_ok());
    return std::get<Q::Term>(q->value()).value.type();
  };
  using T = json::value_t;
  EXPECT_EQ(term_value("5"), T::number_unsigned);
  // The largest unsigned 64-bit integer, 2^64 - 1; the next number up no longer fits and is held
  // as floating point.
  EXPECT_EQ(term_value("18446744073709551615"), T::number_unsigned);
  EXPECT_EQ(term_value("18446744073709551616"), T::number_float);
  EXPECT_EQ(term_value("-5"), T::number_integer);
  // The smallest signed 64-bit integer, -2^63; one less falls back to floating point in the same
  // way.
  EXPECT_EQ(term_value("-9223372036854775808"), T::number_integer);
  EXPECT_EQ(term_value("-9223372036854775809"), T::number_float);
  // A fraction or an exponent makes a number floating point even when its value is whole.
  EXPECT_EQ(term_value("5.0"), T::number_float);
  EXPECT_EQ(term_value("5e0"), T::number_float);

  // By position, gt is 1, gte is -2, lt is 3.5 and lte is left off. Reading keeps both lower
  // bounds; the choice between them is made in the translation, where gte wins.
  auto range = read(R"(["range", "n", 1, -2, 3.5])");
  ASSERT_TRUE(range.is_ok());
  const auto& r = std::get<Q::Range>(range->value());
  EXPECT_EQ(r.gt->type(), T::number_unsigned);
  EXPECT_EQ(r.gte->type(), T::number_integer);
  EXPECT_EQ(r.lt->type(), T::number_float);
  EXPECT_FALSE(r.lte.has_value());
}

TEST(QueryDefinitionTest, RoundsBoostsToNearestFloat) {
  struct Case {
    const char* boost;
    float expected;
  };
  // The inputs reach the reader as doubles or as integers (16777217 and -3), and both must narrow
  // to the nearest float. The largest float is about 3.40282347e38 and half its ulp about 1.0e31,
  // which puts the limit near 3.40282357e38: 3.4028235e38 rounds down to FLT_MAX, 3.4028236e38
  // goes to infinity. 1e-50 lies far below the smallest subnormal float, about 1.4e-45, and
  // becomes zero. Overflow is not an error.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},  // 2^24 + 1 is no float: ties to even
      {"-3", -3.0f},
      {"1e-50", 0.0f},
      {"3.4028235e38", FLT_MAX},  // above the largest float, within half its ulp
      {"3.4028236e38", std::numeric_limits<float>::infinity()},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boost);
    auto match = read(std::string(R"(["match", "t", "v", )") + c.boost + "]");
    ASSERT_TRUE(match.is_ok());
    // The boost of a match is optional; comparing it with a plain float also fails when it is
    // absent.
    EXPECT_EQ(std::get<Q::Match>(match->value()).boost, c.expected);
    // The same numbers again for the boost kind, whose boost is a required member and so is held
    // as a plain float.
    auto boost = read(std::string(R"(["boost", ["all"], )") + c.boost + "]");
    ASSERT_TRUE(boost.is_ok());
    EXPECT_EQ(std::get<Q::Boost>(boost->value()).boost, c.expected);
  }
}

// Held values are copied out of the request: at the deepest a request body
// allows, that runs on a thread with the default stack, as the runtime's
// workers have.
TEST(QueryDefinitionTest, CopiesDeepHeldValuesOnAWorkerThread) {
  constexpr size_t DEPTH = 1020;
  // 1020 arrays, one inside the other, the innermost empty.
  const std::string deep = std::string(DEPTH, '[') + std::string(DEPTH, ']');
  // The deep value is held three times: as the term's value and as the range's gt and lt, with
  // null for gte between them.
  const std::string text = R"({"type": "boolean", "should": [{"type": "term", "field": "f", )"
                           R"("value": )" +
                           deep + R"(}, ["range", "f", )" + deep + ", null, " + deep + "]]}";
  // Parsed on the test's own thread, so that the worker's stack is used for reading and for
  // releasing the definition, not for parsing.
  const json value = json::parse(text);
  bool read_ok = false;
  size_t term_depth = 0;
  {
    // The worker is joined when the enclosing block ends. Only after that may read_ok and
    // term_depth be looked at, as they are plain variables the worker writes.
    std::jthread worker = kx::spawn_named("query-deep-test", [&] {
      auto q = Q::from_json(value);
      // Leaves read_ok false, which fails the test after the join.
      if (q.is_err()) return;
      read_ok = true;
      const auto& b = std::get<Q::Boolean>(q->value());
      // Walks by pointer, since copying the value at each level would itself be a deep copy.
      const json* at = &std::get<Q::Term>(b.should[0].value()).value;
      while (at->is_array() && !at->empty()) {
        at = &(*at)[0];
        ++term_depth;
      }
    });
  }
  EXPECT_TRUE(read_ok);
  // The walk starts on the outermost array and stops on the empty innermost one, so it takes one
  // step fewer than there are arrays: 1019.
  EXPECT_EQ(term_depth, DEPTH - 1);
}

// A request may nest definitions as deep as its body allows; reading and
// releasing them must not need a call stack of that depth.
TEST(QueryDefinitionTest, ReadsAndReleasesDeepNesting) {
  constexpr size_t DEPTH = 200'000;
  std::string text;
  // Even levels open a boost in object form, odd levels a boolean in array form with an empty must
  // and an open should list, so both composite kinds and both forms are nested in each other.
  for (size_t i = 0; i < DEPTH; ++i) {
    text += i % 2 == 0 ? R"({"type": "boost", "boost": 2, "query": )" : R"(["boolean", [], [)";
  }
  text += R"(["term", "f", 1])";
  // Closes the levels from the innermost outwards. An odd level needs two brackets, one for the
  // should list and one for the definition. The test in i-- > 0 comes before the decrement, so the
  // unsigned index stops after level 0.
  for (size_t i = DEPTH; i-- > 0;) text += i % 2 == 0 ? "}" : "]]";
  const json value = json::parse(text);
  auto q = Q::from_json(value);
  ASSERT_TRUE(q.is_ok()) << q.error().to_string();

  size_t depth = 0;
  // Follows pointers down to the bottom with no recursion; canonical would need a call for each of
  // the 200,000 levels.
  const Q* at = &*q;
  while (true) {
    if (const auto* b = std::get_if<Q::Boost>(&at->value())) {
      at = b->query.get();
    } else if (const auto* lists = std::get_if<Q::Boolean>(&at->value())) {
      // Checked before the element is taken, as an empty list would have nothing to point at.
      ASSERT_EQ(lists->should.size(), 1u);
      at = &lists->should[0];
    } else {
      break;
    }
    ++depth;
  }
  // Counts the boosts and booleans passed on the way; the term at the bottom is not among them.
  EXPECT_EQ(depth, DEPTH);
  EXPECT_EQ(at->tag(), "term");

  // A failure at the bottom is found and named too (the path is long; check its end).
  std::string bad = text;
  // 16 is the length of the term definition being replaced, which occurs once in the text. The new
  // one lacks its value, making an array of length 2 where 3 are needed.
  bad.replace(bad.find(R"(["term", "f", 1])"), 16, R"(["term", "f"])");
  // The parsed value is gone after this statement, so the error has to own everything its message
  // is made from.
  auto refused = Q::from_json(json::parse(bad));
  ASSERT_TRUE(refused.is_err());
  EXPECT_THAT(
      refused.error().to_string(),
      ::testing::StartsWith(
          R"(invalid length 2, expected 3 elements ("term", field, value) at query.should[0].query)"));
  // Each boost adds "query" to the path and each boolean "should[0]". The deepest level, 199,999,
  // is odd and so a boolean, which is why the path ends this way. At 16 characters for two levels
  // it runs to about 1.6 million, too long to write out in full.
  EXPECT_THAT(refused.error().to_string(), ::testing::EndsWith(".query.should[0]"));
}

}  // namespace
}  // namespace velk_indexer
