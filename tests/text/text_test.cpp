#include "text/grow.h"
#include "text/text.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <utf8.h>

namespace {

// U+3000 ideographic space, U+00A0 no-break space, U+0085 next line.
constexpr std::string_view kIdeographic = "\xE3\x80\x80";
constexpr std::string_view kNoBreak = "\xC2\xA0";
constexpr std::string_view kNextLine = "\xC2\x85";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts)
    out += part;
  return out;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, end;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {cat({kIdeographic, "a b", kIdeographic}), "a b", cat({kIdeographic, "a b"})},
      {cat({kNoBreak, kNextLine, "x", kNextLine, kNoBreak}), "x", cat({kNoBreak, kNextLine, "x"})},
      {cat({kIdeographic, kIdeographic}), "", ""},
      // A bad byte is not white space, nor is a lone continuation byte.
      {"\xFF \x80", "\xFF \x80", "\xFF \x80"},
      // U+200B zero-width space is not white space.
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.both);
    EXPECT_EQ(text::trim_end(c.in), c.end);
  }
}

TEST(Text, SplitsAndCollapsesAtUnicodeWhiteSpace) {
  const std::string in = cat({kIdeographic, "one", kNoBreak, kNoBreak, "two\t", kNextLine, "3 "});
  EXPECT_EQ(text::words(in), (std::vector<std::string_view>{"one", "two", "3"}));
  EXPECT_EQ(text::collapse_space(in), "one two 3");
  EXPECT_TRUE(text::has_space(cat({"a", kNextLine, "b"})));
  EXPECT_FALSE(text::has_space("a\xE2\x80\x8B"
                               "b"));
  EXPECT_TRUE(text::words(cat({" ", kIdeographic})).empty());
}

