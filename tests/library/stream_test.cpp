/*
 * Feeds HTML and RTF to a Stripper in pieces and demands the text that the functions taking the
 * whole source give. The whole-source functions act as the reference, so most checks here prove
 * agreement between two paths and a few pin literal text. The streaming path takes any number of
 * feed calls and then one finish, which returns the text. The last test goes through extract
 * instead, with real files in a temporary directory.
 */
#include "library/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "library/extract.h"
#include "library/rtf.h"
#include "support/temp_dir.h"

namespace {

namespace ex = library::extract;

// The piece size must be above zero or the loop never advances. The last substr is clamped to what
// remains, and an empty source goes straight to finish without a feed.
std::string streamed(ex::Stripper::Kind kind, std::string_view source, std::size_t piece) {
  ex::Stripper stripper(kind, ex::kCharBudget);
  for (std::size_t at = 0; at < source.size(); at += piece)
    stripper.feed(source.substr(at, piece));
  return stripper.finish();
}

// Every cut of the source, at every piece size, gives what the whole does.
void expect_same(ex::Stripper::Kind kind, const std::vector<std::string>& sources,
                 std::vector<std::size_t> pieces = {1, 2, 3, 5, 8, 13, 64}) {
  for (const auto& source : sources) {
    // The rtf function returns untidied text, so tidy is applied to it before the comparison,
    // while html_text is compared as it comes.
    const std::string whole =
        kind == ex::Stripper::Kind::Html ? ex::html_text(source) : ex::tidy(ex::rtf(source));
    for (std::size_t piece : pieces)
      EXPECT_EQ(streamed(kind, source, piece), whole) << source << " in pieces of " << piece;
  }
}

TEST(StreamedText, HtmlInPiecesReadsAsTheWhole) {
  // With pieces of one byte, tags, entities, comment ends, CR LF pairs and multi-byte characters
  // are all split, so state has to survive from one feed to the next.
  expect_same(ex::Stripper::Kind::Html,
              {
                  "a<br>b",
                  "<script>x < y </b> </script >y<p>z",
                  "<STYLE type=x>p{}</style >kept<!-- gone <p> -->after",
                  "<head><title>t</title></head><p>one</p><p>two</p>",
                  "<scripts>shown</scripts><svgx>also</svgx><noscript>no</noscript>",
                  "<\xC5\xBF"
                  "cript>folded</script>out", // U+017F folds to "s"
                  "<!-->still a comment -->x<!--- y --->z",
                  "<script>never closed <p>body",
                  "&am<b>p;lt; &#x4A;&#74;&AMP;&hellip;&nbsp;&#0000065;&foo",
                  "<<p>>a<a href='x>y'>link</a> 3 < 4 > 2",
                  "  \n\n\n  <div>a</div>\n\n\n\n<div>b</div>  \t\n\n x\r\n y  ",
                  "é—日本語<p>\xF0\x9F\x98\x80 & \xE2\x80\xA8 tail\xC2\xA0",
                  "",
              });
  // Lines longer than the tidy step holds, in pieces as the reader gives them.
  expect_same(ex::Stripper::Kind::Html,
              {"<p>" + std::string(70'000, 'w') + " " + std::string(70'000, ' ') + "end",
               "  " + std::string(140'000, ' ') + "\n\n\n<b>x</b>" + std::string(70'000, '\t')},
              {4096, 65536});
}

// A comment or hidden element too long to hold is passed over as it comes
// and dropped once it ends, as the whole source drops it.
TEST(StreamedText, AHiddenPartLongerThanItsHoldIsDroppedAsItStreams) {
  // The body is 9,437,184 bytes, which is 144 pieces of 65,536. In the second source the dashes
  // followed by a space do not end the comment; the later run of three dashes does.
  const std::string body(9 << 20, 'b');
  expect_same(ex::Stripper::Kind::Html,
              {"a<svg><image href='data:" + body + "'/></svg >b<p>c",
               "a<!--" + body + "-- --->b<script>x</script>c",
               "a<!--" + body + "-->b<noscript>" + body + "</noscript\n>c"},
              {65536});
}

TEST(StreamedText, RtfInPiecesReadsAsTheWhole) {
  expect_same(ex::Stripper::Kind::Rtf,
              {
                  R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0 Hello\par World\'e9\u8212?x})",
                  R"({\rtf1{\*\generator w;}\uc2\u20320??\u22909 ab\tab c\cell\row})",
                  R"({\rtf1 \b bold\b0  \ldblquote q\rdblquote \emdash \-100 x\\y\{z\}})",
                  R"({\rtf1{\info{\title t}}{\pict 0a0b}kept\par\par\par\par end)",
                  R"({\rtf1 trailing\)",
                  "{\\rtf1 \\par\n\\par  lines \r\n}",
              });
}

TEST(StreamedText, StopsOnceTheBudgetIsSpentWithTheSameStart) {
  std::string html = "<p>";
  for (int i = 0; i < 400'000; ++i)
    html += "word <b>w</b>\n";
  // The reference comes from the unbounded call on all 5,600,003 bytes, so the budgeted text can
  // be checked as a prefix of it.
  const std::string whole = ex::html_text(html);
  ex::Stripper stripper(ex::Stripper::Kind::Html, 1000);
  std::size_t fed = 0;
  for (; fed < html.size() && !stripper.full(); fed += 4096)
    stripper.feed(std::string_view(html).substr(fed, 4096));
  // The limit works out at 56,000 bytes, so full must turn true within 13 blocks of 4096.
  EXPECT_LT(fed, html.size() / 100);
  const std::string start = stripper.finish();
  // The budget is a point to stop at, not an exact cut, so the text runs past 1000. This also
  // keeps the prefix check below from passing on an empty string.
  ASSERT_GT(start.size(), 1000u);
  EXPECT_EQ(start, whole.substr(0, start.size()));
}

TEST(StreamedText, ExtractReadsLargeSourcesAndRefusesAFifo) {
  support::TempDir dir{"corvanthis-stream"};
  // A hidden element and a tag across the reader's 64 KiB blocks.
  std::string html = "<html><body>" + std::string(65'530, ' ') + "<script>" +
                     std::string(70'000, 'x') + "</script><p>after</p><a\nhref=x" +
                     std::string(65'536, ' ') + ">link</a>";
  // The script body starts at byte 65,550 and crosses the boundary at 131,072. The spaces inside
  // the link tag cover the one at 196,608.
  support::write_file(dir / "page.html", html);
  auto pages = ex::extract(dir / "page.html");
  ASSERT_TRUE(pages.has_value()) << pages.error();
  EXPECT_EQ(pages->at(0).text, ex::html_text(html));
  EXPECT_EQ(pages->at(0).text, "after\nlink");

  std::string rtf = "{\\rtf1{\\fonttbl" + std::string(100'000, 'f') + "}shown\\par";
  for (int i = 0; i < 20'000; ++i)
    rtf += "{\\b x}\\u233?";
  rtf += "}";
  support::write_file(dir / "doc.rtf", rtf);
  pages = ex::extract(dir / "doc.rtf");
  ASSERT_TRUE(pages.has_value()) << pages.error();
  EXPECT_EQ(pages->at(0).text, ex::tidy(ex::rtf(rtf)));

  // The explicit length of 14 keeps the embedded zero bytes. After the byte order mark come a p
  // tag, the surrogate pair D83D DE00, which is U+1F600, and a z.
  support::write_file(dir / "utf16.htm", std::string("\xFF\xFE<\0p\0>\0\x3D\xD8\x00\xDEz\0", 14));
  pages = ex::extract(dir / "utf16.htm");
  ASSERT_TRUE(pages.has_value()) << pages.error();
  EXPECT_EQ(pages->at(0).text, "\xF0\x9F\x98\x80z");

  // A blocking open for reading waits on a FIFO until a writer appears, and none does here, so
  // extract has to refuse it by file type instead of waiting.
  ASSERT_EQ(::mkfifo((dir / "pipe.html").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  pages = ex::extract(dir / "pipe.html");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(pages.has_value());
  EXPECT_EQ(pages.error(), "Cannot read file: it is not a regular file.");
}

} // namespace
