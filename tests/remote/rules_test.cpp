// The phone server's small rules, as tables: path redaction, peer addresses,
// device names and records, the Agent defaults, page hashes, and the
// throttled device-list write.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "remote/auth/auth.h"
#include "remote/server/context.h"
#include "remote/server/error.h"
#include "remote/server/web.h"
#include "support/test_app.h"

namespace {

using remote::server::redact_paths;
namespace auth = remote::auth;

TEST(RedactPaths, CutsAbsolutePathsToTheirLastComponent) {
  struct Case {
    std::string in, out;
  };
  // A path is cut when it has at least two components and does not start right after a letter, a
  // digit or another part of a link. So /tmp and /tmp/ stay, and so does x/a/b. A line number such
  // as ":42" remains with the file name.
  const Case cases[] = {
      {"failed at /Users/ann/src/app/main.rs", "failed at …/main.rs"},
      {"(/a/b/c) x=/d/e", "(…/c) x=…/e"},
      {"/home/ann/file.txt is gone", "…/file.txt is gone"},
      {"see /tmp and /tmp/", "see /tmp and /tmp/"},
      {"https://host/a/b/c and x/a/b and 1/a/b", "https://host/a/b/c and x/a/b and 1/a/b"},
      {"at /src/lib/main.rs:42", "at …/main.rs:42"},
      {"'/a/b' and \"/c/d/e\"", "'…/b' and \"…/e\""},
      {"dir /данные/файл.txt", "dir …/файл.txt"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_paths(c.in), c.out) << c.in;
  // A path with a space: only the part before the space is a path.
  EXPECT_EQ(redact_paths("in /Users/ann/My Files/a.txt"), "in …/My Files/a.txt");
}

TEST(ApiError, MasksBearerTokensAndPaths) {
  // Masking happens while the error is made, so the stored message is already the masked one and
  // whoever sends it need not do it again.
  auto error = remote::server::ApiError::make(400, "Authorization: Bearer sk-123 at /a/b/c.txt");
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.message.find("sk-123"), std::string::npos);
  EXPECT_NE(error.message.find("Bearer [redacted]"), std::string::npos);
  EXPECT_TRUE(error.message.ends_with("…/c.txt")) << error.message;
}

TEST(PeerOk, AdmitsTailscaleRangesOnly) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"100.64.0.1", true},        {"100.127.255.254", true},   {"100.64.0.0", true},
      {"100.128.0.1", false},      {"100.63.255.255", false},   {"127.0.0.1", false},
      {"192.168.1.10", false},     {"fd7a:115c:a1e0::1", true}, {"fd7a:115c:a1e1::1", false},
      {"::ffff:100.64.0.1", true}, {"::ffff:127.0.0.1", false}, {"::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::server::peer_ok(boost::asio::ip::make_address(c.address)), c.ok) << c.address;
  // Loopback has a check of its own, since peer_ok refuses it. The mapped form must count as
  // loopback too.
  EXPECT_TRUE(remote::server::loopback_peer(boost::asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(remote::server::loopback_peer(boost::asio::ip::make_address("100.64.0.1")));
}

TEST(CleanName, DropsControlsTrimsAndCuts) {
  struct Case {
    std::string in, out;
  };
  // Control characters are removed and not turned into spaces, so "My\nPhone" becomes "MyPhone". A
  // name with nothing left becomes "Phone".
  const Case cases[] = {
      {"", "Phone"},
      {"   ", "Phone"},
      {"Pix\u0007el\t", "Pixel"},
      {"My\nPhone", "MyPhone"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"  Ånna’s 📱  ", "Ånna’s 📱"},
      {"a\u0085b\u007f", "ab"},
      {std::string(39, 'x') + "  y", std::string(39, 'x') + " "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::clean_name(c.in), c.out) << c.in;
}

TEST(SameSecret, ComparesLengthAndBytes) {
  EXPECT_TRUE(auth::same_secret("abc", "abc"));
  EXPECT_TRUE(auth::same_secret("", ""));
  EXPECT_FALSE(auth::same_secret("abc", "abd"));
  EXPECT_FALSE(auth::same_secret("abc", "ab"));
  // The explicit length keeps the zero byte in the view, so three bytes are compared with two and
  // the zero does not end the text early.
  EXPECT_FALSE(auth::same_secret(std::string_view("ab\0", 3), "ab"));
}

// The argument counts bytes, and a byte takes two digits: 8 gives 16 characters.
TEST(RandomHex, GivesLowerCaseDigits) {
  for (std::size_t n : {8u, 32u, 300u}) {
    auto text = auth::random_hex(n);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 2 * n);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(*auth::random_hex(32), *auth::random_hex(32));
}

TEST(StoredDevices, ReadsObjectsOrArraysAndRefusesTheListOnAnyBadEntry) {
  const types::Json good = {{"id", "0123456789abcdef"},
                            {"name", "Pixel"},
                            {"paired_at", "t1"},
                            {"last_seen", "t2"},
                            {"extra", 1}};
  struct Case {
    std::optional<types::Json> value;
    std::size_t devices;
  };
  // An entry may be an object with the four named fields or an array of exactly four texts in the
  // order id, name, paired_at, last_seen. One bad entry empties the result, even when a good one
  // stands before it.
  const Case cases[] = {
      {std::nullopt, 0},
      {types::Json::array(), 0},
      {types::Json::array({good}), 1},
      {types::Json::array({good, types::Json::array({"id2", "n", "a", "b"})}), 2},
      {types::Json::array({good, {{"id", "x"}, {"name", "n"}, {"paired_at", "a"}}}), 0},
      {types::Json::array(
           {good, {{"id", "x"}, {"name", nullptr}, {"paired_at", "a"}, {"last_seen", "b"}}}),
       0},
      {types::Json::array({types::Json::array({"id2", "n", "a"})}), 0},
      {types::Json::object(), 0},
      {types::Json("[]"), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::server::read_devices(c.value).size(), c.devices)
        << (c.value ? types::dump(*c.value) : "absent");
  // The unknown field "extra" is accepted on reading but is gone when the device is written out
  // again.
  auto device = remote::server::read_devices(types::Json::array({good}));
  EXPECT_EQ(types::dump(auth::to_json(device.at(0))),
            R"({"id":"0123456789abcdef","name":"Pixel","paired_at":"t1","last_seen":"t2"})");
}

TEST(SavedAgentDefaults, ReadsAccessAndClampsSteps) {
  support::TestApp t;
  struct Case {
    std::optional<types::Json> value;
    types::Access access;
    std::uint32_t steps;
  };
  // Whole numbers are held within 1 to 500, while a fraction type such as 40.0 or a negative
  // number falls back to 25. This differs from presets, where -3 becomes 1. A bad access word does
  // not spoil the steps beside it.
  const Case cases[] = {
      {std::nullopt, types::Access::Ask, 25},
      {types::Json{{"access", "auto"}, {"max_steps", 0}}, types::Access::Auto, 1},
      {types::Json{{"max_steps", 9999}}, types::Access::Ask, 500},
      {types::Json{{"max_steps", 40.0}}, types::Access::Ask, 25},
      {types::Json{{"max_steps", -3}}, types::Access::Ask, 25},
      {types::Json{{"access", "AUTO"}, {"max_steps", 7}}, types::Access::Ask, 7},
      {types::Json{{"access", "read_only"}}, types::Access::ReadOnly, 25},
      {types::Json("auto"), types::Access::Ask, 25},
  };
  for (const auto& c : cases) {
    // Nothing removes the setting between cases, so the absent case has to come first; the later
    // ones overwrite each other.
    if (c.value) t.set("agent_defaults", *c.value);
    const auto [access, steps] = remote::server::saved_agent_defaults(t.app);
    EXPECT_EQ(access, c.access) << (c.value ? types::dump(*c.value) : "absent");
    EXPECT_EQ(steps, c.steps) << (c.value ? types::dump(*c.value) : "absent");
  }
}

// Computes the expected value directly with OpenSSL, independent of the code under test. The
// quotes are part of how a policy writes a hash.
std::string hash_of(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 32 digest bytes encode to 44 characters and a closing zero, which fit in 64. That zero is
  // what ends the string built below.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(CspHashes, HashesInlineBodiesOnly) {
  // The page mixes a script with src, which gets no hash, an inline one, a tag that merely begins
  // with "script", and an empty script without src, which is hashed as empty text.
  const std::string page = "<script src=\"/a.js\"></script><script>let a=1;</script>"
                           "<scripts>x</scripts><script type=\"m\"></script>"
                           "<style> b{} </style><p style=\"color:red\">";
  auto scripts = remote::server::csp_hashes(page, "script");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], hash_of("let a=1;"));
  EXPECT_EQ(scripts[1], hash_of(""));
  auto styles = remote::server::csp_hashes(page, "style");
  ASSERT_EQ(styles.size(), 1u);
  // The spaces inside the style count, because a browser hashes the body exactly as it stands in
  // the page.
  EXPECT_EQ(styles[0], hash_of(" b{} "));
  const auto policy = remote::server::content_security_policy(page);
  // The style attribute is hashed apart from the style block and goes to style-src-attr, where
  // 'unsafe-hashes' is needed for a hash to apply to an attribute.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' " + scripts[0] + " " +
                                 scripts[1] + "; style-src 'self' " + styles[0] +
                                 "; style-src-attr 'unsafe-hashes' " + hash_of("color:red") + " "))
      << policy;
  EXPECT_TRUE(policy.ends_with("frame-ancestors 'none'; base-uri 'none'"));
  // A page without inline code leaves the hash lists empty, so just the space before each
  // semicolon remains.
  EXPECT_NE(
      remote::server::content_security_policy("<p>").find("script-src 'self' ; style-src 'self' ;"),
      std::string::npos);
}

