/*
 * Checks the JSON layer from text to typed record and back: the strict and lenient parsers, the
 * dump functions, the record reader and writer driven by a field table, and the joining of a
 * prefix with its continuation. Expected results are literals where the form is the project's own,
 * and nlohmann's parse or dump where the two must agree. The record tests share Sample and
 * kSampleFields and go through read_sample, which parses strictly before it reads fields. The
 * quick pass tests compare values by `same`, which also looks at number types and member order.
 */
#include "types/json.h"
#include "types/json_fast.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "types/record.h"

namespace {

using types::Json;

// Gives exactly `depth` containers around a 0, arrays and objects in turn: nested(2) is [{"k":0}].
// Its text is already in the compact written form, so a dump can be compared with it directly.
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += i % 2 ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = depth; i-- > 0;)
    text += i % 2 ? "}" : "]";
  return text;
}

TEST(ParseStrict, AcceptsOneValueWithSurroundingWhitespace) {
  auto value = types::parse_strict(" \n{\"a\":[1,-2,2.5,\"x\",null,true,{\"b\":{}}]}\t ");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(types::dump(*value), R"({"a":[1,-2,2.5,"x",null,true,{"b":{}}]})");
}

// The keys are out of alphabetical order, so an object type that sorts would give a, m, z and
// fail.
TEST(ParseStrict, KeepsMemberOrder) {
  auto value = types::parse_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(types::dump(*value), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseStrict, Rejects) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // The repeated key is tried at the top, in a nested object and in the second of two siblings,
  // where the first "k" belongs to another object and must not be blamed. Comments and trailing
  // commas are no part of strict JSON.
  const Case cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":1,"j":0,"k":3}])", "duplicate field `k`"},
      {R"({"a":1} x)", "parse error"},
      {R"({"a":1}{})", "parse error"},
      {"1 2", "parse error"},
      {"", "parse error"},
      {"{\"a\":", "parse error"},
      {"[1,]", "parse error"},
      {"{\"a\":1,}", "parse error"},
      {"// c\n1", "parse error"},
  };
  for (const auto& c : cases) {
    auto value = types::parse_strict(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_NE(value.error().find(c.error_part), std::string::npos)
        << c.text << ": " << value.error();
    // The library's exception tag must not reach the caller's message.
    EXPECT_EQ(value.error().find("[json.exception"), std::string::npos) << value.error();
  }
}

TEST(ParseStrict, ARawNulIsASyntaxErrorWherever) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error; // empty: only that it fails as a syntax error
  } cases[] = {
      {"{\"key\":\"k\",\"value\":1}\0 ]]]"s,
       "parse error at line 1, column 22: syntax error - unexpected NUL character"},
      {"\0"s, "parse error at line 1, column 1: syntax error - unexpected NUL character"},
      {"[1,\n \0 2]"s, "parse error at line 2, column 2: syntax error - unexpected NUL character"},
      {"{\"a\":\"x\0y\"}"s, ""},
  };
  for (const auto& c : cases) {
    auto value = types::parse_strict(c.text);
    ASSERT_FALSE(value) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(value.error(), c.error);
    }
    // Even where the sentence is not pinned, the detailed reader must class the failure as one of
    // syntax.
    auto detailed = types::parse_strict_detailed(c.text);
    ASSERT_FALSE(detailed);
    EXPECT_TRUE(detailed.error().syntax) << detailed.error().message;
  }
}

// 128 levels are the deepest accepted, and 129 are refused.
TEST(ParseStrict, LimitsNesting) {
  auto deepest = types::parse_strict(nested(128));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(types::dump(*deepest), nested(128));
  // The million levels show that the limit acts while reading: the result has to be an ordinary
  // error and not an exhausted stack.
  for (std::size_t depth : {129, 1'000'000}) {
    auto value = types::parse_strict(nested(depth));
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().find("recursion limit exceeded"), std::string::npos) << value.error();
  }
}

