// A static preview server on a temporary folder, over real loopback HTTP.
#include "preview/serve/server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <list>

#include <fmt/format.h>

#include "core/rt.h"
#include "preview/state.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::fetch;
using support::RawConnection;

// Builds a site folder and a second folder outside it, starts the preview server on the first and
// keeps the port and token that requests need. The folders are members with initialisers, so both
// exist before the constructor body fills them.
struct Served {
  explicit Served(bool with_index = true) {
    if (with_index) support::write_file(dir / "index.html", "<h1>hi</h1>");
    support::write_file(dir / "ten.txt", "0123456789");
    support::write_file(dir / "style.css", "a{}");
    support::write_file(dir / "sub/c.txt", "c");
    support::write_file(dir / "a/b.txt", "b");
    // The file name really consists of percent signs and letters. It is reached through
    // "/%252e%252e", which decodes once to this name; a second decoding would turn it into "..".
    support::write_file(dir / "%2e%2e", "plain");
    support::write_file(dir / ".env", "secret");
    support::write_file(dir / ".git/config", "x");
    support::write_file(outside / "secret.txt", "outside");
    // The links cover both sides of the rule: this one stays in the folder and is served, while
    // the next two lead outside and must give 404.
    fs::create_symlink(dir / "ten.txt", dir / "inner-link.txt");
    fs::create_symlink(outside / "secret.txt", dir / "outer-link.txt");
    fs::create_directory_symlink(outside.path(), dir / "outer-dir");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    auto base = state->ensure(dir.path(), std::nullopt);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // start is thrown and fails the test that way.
    if (!base) throw std::runtime_error(base.error());
    // "http://127.0.0.1:{port}/{token}/"
    port = support::url_port(*base);
    // The address ends in a 32-character token and a slash. Going back 33 characters from the end
    // lands on the token's first character.
    token = base->substr(base->size() - 33, 32);
  }
  // Puts the token in front of rest without encoding or cleaning it, so tests can send malformed
  // paths as written. With no argument the target has no trailing slash, a form of its own that
  // the tests also request.
  std::string t(std::string_view rest = "") const { return "/" + token + std::string(rest); }

  support::TempDir dir{"corvanthis-preview"};
  support::TempDir outside{"corvanthis-outside"};
  rt::Runtime runtime;
  // Declared after runtime, so it is created with a live runtime and its reference is released
  // before the runtime ends.
  std::shared_ptr<preview::State> state = preview::State::create(runtime);
  std::uint16_t port = 0;
  std::string token;
};

