// Preview responses: the fixed head, error answers, media types, byte
// ranges and the file list.
#include "preview/serve/response.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using preview::serve::ByteRange;
using preview::serve::RangeResult;
using preview::serve::Unsatisfiable;

// The headers are compared as an ordered list, so a header that is added, dropped or moved fails
// the test. The content policy goes with HTML and is absent from the stylesheet.
TEST(PreviewResponse, HeadCarriesTheFixedHeadersInOrder) {
  const auto html = preview::serve::base(200, "text/html; charset=utf-8", 12);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", "12"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Accept-Ranges", "bytes"},
      {"Content-Security-Policy", "connect-src 'self'"}};
  EXPECT_EQ(html.headers, expected);
  EXPECT_FALSE(
      preview::serve::base(200, "text/css; charset=utf-8", 1).header("Content-Security-Policy"));
  // A line feed would end the header line early, so such a type is replaced as a whole. A tab is
  // allowed inside a header value and stays.
  EXPECT_EQ(preview::serve::base(200, "text/plain\n", 1).header("Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(preview::serve::base(200, "a\tb", 1).header("Content-Type"), "a\tb");
}

// The body is the reason phrase of the status. 299 has none, so it shows the fallback text
// "error".
TEST(PreviewResponse, FailAnswersTheReasonPhrase) {
  struct Case {
    unsigned status;
    std::string body;
  } cases[] = {{400, "Bad Request"},
               {403, "Forbidden"},
               {404, "Not Found"},
               {405, "Method Not Allowed"},
               {416, "Range Not Satisfiable"},
               {500, "Internal Server Error"},
               {503, "Service Unavailable"},
               {299, "error"}};
  for (const auto& c : cases) {
    const auto get = preview::serve::fail(c.status, false);
    EXPECT_EQ(std::get<std::string>(get.body), c.body);
    EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get.header("Content-Length"), std::to_string(c.body.size()));
    // An answer to HEAD has the same headers as the one to GET, including the length of the body
    // that GET would send, but carries no body. For 404 that length is 9, the size of "Not Found".
    const auto head = preview::serve::fail(c.status, true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(head.body));
    EXPECT_EQ(head.headers, get.headers);
  }
  EXPECT_EQ(preview::serve::fail(404, true).header("Content-Length"), "9");
}

// The type follows the text after the last dot, whatever its case. A leading dot alone does not
// start an extension, so ".bashrc" gets the default while ".config.json" counts as JSON. An empty
// extension, as in "name.", and one that is not valid UTF-8 also get the default.
TEST(PreviewResponse, MediaTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a/index.HTML", "text/html; charset=utf-8"},
      {"SCRIPT.JS", "text/javascript; charset=utf-8"},
      {".config.json", "application/json; charset=utf-8"},
      {"x.webmanifest", "application/json; charset=utf-8"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"p.svg", "image/svg+xml"},
      {"m.glb", "model/gltf-binary"},
      {"f.woff2", "font/woff2"},
      {"report.docx", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"x.\xff", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview::serve::mime(c.path), c.type) << c.path;
}

// With a size of 10, "bytes=-3" asks for the last three bytes: 10 - 3 = 7, so 7 to 9. Ends past
// the file are cut back to 9, and a suffix longer than the file gives all of it. An empty file has
// no byte to give, so its ranges fail, as does a number too large for 64 bits. Another unit, or
// more than one span, counts as no range at all.
TEST(PreviewResponse, RangesOfOneSpanOnly) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    // The result has three forms. monostate means the header is left out of account and the whole
    // file is sent, ByteRange holds the first and last byte, both included, and Unsatisfiable
    // leads to status 416.
    RangeResult expected;
  } cases[] = {
      {std::nullopt, 10, std::monostate{}},
      {"bytes=5-", 10, ByteRange{5, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"bytes=2-100", 10, ByteRange{2, 9}},
      {"bytes= 2 - 4", 10, ByteRange{2, 4}},
      {"  bytes=0002-0004 ", 10, ByteRange{2, 4}},
      {"bytes=0-0", 1, ByteRange{0, 0}},
      {"bytes=3-", 10, ByteRange{3, 9}},
      {"bytes=10-", 10, Unsatisfiable{}},
      {"bytes=5-3", 10, Unsatisfiable{}},
      {"bytes=-0", 10, Unsatisfiable{}},
      {"bytes=-", 10, Unsatisfiable{}},
      {"bytes=x-3", 10, Unsatisfiable{}},
      {"bytes=+3-4", 10, Unsatisfiable{}},
      {"bytes=5", 10, Unsatisfiable{}},
      {"bytes=99999999999999999999-", 10, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=-5", 0, Unsatisfiable{}},
      {"bytes=0-1,3-4", 10, std::monostate{}},
      {"items=0-5", 10, std::monostate{}},
      {"Bytes=0-5", 10, std::monostate{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview::serve::parse_range(c.header, c.size), c.expected)
        << c.header.value_or("(none)") << " of " << c.size;
}

// Entries come in byte order, so "B.txt" stands before "a.txt", and "a b#c?.txt" before both
// "a.txt" and "docs/" because a space sorts before a dot. Names with a leading dot are left out. A
// folder gets a trailing slash, but a link to a folder does not.
TEST(PreviewResponse, FileListPage) {
  support::TempDir dir;
  for (const char* name : {"a.txt", "B.txt", "a b#c?.txt", "100%.txt", "<x\">.txt", ".env"})
    support::write_file(dir / name, "x");
  fs::create_directory(dir / "docs");
  fs::create_directory_symlink(dir / "docs", dir / "link");
  const std::string page = preview::serve::auto_index(dir.path());
  const std::string prefix = "<!doctype html><meta charset=utf-8><title>Project files</title><body "
                             "style=\"font:14px monospace;padding:16px\"><h3>No index.html "
                             "yet</h3><ul>";
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  // Each name is written twice under different rules. In the href "%", "#", "?" and the space are
  // percent-encoded, because they would change the meaning of the address, and the rest is escaped
  // for HTML. The visible text is only escaped for HTML.
  EXPECT_EQ(page.substr(prefix.size()),
            "<li><a href=\"100%25.txt\">100%.txt</a></li>"
            "<li><a href=\"&lt;x&quot;&gt;.txt\">&lt;x&quot;&gt;.txt</a></li>"
            "<li><a href=\"B.txt\">B.txt</a></li>"
            "<li><a href=\"a%20b%23c%3F.txt\">a b#c?.txt</a></li>"
            "<li><a href=\"a.txt\">a.txt</a></li>"
            "<li><a href=\"docs/\">docs/</a></li>"
            "<li><a href=\"link\">link</a></li></ul>");
  EXPECT_TRUE(preview::serve::auto_index(dir / "missing").ends_with("<ul></ul>"));
}

// Text that is already escaped is escaped again, so callers must do it exactly once. Single quotes
// are left alone, which means that attribute values built with esc need double quotes.
TEST(PreviewResponse, EscapingIsNotIdempotent) {
  EXPECT_EQ(preview::serve::esc("a&amp;<b> \"c\" 'd'"), "a&amp;amp;&lt;b&gt; &quot;c&quot; 'd'");
}

} // namespace