TEST(ParseLenient, ReadsAsNlohmannWithTheSameDepthLimit) {
  // A repeated key keeps its first place and its last value, in both value types.
  const std::string text = R"({"b":1,"a":{"x":[1]},"b":{"c":2}})";
  // Here b comes first although its last value wins: {"b":{"c":2},"a":{"x":[1]}}.
  auto ordered = types::parse_lenient(text);
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(types::dump(*ordered), types::dump(types::Json::parse(text)));
  // The sorted type puts a before b for the same text, so each result is compared with the parse
  // of its own type.
  auto sorted = types::parse_lenient<nlohmann::json>(text);
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(sorted->dump(), nlohmann::json::parse(text).dump());

  EXPECT_TRUE(types::parse_lenient(std::string(128, '[') + std::string(128, ']')));
  // One list is closed but a level too deep, one is a million brackets never closed, and one has
  // text after its value.
  for (const std::string& bad : {std::string(129, '[') + std::string(129, ']'),
                                 std::string(1'000'000, '['), std::string("{\"a\":1} x")}) {
    EXPECT_FALSE(types::parse_lenient(bad));
    // This form reports failure inside the value, as nlohmann's discarded state, so a caller has
    // to test for that before using it.
    EXPECT_TRUE(types::parse_or_discarded<nlohmann::json>(bad).is_discarded());
  }
}

TEST(ParseLenient, RefusesARawNulAndTellsDepthFromSyntax) {
  using namespace std::string_literals;
  // The last text is both too deep and unfinished. Reading stops at the depth limit, long before
  // the end of its 200,000 brackets, so depth is what gets reported.
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {"{\"a\":1}\0 ]]]"s, false},
      {"[\"x\0y\"]"s, false},
      {"{\"a\":1"s, false},
      {std::string(129, '[') + std::string(129, ']'), true},
      {"{\"id\":7,\"result\":" + std::string(200'000, '['), true},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(types::parse_lenient(c.text));
    EXPECT_FALSE(types::parse_lenient<nlohmann::json>(c.text));
    auto detailed = types::parse_lenient_detailed(c.text);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().too_deep, c.too_deep) << detailed.error().message;
  }
  // The NUL follows the three characters "[1,", hence column 4.
  EXPECT_EQ(types::parse_lenient("[1,\0 2]"s).error(),
            "parse error at line 1, column 4: syntax error - unexpected NUL character");
}

// The message quotes 200 characters of the unfinished string, its opening quote and 199 letters,
// and then an ellipsis. Without the cut, a mebibyte of input would be copied into the error.
TEST(ParseStrict, QuotesWhatItLastReadShort) {
  const std::string text = "{\"name\":\"" + std::string(1 << 20, 'r');
  auto value = types::parse_strict(text);
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().ends_with("missing closing quote; last read: '\"" +
                                      std::string(199, 'r') + "…'"))
      << value.error().substr(0, 300);
  EXPECT_LT(value.error().size(), 1000u);
  // A short text is quoted whole. The column is 5 because the closing bracket is the character
  // that shows "tru" will not become a literal.
  EXPECT_EQ(types::parse_strict("[tru]").error(),
            "parse error at line 1, column 5: syntax error while parsing value - invalid "
            "literal; last read: '[tru]'");
}

// "k" stands in three objects, one inside another. Keys are checked for each object by itself, and
// the outer set must survive the visit to the inner object.
TEST(ParseStrict, SameKeysInSiblingObjectsAreFine) {
  auto value = types::parse_strict(R"([{"k":1},{"k":2,"o":{"k":3}}])");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)[1]["o"]["k"], 3);
}