// The full header list is compared, so the server may not add headers of its own to those from
// base. HEAD must repeat the GET headers, with the length 11 of "<h1>hi</h1>", and send no body.
TEST(PreviewServer, ServesFilesWithTheFixedHeaders) {
  Served s;
  auto get = fetch(s.port, "GET", s.t("/index.html"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "<h1>hi</h1>");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", "11"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Accept-Ranges", "bytes"},
      {"Content-Security-Policy", "connect-src 'self'"}};
  EXPECT_EQ(get->headers, headers);
  auto head = fetch(s.port, "HEAD", s.t("/index.html"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers, headers);
  EXPECT_EQ(head->body, "");
  auto css = fetch(s.port, "GET", s.t("/style.css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css->header("Content-Security-Policy"));
}

TEST(PreviewServer, RefusesByMethodHeaderHostAndToken) {
  Served s;
  struct Case {
    // Requests are written out in full because several rows need a Host field that is wrong or
    // absent.
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", s.t("/")), 405,
       "Method Not Allowed"},
      {fmt::format("OPTIONS {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.t("/"), s.port), 405,
       "Method Not Allowed"},
      {support::request("GET", s.t("/"), s.port, "Service-Worker: script\r\n"), 403, "Forbidden"},
      {fmt::format("GET {} HTTP/1.1\r\nHost: LOCALHOST:{}\r\n\r\n", s.t("/"), s.port), 400,
       "Bad Request"},
      {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", s.t("/")), 400, "Bad Request"},
      {fmt::format("GET {} HTTP/1.1\r\nHost: [::1]:{}\r\n\r\n", s.t("/"), s.port), 400,
       "Bad Request"},
      {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.t("/"), s.port + 1), 400,
       "Bad Request"},
      {fmt::format("GET {} HTTP/1.1\r\n\r\n", s.t("/")), 400, "Bad Request"},
      {fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", s.t("/"), s.port), 200,
       "<h1>hi</h1>"},
      // Absolute-form targets: the authority stands for the Host field.
      {fmt::format("GET http://127.0.0.1:{}{} HTTP/1.1\r\nHost: other\r\n\r\n", s.port, s.t("/")),
       200, "<h1>hi</h1>"},
      {fmt::format("GET HTTP://localhost:{}{}?q=1 HTTP/1.1\r\n\r\n", s.port, s.t("/index.html")),
       200, "<h1>hi</h1>"},
      {fmt::format("GET http://other.example:{}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.port,
                   s.t("/"), s.port),
       400, "Bad Request"},
      {fmt::format("GET ftp://127.0.0.1:{}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.port,
                   s.t("/"), s.port),
       400, "Bad Request"},
      {support::request("GET", "/", s.port), 404, "Not Found"},
      {support::request("GET", "/" + std::string(32, '0') + "/index.html", s.port), 404,
       "Not Found"},
  };
  // The token must match in case too. A token without letters has no different upper-case form,
  // and the check after the loop is then skipped.
  std::string upper = s.token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : cases) {
    // Each request gets its own connection, so whatever a refusal does to the connection cannot
    // affect the next row.
    RawConnection conn(s.port);
    conn.send(c.request);
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
  }
  if (upper != s.token) {
    EXPECT_EQ(fetch(s.port, "GET", "/" + upper + "/index.html")->status, 404);
  }
}

// Climbing paths, dot names, links that lead outside, malformed percent codes, control characters,
// colons and backslashes get the same status and body as a file that does not exist. The answer
// therefore does not tell whether anything is there.
TEST(PreviewServer, EveryEscapeFormIsNotFound) {
  Served s;
  for (const char* rest : {"/../x",
                           "/%2e%2e/x",
                           "/%2E%2E/ten.txt",
                           "/.%2e/x",
                           "/%2e./x",
                           "/sub%2F..%2F..%2Fx",
                           "/.env",
                           "/.git/config",
                           "/a:b",
                           "/a%3Ab",
                           "/a%00",
                           "/a%5Cb",
                           "/a\\b",
                           "/a%",
                           "/a%4",
                           "/a%zz",
                           "/%ff",
                           "/outer-link.txt",
                           "/outer-dir/secret.txt",
                           "/fifo",
                           "/missing",
                           "/sub/"}) {
    // The fifo row also guards against a hang: opening a FIFO for reading normally blocks until a
    // writer appears, and none ever does here.
    auto r = fetch(s.port, "GET", s.t(rest));
    ASSERT_TRUE(r) << rest;
    EXPECT_EQ(r->status, 404) << rest;
    EXPECT_EQ(r->body, "Not Found") << rest;
  }
  // These unusual spellings are still served. The path is decoded once, so "%2F" acts as a
  // separator, and "." and empty segments drop out: "//a//b.txt" becomes "a/b.txt". The query is
  // not part of the file name.
  struct Served200 {
    const char* rest;
    const char* body;
  } served[] = {{"/sub%2Fc.txt", "c"}, {"/a/./b.txt", "b"},      {"//a//b.txt", "b"},
                {"/a%2Fb.txt", "b"},   {"/%252e%252e", "plain"}, {"/inner-link.txt", "0123456789"},
                {"", "<h1>hi</h1>"},   {"/", "<h1>hi</h1>"},     {"/ten.txt?x=1", "0123456789"}};
  for (const auto& c : served) {
    auto r = fetch(s.port, "GET", s.t(c.rest));
    ASSERT_TRUE(r) << c.rest;
    EXPECT_EQ(r->status, 200) << c.rest;
    EXPECT_EQ(r->body, c.body) << c.rest;
  }
  EXPECT_EQ(fetch(s.port, "GET", s.t("/inner-link.txt"))->header("Content-Type"),
            "text/plain; charset=utf-8");
}

// The list stands in for a missing index page at the root, with or without the trailing slash. A
// subfolder without an index page gives 404 instead of a list of its own.
TEST(PreviewServer, FolderWithoutIndexServesTheFileListAtItsRootOnly) {
  Served s(/*with_index=*/false);
  for (const char* rest : {"", "/"}) {
    auto r = fetch(s.port, "GET", s.t(rest));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(
        r->body.starts_with("<!doctype html><meta charset=utf-8><title>Project files</title>"));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
  }
  EXPECT_EQ(fetch(s.port, "GET", s.t("/sub/"))->status, 404);
}

// "bytes=3-" on ten bytes means bytes 3 to 9, which is 9 - 3 + 1 = 7 bytes. HEAD reports the
// length of the range, not that of the file.
TEST(PreviewServer, OneByteRange) {
  Served s;
  auto from3 = fetch(s.port, "GET", s.t("/ten.txt"), "Range: bytes=3-\r\n");
  ASSERT_TRUE(from3);
  EXPECT_EQ(from3->status, 206);
  EXPECT_EQ(from3->header("Content-Range"), "bytes 3-9/10");
  EXPECT_EQ(from3->header("Content-Length"), "7");
  EXPECT_EQ(from3->body, "3456789");
  auto head = fetch(s.port, "HEAD", s.t("/ten.txt"), "Range: bytes=3-\r\n");
  EXPECT_EQ(head->header("Content-Length"), "7");
  EXPECT_EQ(head->body, "");
  auto past = fetch(s.port, "GET", s.t("/ten.txt"), "Range: bytes=10-\r\n");
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->header("Content-Range"), "bytes */10");
  EXPECT_EQ(past->body, "Range Not Satisfiable");
  // A request for several spans is answered with the whole file and status 200, not with the first
  // span.
  auto several = fetch(s.port, "GET", s.t("/ten.txt"), "Range: bytes=0-1,3-4\r\n");
  EXPECT_EQ(several->status, 200);
  EXPECT_EQ(several->body, "0123456789");
  EXPECT_EQ(fetch(s.port, "HEAD", s.t("/missing"))->header("Content-Length"), "9");
}

