// The strict reader's quick pass against the full reader: the same value, with
// the same number types, wherever the quick pass gives one; the full reader's
// value or sentence wherever it does not.
#include "types/json_fast.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using types::Json;

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so the same members in another order count as a difference.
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

// Arrays and objects alternate around a 0, so both kinds of container count towards the depth:
// nested(3) is [{"k":[0]}].
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += i % 2 ? "{\"k\":" : "[";
  text += "0";
  // The index is tested before it is lowered, so the unsigned counter stops at 0 without wrapping,
  // and the brackets close in reverse order.
  for (std::size_t i = depth; i-- > 0;)
    text += i % 2 ? "}" : "]";
  return text;
}

TEST(StrictReaderQuickPass, AgreesWithTheFullReader) {
  // Only `taken` is enforced. A `left` case for which the quick pass does give a value is not a
  // failure in itself, but that value must still match the full reader's.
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
  // Every text goes through the full reader, the quick pass and both public strict readers, with
  // the full reader as the reference. Integers beyond 64 bits are taken as well, so the quick pass
  // must settle on the same number type for them.
  for (const auto& c : cases) {
    auto full = types::detail::parse_strict_full(c.text);
    auto quick = types::detail::parse_fast(c.text);
    if (c.quick == taken) {
      EXPECT_TRUE(quick) << c.text;
    }
    // A value from the quick pass for a text that the full reader refuses would be an acceptance
    // error, so this holds for all cases and not just the `taken` ones.
    if (quick) {
      ASSERT_TRUE(full) << c.text;
      EXPECT_TRUE(same(*quick, *full)) << c.text;
    }
    auto strict = types::parse_strict(c.text);
    ASSERT_EQ(bool(strict), bool(full)) << c.text;
    if (strict) {
      EXPECT_TRUE(same(*strict, *full)) << c.text;
    } else {
      EXPECT_EQ(strict.error(), full.error().message) << c.text;
    }
    // A detailed error also carries keys and the part read so far, and both must come out as the
    // full reader gives them.
    auto detailed = types::parse_strict_detailed(c.text);
    ASSERT_EQ(bool(detailed), bool(full)) << c.text;
    if (!detailed) {
      EXPECT_EQ(detailed.error().message, full.error().message) << c.text;
      EXPECT_EQ(detailed.error().keys, full.error().keys) << c.text;
      EXPECT_EQ(types::dump(detailed.error().partial), types::dump(full.error().partial));
    }
  }
}

// The lengths are explicit so that the NUL and what follows it stay in the string. Cut at the NUL,
// "1" and {"a":1} would be valid texts and the test would prove nothing.
TEST(StrictReaderQuickPass, LeavesEveryRawNulToTheFullReader) {
  for (std::string text : {std::string("1\0", 2), std::string("{\"a\":1}\0 ]]]", 12),
                           std::string("\"a\0b\"", 5), std::string("\0", 1)})
    EXPECT_FALSE(types::detail::parse_fast(text)) << text.size();
}

// 1 << 20 plain bytes are followed by a two-byte character, so neither the length nor the change
// from plain to multi-byte text may make the quick pass give up.
TEST(StrictReaderQuickPass, TakesAMebibyteStringWhole) {
  const std::string key(1 << 20, 'k');
  auto value = types::detail::parse_fast("{\"key\":\"" + key + "é\"}");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["key"], key + "é");
}

} // namespace