TEST(Dump, Numbers) {
  struct Case {
    Json value;
    const char* text;
  };
  // Doubles keep ".0" when whole and turn to exponents at the edges shown: 123456789012345.0 stays
  // plain but 1e15 is written 1e+15, and 0.0001 stays plain but 1e-5 is written 1e-05. The
  // smallest signed integer is spelled as a subtraction because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  const Case cases[] = {
      {Json(5.0), "5.0"},
      {Json(0.0), "0.0"},
      {Json(-2.0), "-2.0"},
      {Json(0.1), "0.1"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(25.5), "25.5"},
      {Json(1e300), "1e+300"},
      {Json(100000.0), "100000.0"},
      {Json(123456789012345.0), "123456789012345.0"},
      {Json(1e15), "1e+15"},
      {Json(0.0001), "0.0001"},
      {Json(1e-5), "1e-05"},
      {Json(-0.0), "-0.0"},
      {Json(5e-324), "5e-324"},
      {Json(-2.0203875408674627e+175), "-2.0203875408674627e+175"},
      // Shortest digits where Grisu2 gives one more (171.36965781879599).
      {Json(171.369657818796), "171.369657818796"},
      {Json(1e-300), "1e-300"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(types::dump(c.value), c.text);
}

// Compared with exact equality on purpose: shortest digits are only useful if they lead back to
// the same double. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive finite
// values.
TEST(Dump, FloatsReadBackToTheSameNumber) {
  for (double x : {1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, 42.42, 1e21, 1e-7}) {
    auto back = types::parse_strict(types::dump(Json(x)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), x);
  }
}

TEST(Dump, StringsAreCompactAndInvalidUtf8IsReplaced) {
  EXPECT_EQ(types::dump(Json("a\"b\\\n\r\t\b\f\x01\x1f\x7f/\u00e9\U0001F600")),
            "\"a\\\"b\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\u00e9\U0001F600\"");
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes ef bf bd, where nlohmann's dump would
  // throw by default. Keys are treated like values.
  EXPECT_EQ(types::dump(Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(types::dump(Json{{std::string("k\xc3"), 1}}), "{\"k\xef\xbf\xbd\":1}");
}

// Escapes are found 16 bytes at a time: each special byte, and the bytes
// around it that need none, at every offset around the block edges.
TEST(Dump, EscapesAsNlohmannAtEveryOffset) {
  // 9 specials, 40 leading lengths and 6 gaps give 2160 strings. The leading run carries the first
  // special across the edges at 16 and 32; the second one checks that the search goes on correctly
  // after an escape or a character that needed none.
  for (const std::string_view special :
       {"\"", "\\", "\x01", "\x1f", "\n", " ", "\x7f", "\u00e9", "\U0001F600"})
    for (std::size_t before = 0; before < 40; ++before)
      for (const std::size_t after : {0, 1, 15, 16, 17, 33}) {
        const std::string in = std::string(before, 'a') + std::string(special) +
                               std::string(after, '~') + std::string(special);
        EXPECT_EQ(types::dump(Json(in)), nlohmann::json(in).dump()) << before << " " << after;
      }
  // Expected as a literal, since nlohmann's default dump throws on the bad byte. It comes after
  // 100 plain bytes, so whole blocks pass before the replacement starts.
  EXPECT_EQ(types::dump(Json(std::string(100, 'x') + "\xff")),
            "\"" + std::string(100, 'x') + "\xef\xbf\xbd\"");
}

TEST(Dump, SortedWritesAsNlohmannsSortedObjects) {
  const auto value = *types::parse_strict(
      R"({"params":{"name":"echo","arguments":{"z":[{"b":1,"a":2}],"a":"x","B":null}},)"
      R"("method":"tools/call","jsonrpc":"2.0","id":7,"":{},"e":[]})");
  // Converting to nlohmann::json sorts at every depth, so the object inside the array must become
  // {"a":2,"b":1} too. Order is by bytes: the empty key is first and "B" comes before "a".
  EXPECT_EQ(types::dump_sorted(value), nlohmann::json(value).dump());
  // dump_to adds to the string it is given, so a caller can put a header in front and write the
  // value behind it.
  std::string framed = "ANSWER 3 ";
  types::dump_to(framed, value);
  EXPECT_EQ(framed, "ANSWER 3 " + types::dump(value));
}

TEST(Dump, MatchesNlohmannCompactFormApartFromFloats) {
  // There are no floats in this text, so the library's own dump can serve as the expected result.
  // It includes both 64-bit integer limits, an empty key and a key with an escaped NUL.
  auto value = types::parse_strict(
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,true,false,null],)"
      R"("b":{"":"","x\u0000y":[[],{}]},"c":"\ud83d\ude00\"\\"})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(types::dump(*value), value->dump());
}

TEST(Dump, IndentedMatchesNlohmannPrettyForm) {
  auto value = types::parse_strict(
      R"({"a":[1,-2,{"b":[]},{}],"c":{"d":"e\n","f":[[null]]},"g":[],"h":2.5})");
  ASSERT_TRUE(value) << value.error();
  // The indent is two spaces, and empty arrays and objects stay closed on one line. 2.5 can be
  // part of this comparison because both writers spell it alike.
  EXPECT_EQ(types::dump_indented(*value), value->dump(2));
  EXPECT_EQ(types::dump_indented(Json::object()), "{}");
  // The float rule is the same in the indented form: 40.0 keeps its fraction.
  EXPECT_EQ(types::dump_indented(Json{{"x", 40.0}}), "{\n  \"x\": 40.0\n}");
}