TEST(Text, SplitsNulListingsIntoTheirOwnBytes) {
  using V = std::vector<std::string_view>;
  const std::string bad("a\xff\0b\xc3\0", 6);
  struct Case {
    std::string listing;
    V fields;
    V split; // every field, by position
  } cases[] = {
      {"", {}, {}},
      {std::string(3, '\0'), {}, {"", "", ""}},
      {std::string("one\0two\0", 8), {"one", "two"}, {"one", "two"}},
      {std::string("\0\0one\0\0two", 11), {"one", "two"}, {"", "", "one", "", "two"}},
      {"last", {"last"}, {"last"}},
      {bad, {"a\xff", "b\xc3"}, {"a\xff", "b\xc3"}},
      {std::string("a.x\0filter\0\0b\0", 14), {"a.x", "filter", "b"}, {"a.x", "filter", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::nul_fields(c.listing), c.fields) << c.listing.size();
    EXPECT_EQ(text::nul_split(c.listing), c.split) << c.listing.size();
    std::size_t at = 0;
    V walked;
    for (auto field = text::next_nul_field(c.listing, at); !field.empty();
         field = text::next_nul_field(c.listing, at))
      walked.push_back(field);
    EXPECT_EQ(walked, c.fields);
  }
}

TEST(Text, CountsAndCutsOnCharacterBoundaries) {
  const std::string in = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
  EXPECT_EQ(text::char_count(in), 5u);
  EXPECT_EQ(text::char_count("\xFF\xFE"), 2u); // each bad byte is one
  struct Case {
    std::size_t limit;
    std::string_view chars, bytes;
  } cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\xC3\xA9", "a"},
      {3, "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9"},
      {5, in, "a\xC3\xA9"},
      {6, in, "a\xC3\xA9\xE2\x82\xAC"},
      {10, in, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {50, in, in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(text::first_chars(in, c.limit), c.chars);
    EXPECT_EQ(text::prefix_bytes(in, c.limit), c.bytes);
  }
}

TEST(Text, QuotesOutsideTextShort) {
  const std::string wide(300, 'x');
  const std::string kanji = [] {
    std::string out;
    for (int i = 0; i < 201; ++i)
      out += "語";
    return out;
  }();
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", ""},
      {"nope", "nope"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "…"},
      {wide, std::string(200, 'x') + "…"},
      {kanji, kanji.substr(0, 600) + "…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::short_quote(c.text), c.quoted) << c.text.size();
}

TEST(Text, RepairsBadBytes) {
  const std::string_view replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é", "plain é"},
      {"a\xFF"
       "b",
       cat({"a", replacement, "b"})},
      {"cut \xE2\x82", cat({"cut ", replacement})},
      // One mark for each broken sequence.
      {"\xC0\xAF/", cat({replacement, "/"})},        // an overlong "/"
      {"\xED\xA0\x80", cat({replacement})},          // a surrogate
      {"\x80\x80", cat({replacement, replacement})}, // lone continuation bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::valid_utf8(c.in), c.out);
  }
}

TEST(Text, TrimsAsciiBySet) {
  struct Case {
    std::string_view in, set, both, start, end;
  } cases[] = {
      {" \tv: x \r\n", " \t", "v: x \r\n", "v: x \r\n", " \tv: x \r\n"},
      {" \tv: x \r\n", " \t\r\n", "v: x", "v: x \r\n", " \tv: x"},
      {"--a-b--", "-", "a-b", "a-b--", "--a-b"},
      {"   ", " ", "", "", ""},
      {"", " ", "", "", ""},
      {"x", "", "x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::ascii_trim(c.in, c.set), c.both);
    EXPECT_EQ(text::ascii_trim_start(c.in, c.set), c.start);
    EXPECT_EQ(text::ascii_trim_end(c.in, c.set), c.end);
  }
  // By default the "C" locale's white space, and never a Unicode space.
  EXPECT_EQ(text::ascii_trim("\v\f x\t"), "x");
  const std::string spaced = cat({kNoBreak, "x"});
  EXPECT_EQ(text::ascii_trim(spaced), spaced);
}

TEST(Text, ChangesAndComparesAsciiCaseOnly) {
  EXPECT_EQ(text::ascii_lower("MiXed-Ünï 9@[`{"), "mixed-Ünï 9@[`{");
  EXPECT_EQ(text::ascii_upper("MiXed-ünï 9@[`{"), "MIXED-üNï 9@[`{");
  EXPECT_TRUE(text::ascii_equal_ignoring_case("Bearer", "bEARER"));
  EXPECT_FALSE(text::ascii_equal_ignoring_case("Bearer", "Bearer "));
  EXPECT_FALSE(text::ascii_equal_ignoring_case("@", "`")); // 0x40 and 0x60 differ by case bit only
  EXPECT_FALSE(text::ascii_equal_ignoring_case("\xC3\xA9", "\xC3\x89")); // é and É
  EXPECT_TRUE(text::ascii_starts_with_ignoring_case("Content-Type: x", "content-type"));
  EXPECT_FALSE(text::ascii_starts_with_ignoring_case("Content", "content-type"));
}

TEST(Text, CountsLinesAsLines) {
  struct Case {
    std::string_view in;
    std::size_t newlines, lines;
  } cases[] = {
      {"", 0, 0},   {"one", 0, 1},  {"one\n", 1, 1},      {"one\ntwo", 1, 2},
      {"\n", 1, 1}, {"\n\n", 2, 2}, {"a\r\nb\r\n", 2, 2}, {"one\ntwo\nthree\n", 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::count_newlines(c.in), c.newlines) << c.in;
    EXPECT_EQ(text::count_lines(c.in), c.lines) << c.in;
  }
  EXPECT_EQ(text::count_text(1, "line"), "1 line");
  EXPECT_EQ(text::count_text(0, "line"), "0 lines");
  EXPECT_EQ(text::count_text(3, "line"), "3 lines");
  EXPECT_EQ(text::count_text(1, "saved arena record"), "1 saved arena record");
  EXPECT_EQ(text::count_text(1, "switch", "switches"), "1 switch");
  EXPECT_EQ(text::count_text(0, "switch", "switches"), "0 switches");
  EXPECT_EQ(text::count_text(12345, "run"), "12345 runs");
}

// The block count equals a byte-by-byte count at every length and offset
// around the block edges, with line feeds anywhere and bytes above 0x7F.
TEST(Text, CountsNewlinesAcrossBlockEdges) {
  std::string bytes;
  for (int i = 0; i < 300; ++i)
    bytes += static_cast<char>(i % 7 == 0 ? '\n' : i % 5 == 0 ? '\x8a' : 'a' + i % 26);
  for (std::size_t start = 0; start < 20; ++start)
    for (std::size_t size = 0; start + size <= bytes.size(); size += 1 + size / 8) {
      std::string_view part(bytes.data() + start, size);
      const auto slow = static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
      EXPECT_EQ(text::count_newlines(part), slow) << start << "+" << size;
      EXPECT_EQ(text::for_tests::count_newlines_narrow(part), slow) << start << "+" << size;
      for (std::size_t from : {std::size_t{0}, size / 2, size, size + 1})
        EXPECT_EQ(text::find_newline(part, from), part.find('\n', from)) << start << "+" << size;
    }
  EXPECT_EQ(text::count_newlines(std::string(1 << 20, '\n')), std::size_t{1} << 20);
  EXPECT_EQ(text::for_tests::count_newlines_narrow(std::string(1 << 20, '\n')),
            std::size_t{1} << 20);
  // More than 255 wide blocks of line feeds between two lane sums.
  const std::string feeds(32 * 300 + 7, '\n');
  EXPECT_EQ(text::count_newlines(feeds), feeds.size());
}

// The quick check finds what utfcpp finds, and repair gives utfcpp's repair:
// each awkward sequence at every offset around the 16-byte blocks, every
// two-byte pair, and random bytes.
TEST(Text, FindsInvalidUtf8AsUtfcppDoes) {
  const auto slow = [](std::string_view in) -> std::size_t {
    const auto at = utf8::find_invalid(in.begin(), in.end());
    return at == in.end() ? std::string_view::npos : static_cast<std::size_t>(at - in.begin());
  };
  const auto repaired = [](std::string_view in) {
    std::string out;
    utf8::replace_invalid(in.begin(), in.end(), std::back_inserter(out));
    return out;
  };
  const std::string_view pieces[] = {
      "",
      "\xC3\xA9",         // é
      "\xE2\x82\xAC",     // €
      "\xF0\x9F\x98\x80", // 😀
      "\xF4\x8F\xBF\xBF", // U+10FFFF
      "\xF4\x90\x80\x80", // past U+10FFFF
      "\xC0\xAF",         // overlong "/"
      "\xE0\x80\xAF",     // overlong, three bytes
      "\xF0\x80\x80\xAF", // overlong, four bytes
      "\xED\xA0\x80",     // a surrogate
      "\xED\x9F\xBF",     // just below the surrogates
      "\x80",             // a lone continuation byte
      "\xC3",             // a lead without its continuation
      "\xE2\x82",         // cut short
      "\xF0\x9F\x98",     // cut short
      "\xFF\xFE",         // never valid
      "\xC3\xA9\xA9",     // an extra continuation byte
      "\xE2\x28\xA1",     // a bad second byte
  };
  for (const std::string_view piece : pieces)
    for (std::size_t before = 0; before < 40; ++before)
      for (const std::size_t after : {0, 1, 15, 16, 17}) {
        const std::string in = std::string(before, 'a') + std::string(piece) +
                               std::string(after, 'z') + std::string(piece);
        EXPECT_EQ(text::invalid_utf8_at(in), slow(in)) << before << " " << after;
        EXPECT_EQ(text::is_utf8(in), utf8::is_valid(in.begin(), in.end()));
        EXPECT_EQ(text::valid_utf8(in), repaired(in)) << before << " " << after;
        const std::string cut = in.substr(0, in.size() - 1); // a sequence cut at the end
        EXPECT_EQ(text::invalid_utf8_at(cut), slow(cut)) << before << " " << after;
      }
  for (int a = 0x80; a < 0x100; ++a)
    for (int b = 0; b < 0x100; ++b)
      for (const char c : {'\x80', '\xBF', 'A'}) {
        const std::string in = {'x', static_cast<char>(a), static_cast<char>(b), c, '\x80'};
        ASSERT_EQ(text::invalid_utf8_at(in), slow(in)) << a << " " << b << " " << int(c);
      }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in(random() % 80, 'a');
    for (char& c : in)
      if (random() % 4 == 0) c = static_cast<char>(0x80 + random() % 0x80);
    ASSERT_EQ(text::invalid_utf8_at(in), slow(in)) << round;
    ASSERT_EQ(text::valid_utf8(in), repaired(in)) << round;
  }
}

// Walking back from the end cuts where the forward count would: at every
// count, on valid text, stray and truncated sequences, and bad bytes.
TEST(Text, TailCharsEqualsTheForwardCut) {
  const std::string_view cases[] = {
      "",
      "plain",
      "h\u00e9llo \u20ac \U0001F600!",
      "\x80\x80"
      "abc",    // continuation bytes alone
      "ab\xC3", // a sequence cut at the end
      "\xE2\x82"
      "A\xE2\x82\xAC",         // a cut sequence, then a whole one
      "\xF0\x9F\x98\x80\x80",  // a whole sequence, then a stray byte
      "\xFF\xFEx\xC3\xA9\xA9", // bytes that never lead, an extra continuation
      "\xF0\x9F\x98"
      "A\xC3", // a four-byte lead one short
  };
  for (const std::string_view in : cases) {
    const std::size_t total = text::char_count(in);
    for (std::size_t count = 0; count <= total + 2; ++count) {
      const std::size_t skip = total > count ? total - count : 0;
      const std::string_view slow = in.substr(text::first_chars(in, skip).size());
      EXPECT_EQ(text::tail_chars(in, count), slow) << in << " " << count;
    }
  }
  // Long text, cut inside and across 16-byte blocks.
  std::string long_text;
  for (int i = 0; i < 200; ++i)
    long_text += i % 3 == 0 ? "\u00e9" : i % 7 == 0 ? "\xA9" : "ab";
  for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 100u, 1000u}) {
    const std::size_t total = text::char_count(long_text);
    const std::size_t skip = total > count ? total - count : 0;
    EXPECT_EQ(text::tail_chars(long_text, count),
              std::string_view(long_text).substr(text::first_chars(long_text, skip).size()))
        << count;
  }
}

// Growing by pieces gives the text that appending gives, across the point
// where the room starts to grow fourfold, with a room that is never short.
TEST(Text, GrowsByPiecesAsAppendsDo) {
  std::string grown, appended;
  for (std::size_t i = 0; appended.size() < (std::size_t{3} << 20); ++i) {
    const std::string piece(1 + (i * 7919) % 65536, static_cast<char>('a' + i % 26));
    text::append_growing(grown, piece);
    appended += piece;
    ASSERT_EQ(grown.size(), appended.size());
    ASSERT_GE(grown.capacity(), grown.size());
  }
  EXPECT_EQ(grown, appended);
  text::append_growing(grown, "");
  EXPECT_EQ(grown, appended);
}

} // namespace
