/*
 * Checks tables of front-end files that are found by request path, read back byte for byte and
 * matched against their script digests. The first three tests use a small fixture table, whose
 * files also lie in the fixtures folder for comparison. The last two use the program's own table
 * and look for marks of its built pages. Throughout, lookup may fall back to the index page, while
 * get wants an exact key.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "config/assets.h"
#include "platform/updater.h"
#include "support/temp_dir.h"

const config::AssetTable& test_fixture_assets();

namespace {

const std::filesystem::path fixtures =
    std::filesystem::path(CORVANTHIS_SOURCE_DIR) / "tests/platform/fixtures/assets";

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(EmbeddedAssets, LookupTriesTheFourCandidatesWithIndexLast) {
  const auto& table = test_fixture_assets();
  // "/about" is found by adding ".html" and "/docs" by adding "/index.html". Matching is
  // case-sensitive, so "/ABOUT.html" falls through to the index, as does a missing script.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/agents", "/index.html"},
      {"/agents/", "/index.html"},
      {"/remote", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/a b.css", "/a b.css"},
      {"/ABOUT.html", "/index.html"},
      {"/_app/immutable/entry/missing.js", "/index.html"},
      {"/_app/immutable/entry/start.js", "/_app/immutable/entry/start.js"},
  };
  for (auto [path, key] : cases) {
    auto found = table.lookup(path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->key, key) << path;
  }
}

TEST(EmbeddedAssets, FilesDecompressToTheirExactBytes) {
  const auto& table = test_fixture_assets();
  // The loop sees just what the table holds, so a file left out of it would show only in this
  // count.
  EXPECT_EQ(table.entries().size(), 7u);
  for (const auto& entry : table.entries()) {
    auto bytes = table.get(entry.key);
    ASSERT_TRUE(bytes) << entry.key;
    // The slash must go: joining a path that starts with one would replace the fixtures folder
    // instead of extending it.
    EXPECT_EQ(text(*bytes), support::read_file(fixtures / entry.key.substr(1))) << entry.key;
  }
  EXPECT_FALSE(table.get("/nothing"));
  EXPECT_FALSE(table.get("index.html")); // keys carry the leading slash
}

TEST(EmbeddedAssets, EveryScriptHasItsDigest) {
  const auto& table = test_fixture_assets();
  auto digests = table.script_digests("/index.html");
  std::size_t scripts = 0;
  for (const auto& entry : table.entries()) {
    if (!entry.key.ends_with(".js")) continue;
    ++scripts;
    auto bytes = *table.get(entry.key);
    unsigned char sha[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), sha);
    // Base64 turns the 32 digest bytes into 44 characters; the 8 of 'sha256- with its opening
    // quote and the closing quote make 53.
    std::string digest = "'sha256-" + platform::updater::base64_encode(sha) + "'";
    EXPECT_EQ(digest.size(), 53u);
    EXPECT_NE(std::find(digests.begin(), digests.end(), digest), digests.end()) << entry.key;
  }
  // Each script was found above; equal counts rule out extra digests.
  EXPECT_EQ(digests.size(), scripts);
}

TEST(EmbeddedAssets, TheProgramsFrontEndServesEveryRouteFromItsPage) {
  const auto& table = config::embedded_assets();
  auto page = table.lookup("/quick");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(text(page->bytes).find("#120b08"), std::string::npos);
  EXPECT_EQ(config::mime_type("/index.html"), "text/html");
  EXPECT_EQ(config::mime_type("/x/app.js"), "text/javascript");
  // The three escaped bytes of the euro sign decode together, the malformed %zz stays as written,
  // and %ff, no valid UTF-8, becomes the replacement character.
  EXPECT_EQ(config::decode_path("/%E2%82%AC%zz%ff"), "/\u20ac%zz\ufffd");
}

TEST(EmbeddedAssets, OnlyTheDesktopPageCarriesItsDrawnFirstPage) {
  const auto& table = config::embedded_assets();
  auto page = table.lookup("/index.html");
  ASSERT_TRUE(page);
  const std::string index = text(page->bytes);
  EXPECT_NE(index.find(R"(<div id="root"><div inert="" aria-hidden="true"><div class="frame">)"),
            std::string::npos);
  const auto root = index.find(R"(<div id="root">)");
  const auto script = index.find("</div><script>(function(){");
  ASSERT_NE(script, std::string::npos);
  // A root that was not found is npos, the largest value, so this fails too and the substring
  // below has a true length.
  ASSERT_LT(root, script);
  EXPECT_EQ(index.substr(root, script - root).find("data-testid"), std::string::npos);
  // Its stylesheet comes inline, so that the copy waits for no fetch.
  EXPECT_NE(index.find("<style>"), std::string::npos);
  EXPECT_EQ(index.find("rel=\"stylesheet\""), std::string::npos);
  for (const char* phone : {"/remote", "/pair"}) {
    auto found = table.lookup(phone);
    ASSERT_TRUE(found) << phone;
    // An unknown path also gets the index page, so a found entry alone would not show that the
    // phone has its own.
    EXPECT_NE(found->key, "/index.html");
    const std::string html = text(found->bytes);
    EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos) << phone;
    EXPECT_EQ(html.find("inert"), std::string::npos) << phone;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << phone;
    EXPECT_NE(html.find("rel=\"stylesheet\""), std::string::npos) << phone;
  }
}