// ---- the record reading helper ----

struct Sample {
  std::string name;
  // The default is not zero, so a test can tell an untouched default from a cleared field.
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
  bool flag = false;
  // Compares all five members, which lets the tests check a whole record with one EXPECT_EQ.
  bool operator==(const Sample&) const = default;
};

// One table serves both directions, and its order is the order of array elements and of written
// members. Moving a row therefore changes the accepted positional form. The kinds differ when
// there is nothing to say: `nullable` writes null, `omit_absent` and `omit_false` leave the member
// out, and `with_default` still writes its value.
constexpr auto kSampleFields = std::tuple{
    types::record::required("name", &Sample::name),
    types::record::with_default("count", &Sample::count),
    types::record::nullable("offset", &Sample::offset),
    types::record::omit_absent("ratio", &Sample::ratio),
    types::record::omit_false("flag", &Sample::flag),
};

// Parse errors are passed on unchanged, so a repeated key is reported by the parser before any
// field is looked at. positional_min = 1 lets an array stop after the name; the remaining fields
// then keep their defaults.
std::expected<Sample, std::string> read_sample(std::string_view text) {
  auto value = types::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return types::record::read<Sample>(*value, {.name = "Sample", .positional_min = 1},
                                     kSampleFields);
}

TEST(RecordReader, ObjectAndPositionalForms) {
  const Sample full{"n", 3, -4, 0.5, true};
  struct Case {
    const char* text;
    Sample expected;
  };
  // Missing members keep the defaults, so count stays 7; unknown ones are ignored; the integer 2
  // is widened to 2.0 for ratio. An array may end early at any point after the first element.
  const Case cases[] = {
      {R"({"name":"n"})", {"n", 7, {}, {}, false}},
      {R"({"flag":true,"ratio":0.5,"offset":-4,"count":3,"name":"n","extra":[1]})", full},
      {R"({"name":"n","offset":null,"ratio":null})", {"n", 7, {}, {}, false}},
      {R"({"name":"n","ratio":2})", {"n", 7, {}, 2.0, false}},
      {R"(["n"])", {"n", 7, {}, {}, false}},
      {R"(["n",3,-4,0.5,true])", full},
      {R"(["n",3,null])", {"n", 3, {}, {}, false}},
  };
  for (const auto& c : cases) {
    auto sample = read_sample(c.text);
    ASSERT_TRUE(sample) << c.text << ": " << sample.error();
    EXPECT_EQ(*sample, c.expected) << c.text;
  }
}

TEST(RecordReader, Rejections) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "invalid value" means the right kind but out of range: 4294967296 is one more than a u32
  // holds. "invalid type" means the wrong kind. A default covers only a missing member, so null
  // for count is still an error. Long strings are quoted up to 200 characters.
  const Case cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","count":null})", "invalid type: null, expected u32"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","count":25.5})", "invalid type: floating point `25.5`, expected u32"},
      {R"({"name":"n","count":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"name":"n","offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"n","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"n","ratio":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"name":"n","count":")" + std::string(300, 'y') + R"("})",
       "invalid type: string \"" + std::string(200, 'y') + "…\", expected u32"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample"},
      {R"([])", "invalid length 0, expected struct Sample with at least 1 elements"},
      {R"(["n",1,null,null,false,0])",
       "invalid length 6, expected struct Sample with at most 5 elements"},
  };
  for (const auto& c : cases) {
    auto sample = read_sample(c.text);
    ASSERT_FALSE(sample) << c.text;
    // The whole sentence is compared, so a change of wording breaks this table.
    EXPECT_EQ(sample.error(), c.error) << c.text;
  }
}

TEST(RecordReader, IntegersBuiltInCodeAreSigned) {
  // Values built in code hold signed integers even when non-negative.
  Json value = {{"name", "n"}, {"count", 3}, {"offset", 5}};
  // The parser stores non-negative integers as unsigned, so this value reaches the reader with a
  // number type that the tests from text do not produce.
  auto sample =
      types::record::read<Sample>(value, {.name = "Sample", .positional_min = 1}, kSampleFields);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->count, 3u);
  EXPECT_EQ(sample->offset, 5);
}