// Two limits are tested in turn. With kRequests answers in progress, one more request gets a 503
// on a connection that stays open. With kConnections connections open, one more is closed without
// an answer.
TEST(PreviewServer, RequestAndConnectionLimits) {
  Served s;
  // Sparse: large, but nothing on disk.
  support::write_file(s.dir / "big.bin", "");
  // At 256 MiB the body is far larger than the socket buffers, so an answer that nobody reads
  // cannot finish and keeps its place among the running requests.
  fs::resize_file(s.dir / "big.bin", 256 << 20);
  // A list keeps its elements where they are when others are added or removed. The reference
  // refused is used after more connections are added and the first is popped, which a vector would
  // not allow.
  std::list<RawConnection> open;
  for (std::size_t i = 0; i < preview::serve::kRequests; ++i) {
    auto& c = open.emplace_back(s.port);
    c.send(support::request("GET", s.t("/big.bin"), s.port));
    // Only the head is read. It shows that the request has been taken on, so the count of running
    // answers is exact before the next one starts.
    ASSERT_TRUE(c.read_response(/*head_request=*/true)) << i; // streaming, never read
  }
  auto& refused = open.emplace_back(s.port);
  refused.send(support::request("GET", s.t("/ten.txt"), s.port));
  auto r = refused.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable");
  while (open.size() < preview::serve::kConnections)
    open.emplace_back(s.port);
  // Every earlier connection was accepted first; this one is over the cap.
  RawConnection over(s.port);
  over.send(support::request("GET", s.t("/ten.txt"), s.port));
  // The connection over the limit closes with no bytes at all, not even a 503.
  EXPECT_EQ(over.read_until_close(), "");
  // Ending a download frees its permit.
  open.pop_front();
  bool served = false;
  // The server notices the closed download a little later, so the request is repeated up to 100
  // times. All tries use the same connection, which shows that a 503 leaves it usable.
  for (int i = 0; i < 100 && !served; ++i) {
    refused.send(support::request("GET", s.t("/ten.txt"), s.port));
    auto again = refused.read_response();
    ASSERT_TRUE(again);
    served = again->status == 200;
  }
  EXPECT_TRUE(served);
}

// Stopping takes effect at once for new connections, but an answer already being sent runs to its
// end.
TEST(PreviewServer, AStopRefusesNewConnectionsWhileADownloadCompletes) {
  Served s;
  const std::size_t size = 32 << 20;
  support::write_file(s.dir / "big.bin", "");
  // At 32 MiB the body does not fit into the socket buffers, so the download is still under way
  // when stop is called.
  fs::resize_file(s.dir / "big.bin", size);
  RawConnection download(s.port);
  download.send(support::request("GET", s.t("/big.bin"), s.port));
  // Reads just the head, so the stop falls after the answer has begun and before its body has been
  // taken.
  auto head = download.read_response(true);
  ASSERT_TRUE(head);
  s.state->stop(s.dir.path());
  EXPECT_TRUE(support::refuses(s.port));
  // The count covers the body alone and must equal the file size, so a download cut short by the
  // stop would fail here. Reading until close also needs the server to end the connection
  // afterwards.
  EXPECT_EQ(download.read_until_close(std::chrono::seconds(30)).size(), size);
}

} // namespace
