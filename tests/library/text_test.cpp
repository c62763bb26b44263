// The RTF reader and the chunker.
#include "library/chunk.h"
#include "library/rtf.h"

#include <gtest/gtest.h>

#include <utf8.h>

namespace {

using library::chunk::chunk_page;
using library::chunk::RawChunk;
using library::extract::Page;
using library::extract::rtf;

TEST(Rtf, Examples) {
  struct Case {
    std::string source, text;
  };
  for (const Case& c : std::vector<Case>{
           {R"({\rtf1{\fonttbl{\f0 Helvetica;}}{\colortbl;\red0\green0\blue0;}Hello\par World})",
            "Hello\nWorld"},
           {R"({\rtf1{\*\generator Writer {nested}}Text})", "Text"},
           {R"(\u8217?s)", "\u2019s"},
           {R"(\u8217\'92s)", "\u2019s"},
           {R"(\uc0\u233 x)", "éx"},
           {R"(\uc2\u8364 EUx)", "\u20ACx"},
           {R"(\u-3?)", "\uFFFD"},
           {R"(caf\'e9)", "café"},
           {R"(\'93quoted\'94)", "\u201Cquoted\u201D"},
           {R"(a\'zzb)", "ab"},
           {R"(a\~b a\_b \{x\} \-\:)", "a b a-b {x} "},
           {"line\nbreak\r\n\\line x\\row\\sect\\page\\tab\\cell", "linebreak\nx\n\n\n\t\t"},
           {R"(\emdash\endash\lquote\rquote\ldblquote\rdblquote\bullet)",
            "\u2014\u2013\u2018\u2019\u201C\u201D\u2022"},
           {R"(}a{\info x}b)", "ab"},
           {R"({x{\fldinst y}z {\field{\*\fldinst HYPERLINK}{\fldrslt shown}}})", "xz shown"},
           {"tail\\", "tail"},
           {R"(\Par\par99999999999999999999 x)", "\nx"},
           {R"({\uc0 \u65}B\u67 D)", "ABCD"}, // uc is not restored at the group end
       })
    EXPECT_EQ(rtf(c.source), c.text) << c.source;
}

// Counts code points rather than bytes. The checked distance throws on invalid UTF-8, so a chunk
// cut inside a character could not pass unnoticed.
std::size_t chars(const std::string& s) {
  return utf8::distance(s.begin(), s.end());
}

TEST(Chunk, WindowsAndCuts) {
  // Trimming comes before the length test: 20 characters are too few for a chunk and 21 are
  // enough.
  EXPECT_TRUE(chunk_page({std::string(20, 'x') + "  \n", {}}).empty());
  auto one = chunk_page({"\n\n\n" + std::string(21, 'x'), {}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].line, 4u);

  // Windows hold 900 characters and the next one starts 150 before the previous end, here at 750.
  auto plain = chunk_page({std::string(1000, 'a'), 3u});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].text.size(), 900u);
  EXPECT_EQ(plain[1].text.size(), 250u); // [750, 1000)
  EXPECT_EQ(plain[1].page, 3u);

  // A page that fits one window exactly gets no second chunk made only of overlap.
  EXPECT_EQ(chunk_page({std::string(900, 'a'), {}}).size(), 1u);
  EXPECT_EQ(chunk_page({std::string(901, 'a'), {}}).size(), 2u);

  std::string lines(1200, 'b');
  lines[700] = '\n';
  lines[950] = '\n';
  // The first window ends after the line feed at 700, since the one at 950 lies beyond it. The
  // next starts at 701 - 150 = 551.
  auto cut = chunk_page({lines, {}});
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(cut[0].text, lines.substr(0, 700)); // 701 characters, the line feed trimmed
  EXPECT_EQ(cut[1].text.substr(0, 10), lines.substr(551, 10));

  std::string early(1000, 'c');
  early[550] = '\n';
  early[650] = '.';
  // The cut lands after the full stop at 650 although a line feed stands at 550, and no space has
  // to follow the stop.
  auto sentence = chunk_page({early, {}});
  EXPECT_EQ(sentence[0].text, early.substr(0, 651));
}

TEST(Chunk, NormalisesSpacesAndCountsLines) {
  auto c = chunk_page({"first line here\r\nsecond\t\t line \u00A0 with  spaces", {}});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "first line here\nsecond line with spaces");

  std::string text;
  // The numbers make the lines differ, so that a chunk's first 30 characters can be searched for
  // in the page to find where it began.
  for (int i = 0; i < 100; ++i)
    text += "line number " + std::to_string(i) + " of the page\n";
  auto many = chunk_page({text, {}});
  ASSERT_GT(many.size(), 2u);
  for (const RawChunk& chunk : many) {
    auto start = text.find(chunk.text.substr(0, 30));
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(chunk.line, 1 + std::count(text.begin(), text.begin() + start, '\n'));
  }
  std::string astral;
  for (int i = 0; i < 1000; ++i)
    astral += "\U0001F600";
  // Each character takes four bytes, yet the sizes match the ASCII case, so windows are measured
  // in code points.
  auto wide = chunk_page({astral, {}});
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(chars(wide[0].text), 900u);
  EXPECT_EQ(chars(wide[1].text), 250u);
}

} // namespace