TEST(RecordWriter, EmitRules) {
  // A count equal to its default is still written, and the absent offset becomes null, while the
  // absent ratio and the false flag leave no trace.
  Sample minimal;
  minimal.name = "n";
  EXPECT_EQ(types::dump(types::record::write(minimal, kSampleFields)),
            R"({"name":"n","count":7,"offset":null})");
  EXPECT_EQ(types::dump(types::record::write(Sample{"n", 3, -4, 0.5, true}, kSampleFields)),
            R"({"name":"n","count":3,"offset":-4,"ratio":0.5,"flag":true})");
}

TEST(RecordReader, ListsAndMaps) {
  using Prices = std::map<std::string, std::vector<double>>;
  Prices prices;
  ASSERT_TRUE(types::record::read_value(*types::parse_strict(R"({"b":[1,2.5],"a":[]})"), prices));
  // std::map orders its keys, so b and a come back as a and b. The integer 1 is stored as a double
  // and is therefore written as 1.0.
  EXPECT_EQ(prices, (Prices{{"a", {}}, {"b", {1.0, 2.5}}}));
  EXPECT_EQ(types::dump(types::record::write_value(prices)), R"({"a":[],"b":[1.0,2.5]})");
  // Inside a list of numbers null has no absent state to stand for, so it is an error and the
  // failure of one element fails the whole map.
  EXPECT_EQ(types::record::read_value(*types::parse_strict(R"({"a":[null]})"), prices).error(),
            "invalid type: null, expected f64");
  EXPECT_EQ(types::record::read_value(*types::parse_strict("[]"), prices).error(),
            "invalid type: sequence, expected a map");
}

// Names are matched to enumerators by position: index 1 in kColors is DarkBlue. The two lists must
// be changed together.
enum class Color { Red, DarkBlue };
constexpr std::array<std::string_view, 2> kColors = {"red", "dark_blue"};

TEST(RecordReader, EnumNames) {
  // The parse result is dereferenced without a check, so the texts passed in must be valid JSON.
  auto read = [](const char* text) {
    return types::record::read_enum<Color>(*types::parse_strict(text), kColors, "Color");
  };
  EXPECT_EQ(read(R"("dark_blue")"), Color::DarkBlue);
  // A variant may also be written as an object with a single key and null as its value.
  EXPECT_EQ(read(R"({"red":null})"), Color::Red);
  // Names match exactly, with case and underscores, and the error lists the accepted ones.
  EXPECT_EQ(read(R"("Red")").error(), "unknown variant `Red`, expected one of `red`, `dark_blue`");
  EXPECT_EQ(read(R"("dark-blue")").error(),
            "unknown variant `dark-blue`, expected one of `red`, `dark_blue`");
  EXPECT_EQ(read("1").error(), "invalid type: integer `1`, expected enum Color");
  EXPECT_EQ(read(R"({"red":1})").error(), "invalid type: integer `1`, expected unit variant");
  // The object form names exactly one variant, so two keys or none are refused.
  EXPECT_FALSE(read(R"({"red":null,"dark_blue":null})"));
  EXPECT_FALSE(read(R"({})"));
}