TEST(Persist, WritesAtMostEvery30SecondsUnlessForced) {
  support::TestApp t;
  auto now = std::chrono::steady_clock::now();
  auto vault = std::make_shared<auth::MemoryVault>();
  ASSERT_TRUE(vault->save("0123456789abcdef", std::string(64, 'a')));
  // The clock is a lambda over `now`, so the test moves time by changing that variable and never
  // sleeps.
  auth::Auth a(vault, {{"0123456789abcdef", "Pixel", "t0", "t0"}}, [&] { return now; });
  // The device list holds no tokens. They come from the vault by device id, and authenticate could
  // not recognise the device before this.
  a.merge_tokens(vault->load(a.device_ids()));
  using remote::server::Force;
  // Reads the setting again on each call, so it shows what was stored and not what Auth holds in
  // memory.
  auto stored_seen = [&] { return (*t.get("remote_devices"))[0]["last_seen"].get<std::string>(); };

  ASSERT_TRUE(a.authenticate(std::string(64, 'a')));
  remote::server::persist(a, t.app, Force::No); // 0 s after creation: not yet
  EXPECT_FALSE(t.get("remote_devices"));
  // Exactly 30 seconds is enough: the limit is the first moment at which a write is allowed.
  now += std::chrono::seconds(30);
  remote::server::persist(a, t.app, Force::No);
  const auto first = stored_seen();
  EXPECT_NE(first, "t0");
  // This change is made at 30 s, skipped at 59 s and written at 60 s. A skipped write must
  // therefore leave the change pending for a later call.
  ASSERT_TRUE(a.authenticate(std::string(64, 'a')));
  now += std::chrono::seconds(29);
  remote::server::persist(a, t.app, Force::No);
  EXPECT_EQ(stored_seen(), first) << "within 30 s of the last write";
  now += std::chrono::seconds(1);
  remote::server::persist(a, t.app, Force::No);
  EXPECT_EQ(a.devices()[0].last_seen, stored_seen());
  // Forced writes ignore the throttle; nothing changed writes nothing.
  a.revoke("0123456789abcdef");
  remote::server::persist(a, t.app, Force::Yes);
  EXPECT_EQ(*t.get("remote_devices"), types::Json::array());
}

} // namespace