// The strict reader's quick pass against the full reader: the same value, with
// the same number types, wherever the quick pass gives one; the full reader's
// value or sentence wherever it does not.
bool same(const Json& a, const Json& b) {
  // The kind is compared first because nlohmann's == treats 1 and 1.0 as equal, and a change of
  // number type would slip through.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The iterators move together, which makes member order part of the comparison.
    auto i = a.begin();
    for (auto j = b.begin(); j != b.end(); ++i, ++j)
      if (i.key() != j.key() || !same(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

TEST(StrictReaderQuickPass, AgreesWithTheFullReader) {
  // A promise in one direction: `taken` demands a value, while `left` asserts nothing about the
  // quick pass itself.
  enum Quick { taken, left }; // whether the quick pass must give the value itself
  struct Case {
    std::string text;
    Quick quick;
  } cases[] = {
      // escapes and surrogates
      {R"("\"\\\/\b\f\n\r\t")", taken},
      {R"("\u00e9\u20AC\ud83d\ude00")", taken},
      {R"("a\u0000b")", taken},
      {R"("\ud83d")", left},
      {R"("\ude00")", left},
      {R"("\ud83d\u0041")", left},
      {R"("\ud83dx")", left},
      {R"("\x")", left},
      {R"("\u12")", left},
      // bytes below 0x20 and UTF-8
      {"\"a\x01"
       "b\"",
       left},
      {"\"\t\"", left},
      {"\"\n\"", left},
      {"\"\x7f\"", taken},
      {"\"€😀é\"", taken},
      {"\"\xC0\x80\"", left},
      {"\"\xC1\xBF\"", left},
      {"\"\xE0\x80\x80\"", left},
      {"\"\xED\xA0\x80\"", left},
      {"\"\xF0\x80\x80\x80\"", left},
      {"\"\xF4\x90\x80\x80\"", left},
      {"\"\xF5\x80\x80\x80\"", left},
      {"\"\xE2\x82\"", left},
      {"\"\xE2\x82", left},
      {"\"\x80\"", left},
      // runs across eight-byte words
      {"\"abcdefg\\nhijklmnop\\\"qrstuvwx€yz0123456789\"", taken},
      {"\"abcdefgh\x01\"", left},
      {"\"abcdefgh", left},
      // nesting
      {nested(128), taken},
      {nested(129), left},
      // keys
      {R"({"b":1,"a":{"x":[1,{}]},"c":[]})", taken},
      {R"({"id":"a","id":"b"})", left},
      {R"([{"k":1},{"k":1,"j":0,"k":3}])", left},
      {R"({"a" 1})", left},
      {R"({1:2})", left},
      // numbers
      {"[0,-0,1,-1,2.5,-2.5e-3,1E+2,1e2,0.0,-0.0]", taken},
      {"18446744073709551615", taken},
      {"18446744073709551616", taken},
      {"-9223372036854775808", taken},
      {"-9223372036854775809", taken},
      {"123456789012345678901234567890", taken},
      {"1e400", left},
      {"-1e400", left},
      {"1e-400", left},
      {"01", left},
      {"1.", left},
      {".5", left},
      {"-", left},
      {"1e", left},
      {"+1", left},
      // literals, whitespace and the rest of the text
      {" \n\t\r[true,false,null] \r\n", taken},
      {"tru", left},
      {"nul", left},
      {"1 2", left},
      {"{} x", left},
      {"", left},
      {"   ", left},
      {"[1,]", left},
      {"\xEF\xBB\xBF{}", left},
  };
  for (const auto& c : cases) {
    auto full = types::detail::parse_strict_full(c.text);
    auto quick = types::detail::parse_fast(c.text);
    if (c.quick == taken) {
      EXPECT_TRUE(quick) << c.text;
    }
    // Checked whenever the quick pass answers, whatever the table says, because it must never
    // accept a text that the full reader refuses.
    if (quick) {
      ASSERT_TRUE(full) << c.text;
      EXPECT_TRUE(same(*quick, *full)) << c.text;
    }
    // The public reader has to look the same from outside whichever route it took, down to the
    // error sentence.
    auto strict = types::parse_strict(c.text);
    ASSERT_EQ(bool(strict), bool(full)) << c.text;
    if (strict) {
      EXPECT_TRUE(same(*strict, *full)) << c.text;
    } else {
      EXPECT_EQ(strict.error(), full.error().message) << c.text;
    }
    // The lenient reader takes the same quick pass: it reads as nlohmann's own
    // parse wherever it reads at all, in both value types.
    auto lenient = types::parse_lenient(c.text);
    auto lenient_sorted = types::parse_lenient<nlohmann::json>(c.text);
    ASSERT_EQ(bool(lenient), bool(lenient_sorted)) << c.text;
    // This goes one way only. The lenient reader also accepts {"id":"a","id":"b"}, which the quick
    // pass leaves and the strict reader refuses.
    if (quick) {
      EXPECT_TRUE(lenient) << c.text;
    }
    if (lenient) {
      // The reference is nlohmann's parse and not `full`, because a repeated key gives a value
      // here and an error there.
      EXPECT_TRUE(same(*lenient, types::Json::parse(c.text))) << c.text;
      EXPECT_EQ(lenient_sorted->dump(), nlohmann::json::parse(c.text).dump()) << c.text;
    }
    auto detailed = types::parse_strict_detailed(c.text);
    ASSERT_EQ(bool(detailed), bool(full)) << c.text;
    if (!detailed) {
      EXPECT_EQ(detailed.error().message, full.error().message) << c.text;
      EXPECT_EQ(detailed.error().keys, full.error().keys) << c.text;
      // The partial value is compared by its dumped text, so what was read before the failure must
      // agree in content and order.
      EXPECT_EQ(types::dump(detailed.error().partial), types::dump(full.error().partial));
    }
  }
}

// With the lengths given, the NUL stays in the string. A quick pass that took it for the end of
// the text would wrongly accept "1" or {"a":1}.
TEST(StrictReaderQuickPass, LeavesEveryRawNulToTheFullReader) {
  for (std::string text : {std::string("1\0", 2), std::string("{\"a\":1}\0 ]]]", 12),
                           std::string("\"a\0b\"", 5), std::string("\0", 1)})
    EXPECT_FALSE(types::detail::parse_fast(text)) << text.size();
}

// The key name is short; it is the value that is 1 << 20 bytes long with a two-byte character at
// its end, and it must come through unshortened.
TEST(StrictReaderQuickPass, TakesAMebibyteStringWhole) {
  const std::string key(1 << 20, 'k');
  auto value = types::detail::parse_fast("{\"key\":\"" + key + "é\"}");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["key"], key + "é");
}

// A prefix read ahead and its continuation read alone give what the whole
// text gives, or leave it to the whole text; `joined` says which cases must
// take the quick way.
TEST(JsonPrefix, JoinsAsTheWholeTextReadsOrLeavesItToIt) {
  struct Case {
    std::string prefix, rest;
    bool joined;
  };
  // The prefix {"m":[1 already has two levels open, so 126 more reach the limit of 128 and are
  // joined, while 127 more make 129 and are not.
  const std::string deep = nested(126), deeper = nested(127);
  // The joined cases are cut inside an array held by the first member of the top object, and the
  // rest starts directly with a comma or the closing bracket. A false does not mean bad JSON: [1
  // followed by 2] is the valid list [12], but the 1 was not a finished element when the prefix
  // was read.
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"user","content":"a"})", R"(,{"role":"user","content":"b"}],"chatId":"c"})", true},
      {R"({"messages":[1,2)", R"(,3,4]})", true},
      {R"({"messages":[)", R"(]})", true},
      {R"({"messages":[1)", R"(],"x":{"y":[1]}})", true},
      {" { \"m\" : [ 1 ", R"(, 2 ] } )", true},
      {R"({"m\u0065":[1)", R"(,2]})", true},
      {R"({"m":[1)", "," + deep + "]}", true},
      {R"({"m":[1)", "," + deeper + "]}", false},
      {R"({"m":[)", R"({"a":1}]})", false},
      {R"({"m":[)", R"(,1]})", false},
      {R"({"m":[1)", R"(,]})", false},
      {R"({"m":[1)", R"(, ]})", false},
      {R"({"m":[1)", R"(2]})", false},
      {R"({"m":[1)", R"(.5]})", false},
      {R"({"m":[1)", R"( ,2]})", false},
      {R"({"m":[1)", R"(,2],"m":3})", false},
      {R"({"m":[1)", R"(,2]}x)", false},
      {R"({"m":[1)", R"(,2])", false},
      {R"({"m":[1)", std::string(",\"a\0\"]}", 7), false},
      {R"({"m":[1)", "", false},
      {R"({"m":[1)", R"(,2]})" "]", false},
      {R"({"value":"ab)", R"(c"})", false},
      {R"({"a":1,"m":[1)", R"(,2]})", false},
      {R"({"m":[[1)", R"(,2]]})", false},
      {R"([[1)", R"(,2]])", false},
      {R"({"m":{"k":[1)", R"(,2]}})", false},
      {R"({"m\"":[1)", R"(,2]})", false},
      {R"({"m":[1],"m":[1)", R"(,2]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + c.rest);
    auto whole = types::parse_strict(c.prefix + c.rest);
    auto prefix = types::JsonPrefix::read(c.prefix);
    // join uses up the prefix, so it is called on an rvalue and the prefix must not be used
    // afterwards. A prefix that could not be read ahead counts as not joined.
    std::optional<Json> joined = prefix ? std::move(*prefix).join(c.rest) : std::nullopt;
    EXPECT_EQ(joined.has_value(), c.joined);
    if (!joined) continue;
    // Joining may refuse a valid text but must not accept an invalid one, so the whole text has to
    // parse wherever a joined value exists.
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(types::dump(*joined), types::dump(*whole));
  }
}

} // namespace
