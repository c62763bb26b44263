// update_check and update_install against a fake update server: the
// manifest's readings, the check's failures, and installing a package signed
// by a test key in place of an executable, streamed in pieces of any size and
// checked in the same pass.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include "platform/stream_verify.h"
#include "platform/updater.h"
#include "platform/updates/updates.h"
#include "signer.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/fake_server.h"

namespace {

namespace fs = std::filesystem;
using platform::updates::read_manifest;

// Member order matters: the server and the key must exist before the two guards read the server's
// URL and the public key file. Each test builds its own environment, so routes, events and the
// target folder start fresh.
struct UpdateEnv : support::AppEnv {
  support::FakeServer server;
  signer::Signer key;
  support::EnvGuard endpoint{std::string(platform::updates::kEndpointEnv), server.url()};
  support::EnvGuard pubkey{std::string(platform::updates::kPublicKeyEnv), key.public_key_file()};
  fs::path target = test.dir / "bin" / "corvanthis";

  UpdateEnv() {
    platform::updates::register_commands(dispatcher);
    support::write_file(target, "old program");
    // Mode 0600 has no execute bit, so the 0755 found after an install must have been set by the
    // install and not carried over from the old file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The package is offered as `file` ("corvanthis-{version}" when empty),
  // signed as `signed_as` (the offered name when empty; "-" for a comment
  // without a file).
  void offer(const std::string& version, const std::string& package, bool tamper = false,
             bool announce_length = true, bool prehash = false, std::string signed_as = "",
             std::string file = "") {
    const std::string name = file.empty() ? "corvanthis-" + version : file;
    // The name must be settled first, since an empty signed_as falls back to it. Passing both
    // signed_as and file lets a test make the signed name and the offered name differ, or agree on
    // an old version.
    if (signed_as.empty()) signed_as = name;
    const std::string comment =
        signed_as == "-" ? "timestamp:1" : "timestamp:1\tfile:" + signed_as + "\thashed";
    // The URL ends in a query that the signed name lacks, so the name comparison has to leave the
    // query out. With tamper set, the signature covers the package plus an "x" while the plain
    // package is served.
    support::Json manifest = {{"version", version},
                              {"notes", "Faster."},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", server.url() + "/releases/" + name + "?from=feed"},
                                  {"signature", key.signature_file(tamper ? package + "x" : package,
                                                                   prehash, comment)}}}}}};
    server.on("GET", "/velmor/latest.json", support::Reply::json(manifest));
    auto reply = support::Reply::text(package, 200, "application/octet-stream");
    // A split reply gives no total length, which the progress events then show as a null total.
    if (!announce_length) reply.split(4096);
    server.on("GET", "/releases/" + name, reply);
  }
  // Serves `served` in pieces of `piece` bytes under a signature of `signed_as`.
  void offer_pieces(const std::string& served, const std::string& signed_as, bool prehash,
                    std::size_t piece) {
    // Here signed_as is the content that gets signed, not a file name as in offer. Both the URL
    // and the trusted comment say "pkg", which holds no version, so the name check passes and the
    // bytes decide the outcome.
    support::Json manifest = {
        {"version", "0.3.0"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url() + "/pkg"},
            {"signature", key.signature_file(signed_as, prehash, "timestamp:1\tfile:pkg")}}}}}};
    server.on("GET", "/velmor/latest.json", support::Reply::json(manifest));
    server.on("GET", "/pkg",
              support::Reply::text(served, 200, "application/octet-stream").split(piece));
  }
  std::size_t leftovers() const {
    std::size_t n = 0;
    // Counts every entry beside the target, adding 1 for each path that differs. The folder must
    // exist, because this iterator throws when it cannot open it.
    for (const auto& e : fs::directory_iterator(target.parent_path()))
      n += e.path() != target;
    return n;
  }
  // Events are appended in the order they arrive and are not cleared between installs, so a test
  // that counts them needs a fresh environment.
  std::vector<types::Json> events;
  std::expected<std::string, std::string> install() {
    return platform::updates::install(app, target,
                                      [this](const types::Json& e) { events.push_back(e); });
  }
};

} // namespace

TEST(Updates, ManifestReadings) {
  auto status = read_manifest(R"({"version":"v0.3.0","notes":"n"})", "https://u.example");
  ASSERT_TRUE(status);
  // A newer version is available even when the manifest lists no package. Whether the program can
  // install it by itself is answered separately by self_update.
  EXPECT_TRUE(status->available);
  EXPECT_FALSE(status->self_update);
  EXPECT_EQ(status->download_page, "https://u.example/velmor/");
  // A date missing from the feed appears as null instead of being dropped. The running version
  // 0.2.9 is written out here, so these expectations move with it.
  EXPECT_EQ(platform::updates::to_json(*status),
            (types::Json{{"available", true},
                         {"current", "0.2.9"},
                         {"version", "v0.3.0"},
                         {"notes", "n"},
                         {"pub_date", nullptr},
                         {"self_update", false},
                         {"download_page", "https://u.example/velmor/"}}));
  EXPECT_FALSE(read_manifest(R"({"version":"0.2.9-beta"})", "e")->available);
  EXPECT_TRUE(read_manifest(R"({"version":"0.2.10"})", "e")->available);
  // An empty download page given by the feed is kept. The default built from the server address
  // applies when the field is absent.
  EXPECT_EQ(read_manifest(R"({"version":"1","download_page":""})", "e")->download_page, "");
  EXPECT_TRUE(read_manifest(R"({"version":"1","platforms":{"linux-x86_64":{"url":"u",)"
                            R"("signature":"s"}}})",
                            "e")
                  ->self_update);
  // A package entry with an empty signature cannot be verified, so it does not count as
  // installable.
  EXPECT_FALSE(read_manifest(R"({"version":"1","platforms":{"linux-x86_64":{"url":"u",)"
                             R"("signature":""}}})",
                             "e")
                   ->self_update);
  EXPECT_EQ(read_manifest(R"({"version":"1.2.3.4"})", "e").error(),
            "The update feed has an unreadable version \"1.2.3.4\".");
  EXPECT_EQ(read_manifest(R"({"name":"x"})", "e").error(), "The update feed has no version.");
  EXPECT_TRUE(
      read_manifest("not json", "e").error().starts_with("The update feed is not valid JSON: "));
}

TEST(Updates, CheckAnswersAndLogs) {
  UpdateEnv env;
  env.offer("v0.3.0", "pkg");
  auto status = env.call("update_check");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["available"], true);
  EXPECT_EQ((*status)["self_update"], true);
  EXPECT_EQ((*status)["download_page"], env.server.url() + "/velmor/");
  // Registering the same path again replaces the earlier reply, so each check meets a different
  // answer from one server.
  env.server.on("GET", "/velmor/latest.json", support::Reply::json({{"version", "0.2.9-beta"}}));
  EXPECT_EQ(env.call("update_check").value()["available"], false);
  env.server.on("GET", "/velmor/latest.json", support::Reply::text("gone", 404));
  EXPECT_EQ(env.call("update_check").error(), "The update server answered 404 Not Found.");
  auto db = env.app.db->lock();
  auto rows = store::list_activity_db(db.conn(), 10).value();
  // Each of the three checks leaves one row, oldest first, and the failed one is logged as a
  // warning with the same text that the caller received.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, "Update available: v0.3.0 (running 0.2.9)");
  EXPECT_EQ(rows[1].text, "Up to date (0.2.9)");
  EXPECT_EQ(rows[2].level, "warn");
  EXPECT_EQ(rows[2].text, "The update server answered 404 Not Found.");
}

TEST(Updates, InstallVerifiesThenReplacesTheExecutable) {
  for (bool announce : {true, false}) {
    UpdateEnv env;
    const std::string package(200'000, 'p');
    // A prehashed signature is checked against the digest taken while
    // downloading, the other against the whole file.
    env.offer("0.3.0", package, false, announce, !announce);
    auto installed = env.install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(support::read_file(env.target), package);
    struct stat st {};
    ASSERT_EQ(::stat(env.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_GE(env.events.size(), 3u);
    EXPECT_EQ(env.events.back(), (types::Json{{"type", "done"}}));
    EXPECT_EQ(env.events[env.events.size() - 2], (types::Json{{"type", "installing"}}));
    // The last two events are "installing" and "done", so the third from the end is the final
    // progress report and must hold the full size.
    const auto& last_progress = env.events[env.events.size() - 3];
    EXPECT_EQ(last_progress["downloaded"], package.size());
    EXPECT_EQ(last_progress["total"],
              announce ? types::Json(package.size()) : types::Json(nullptr));
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(env.target.parent_path()))
      leftovers += e.path() != env.target;
    EXPECT_EQ(leftovers, 0u);
  }
  for (bool prehash : {false, true}) {
    UpdateEnv env;
    // The served bytes are "evil" but the signature was made over "evilx", so both signature forms
    // must fail and leave the old program in place.
    env.offer("0.3.0", "evil", true, true, prehash);
    EXPECT_EQ(env.install().error(), "Update failed: The signature does not match the update.");
    EXPECT_EQ(support::read_file(env.target), "old program");
  }

  // A valid signature of another package is no signature of this one.
  struct Replay {
    // The first row fails because the signed and offered names differ. In the third row both are
    // corvanthis-0.2.8, so the names agree and the refusal comes from comparing that version with
    // the offered 0.3.0.
    std::string signed_as, error, file = "";
  } replays[] = {
      {"corvanthis-0.2.8",
       "Update failed: The package was signed as corvanthis-0.2.8, but the update feed offers "
       "corvanthis-0.3.0."},
      {"-", "Update failed: The signature does not name its file."},
      // The older package under its own name, offered as the newer version.
      {"corvanthis-0.2.8",
       "Update failed: The package was signed as corvanthis-0.2.8, which is not version 0.3.0 "
       "that the update feed offers.",
       "corvanthis-0.2.8"},
  };
  for (const auto& r : replays) {
    UpdateEnv env;
    env.offer("0.3.0", "older package", false, true, false, r.signed_as, r.file);
    EXPECT_EQ(env.install().error(), r.error);
    EXPECT_EQ(support::read_file(env.target), "old program");
    // One entry means that the target alone remains and the refused download was removed.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(env.target.parent_path()), fs::directory_iterator()),
        1);
  }

  UpdateEnv current;
  current.offer("0.2.9", "same");
  EXPECT_EQ(current.install().error(), "Already up to date.");
  // The version is compared before any download starts, so an install that is already current
  // reports no progress.
  EXPECT_TRUE(current.events.empty());
}

// A version in the signed name must be the offered one, read as the feed's
// versions are read; a name without one is bound by its name alone.
TEST(Updates, TheSignedNameHoldsTheOfferedVersion) {
  signer::Signer key;
  // The version in the name is read whole and compared by value. 1.2.0 matches 1.2 since missing
  // parts are zero, while 10.3.0 fails although its text ends in 0.3.0. The pre-release part must
  // agree too, and an unreadable version such as 1..2 is refused, not treated as a name without
  // one.
  struct Case {
    std::string name, offered;
    bool ok;
  } cases[] = {
      {"corvanthis-0.3.0", "0.3.0", true},
      {"corvanthis-v0.3.0", "0.3.0", true},
      {"corvanthis-1.2.0", "1.2", true},
      {"corvanthis-0.3", "v0.3.0", true},
      {"corvanthis-0.3.0.AppImage", "0.3.0", true},
      {"corvanthis.0.3.0", "0.3.0", true},
      {"corvanthis-0.3.0-beta.1", "0.3.0-beta.1", true},
      {"corvanthis", "0.3.0", true},
      {"corvanthis-0.3.0-beta.1", "0.3.0", false},
      {"corvanthis-0.3.0", "0.3.0-rc.1", false},
      {"corvanthis-0.2.8", "0.3.0", false},
      {"corvanthis-10.3.0", "0.3.0", false},
      {"corvanthis-0.3.0.1", "0.3.0", false},
      {"corvanthis-1..2", "1.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " offered as " + c.offered);
    const std::string signature =
        key.signature_file("package", false, "timestamp:1\tfile:" + c.name);
    // The signature and the second argument carry the same name, so the name comparison passes and
    // the result depends on the version alone.
    auto bound = platform::updater::check_signed_name(signature, c.name, c.offered);
    EXPECT_EQ(bound.has_value(), c.ok);
    if (!bound) {
      EXPECT_EQ(bound.error(), "The package was signed as " + c.name + ", which is not version " +
                                   c.offered + " that the update feed offers.");
    }
  }
}

// A package the server does not give, or a folder where no sibling can be
// made: the executable stays, nothing is left beside it and no progress shows.
TEST(Updates, InstallThatCannotDownloadOrWriteKeepsTheExecutable) {
  {
    UpdateEnv env;
    env.server.on("GET", "/velmor/latest.json",
                  support::Reply::json(
                      {{"version", "0.3.0"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", env.server.url() + "/gone"},
                           {"signature", env.key.signature_file("package", false,
                                                                "timestamp:1\tfile:gone")}}}}}}));
    // The signed name matches the URL, so the missing package is the one thing wrong. This
    // download error comes without the "Update failed: " prefix that the other failures carry.
    EXPECT_EQ(env.install().error(), "Download request failed with status: 404 Not Found");
    EXPECT_EQ(support::read_file(env.target), "old program");
    EXPECT_EQ(env.leftovers(), 0u);
    EXPECT_TRUE(env.events.empty());
  }
  {
    // A package announced over 1 GiB is refused before a byte is written.
    UpdateEnv env;
    env.server.on("GET", "/velmor/latest.json",
                  support::Reply::json(
                      {{"version", "0.3.0"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", env.server.url() + "/big"},
                           {"signature", env.key.signature_file("package", true,
                                                                "timestamp:1\tfile:big")}}}}}}));
    // The body is just 7 bytes, but the header announces 1,073,741,825, one more than 1 GiB. The
    // refusal must therefore rest on the announced length.
    env.server.on("GET", "/big",
                  support::Reply::text("package", 200, "application/octet-stream")
                      .header("Content-Length", std::to_string((std::uint64_t{1} << 30) + 1)));
    EXPECT_EQ(env.install().error(), "Update failed: the package is larger than 1 GiB");
    EXPECT_EQ(support::read_file(env.target), "old program");
    EXPECT_EQ(env.leftovers(), 0u);
  }
  {
    UpdateEnv env;
    env.offer("0.3.0", "package");
    // Moving the target after the offer leaves the server's routes intact. The new parent folder
    // does not exist, so leftovers() would throw here and is not called.
    env.target = env.test.dir / "missing" / "corvanthis";
    EXPECT_EQ(env.install().error(), "Update failed: " + env.target.parent_path().string() +
                                         ": No such file or directory");
    EXPECT_TRUE(env.events.empty());
  }
}

// Bytes that show a piece out of place or lost.
std::string package_of(std::size_t size) {
  // The generator starts from a fixed seed, so the same size gives the same bytes on every run and
  // a failure can be repeated.
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    // Unsigned arithmetic wraps at 32 bits by design. The top byte is taken because the low bits
    // of such a generator repeat quickly, and a misplaced piece could then go unseen.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST(Updates, InstallStreamsServerPiecesOfAnySize) {
  constexpr std::size_t kPiece = 256 << 10;
  struct Case {
    std::size_t server_piece;
    std::size_t size;
  };
  // The server's pieces are far smaller than, smaller than and larger than the 262,144 bytes of
  // kPiece. The sizes leave a tail: 300,005 is one full piece plus 37,861 bytes, and (3 << 19) + 5
  // is six full pieces plus 5.
  for (auto [server_piece, size] :
       {Case{7, 300'005}, Case{16 << 10, (3 << 19) + 5}, Case{1 << 20, (3 << 19) + 5}}) {
    for (bool prehash : {false, true}) {
      SCOPED_TRACE(testing::Message() << server_piece << (prehash ? " prehashed" : " legacy"));
      UpdateEnv env;
      const std::string package = package_of(size);
      env.offer_pieces(package, package, prehash, server_piece);
      auto installed = env.install();
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(support::read_file(env.target), package);
      EXPECT_EQ(env.leftovers(), 0u);
      ASSERT_GE(env.events.size(), 4u);
      EXPECT_EQ(env.events.back(), (types::Json{{"type", "done"}}));
      EXPECT_EQ(env.events[env.events.size() - 2], (types::Json{{"type", "installing"}}));
      // One event per piece of at least 256 KiB, the tail excepted.
      std::uint64_t before = 0;
      // The loop stops before "installing" and "done", and the inner condition exempts the last
      // progress event. With four events, i = 0 is held to the 256 KiB minimum and i = 1 is the
      // tail.
      for (std::size_t i = 0; i + 2 < env.events.size(); ++i) {
        const auto& e = env.events[i];
        ASSERT_EQ(e["type"], "progress");
        EXPECT_EQ(e["total"], nullptr);
        const auto now = e["downloaded"].get<std::uint64_t>();
        if (i + 3 < env.events.size()) {
          EXPECT_GE(now - before, kPiece);
        }
        before = now;
      }
      // The last count must equal the package size, so the tail was reported as well.
      EXPECT_EQ(before, package.size());
    }
  }
  // One byte changed in the middle of what is served, under either form.
  for (bool prehash : {false, true}) {
    UpdateEnv env;
    const std::string package = package_of(600'000);
    std::string served = package;
    // Flipping one bit keeps the length the same, so nothing but the content can give it away.
    // Index 300,001 lies past the first 262,144 bytes, in the second piece.
    served[300'001] ^= 1;
    env.offer_pieces(served, package, prehash, 16 << 10);
    EXPECT_EQ(env.install().error(), "Update failed: The signature does not match the update.");
    EXPECT_EQ(support::read_file(env.target), "old program");
    EXPECT_EQ(env.leftovers(), 0u);
  }
}

// An Ed25519 key whose secret scalar is at hand, to make signatures OpenSSL
// would never make.
struct RawKey {
  // The object owns pkey and frees it in its destructor, so a RawKey must not be copied. The
  // scalar is kept beside it because sign_with_r computes with it directly.
  std::array<std::uint8_t, 32> seed{}, pub{}, scalar{};
  EVP_PKEY* pkey = nullptr;
  RawKey() {
    // sodium_init gives 0 the first time and 1 when the library is already set up, so both count
    // as success. It has to run before the random seed is drawn.
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(seed.data(), seed.size());
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
    std::array<std::uint8_t, 64> h{};
    // Ed25519 derives its secret scalar from the first half of the seed's SHA-512 hash. The three
    // masks clear the lowest three bits, clear the top bit and set the one below it.
    crypto_hash_sha512(h.data(), seed.data(), seed.size());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // The reduction reads all 64 bytes as one number, so the upper half must be zero or it would
    // change the scalar.
    std::fill(h.begin() + 32, h.end(), 0);
    crypto_core_ed25519_scalar_reduce(scalar.data(), h.data());
  }
  ~RawKey() { EVP_PKEY_free(pkey); }
  std::string sign(std::string_view m) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, and the message must be
    // passed in one call. On entry len holds the buffer's capacity of 64 bytes.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(m.data()), m.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // S = k·a for a chosen R: valid under the cofactorless equation when R is
  // the identity.
  std::string sign_with_r(std::string_view m, const std::array<std::uint8_t, 32>& r) const {
    // k is the SHA-512 hash of R, the public key and the message, in that order, reduced by the
    // group order. Verification recomputes R as S·B − k·A, and with S = k·a that is always the
    // identity, whatever R was written into the signature.
    std::array<std::uint8_t, 64> hram{};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r.data(), r.size());
    crypto_hash_sha512_update(&st, pub.data(), pub.size());
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    crypto_hash_sha512_final(&st, hram.data());
    std::array<std::uint8_t, 32> k{}, s{};
    crypto_core_ed25519_scalar_reduce(k.data(), hram.data());
    crypto_core_ed25519_scalar_mul(s.data(), k.data(), scalar.data());
    return std::string(r.begin(), r.end()) + std::string(s.begin(), s.end());
  }
};

bool openssl_verdict(const std::array<std::uint8_t, 32>& pub, const std::string& sig,
                     std::string_view m) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls report success as exactly 1, and other values, negative ones included, mean
  // failure. Comparing with 1 keeps an error from being read as a valid signature.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(m.data()), m.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool streamed_verdict(const std::array<std::uint8_t, 32>& pub, const std::string& sig,
                      std::string_view m) {
  using namespace platform::updater;
  // The raw signature is the two-letter tag "Ed", eight key id bytes and the 64 signature bytes.
  // It is encoded once for its line, and the whole four-line text is encoded again, as in a feed.
  // The last line is a mere "x", so the verdict here concerns the message's signature and not the
  // comment's.
  const std::string raw = "Ed" + std::string(8, '\1') + sig;
  const std::string file = base64_encode(signer::bytes(
      "untrusted comment: c\n" + base64_encode(signer::bytes(raw)) + "\ntrusted comment: t\nx\n"));
  StreamVerifier verifier(file, PublicKey{.key = pub});
  // Steps grow as 1, 8, 57, 400, 2801 and so on, so pieces end at uneven places within hash
  // blocks. For 100,000 bytes that makes seven updates, the last cut short by substr. An empty
  // message makes none, and the verifier must cope with that.
  for (std::size_t at = 0, step = 1; at < m.size(); at += step, step = step * 7 + 1)
    verifier.update(signer::bytes(m.substr(at, step)));
  return verifier.whole(signer::bytes(sig));
}

TEST(Updates, StreamedLegacyCheckGivesOpenSSLsVerdict) {
  RawKey key, other;
  const std::string m = package_of(100'000);
  const std::string sig = key.sign(m);
  std::string changed = m;
  changed[50'000] ^= 0x20;
  // S + L: the same point equation, a non-canonical scalar.
  std::string high_s = sig;
  constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
  // S fills bytes 32 to 63 of the signature, lowest byte first, so the sum runs upwards with a
  // carry. For example 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1. The cast to an
  // unsigned byte matters where char is signed. A canonical S is below L, so nothing carries out
  // of the last byte.
  for (unsigned i = 0, carry = 0; i < 32; ++i) {
    unsigned sum = static_cast<std::uint8_t>(high_s[32 + i]) + order[i] + carry;
    high_s[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // Points are encoded by their y coordinate, lowest byte first. The identity has y = 1, and the
  // point of order two has y = −1, which is the field prime less one.
  std::array<std::uint8_t, 32> identity{1}, order_two{};
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  struct Row {
    const char* name;
    std::array<std::uint8_t, 32> pub;
    std::string sig;
    std::string message;
    std::optional<bool> expected; // unset: whatever OpenSSL says
  };
  // The order-two row separates the two verification equations: multiplying by the cofactor would
  // erase the difference between that R and the identity, while the plain equation sees it and
  // refuses. The identity row has no fixed answer, so it tests agreement alone.
  const Row rows[] = {
      {"valid", key.pub, sig, m, true},
      {"one byte changed", key.pub, sig, changed, false},
      {"other key", other.pub, sig, m, false},
      {"non-canonical S", key.pub, high_s, m, false},
      {"identity R", key.pub, key.sign_with_r(m, identity), m, std::nullopt},
      {"order-two R", key.pub, key.sign_with_r(m, order_two), m, false},
      {"empty message", key.pub, key.sign(""), "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool openssl = openssl_verdict(row.pub, row.sig, row.message);
    // Agreement with OpenSSL is tested on every row, and the expected value is then held against
    // OpenSSL's answer. A failure thus shows whether the streamed check or the row's own
    // assumption is off.
    EXPECT_EQ(streamed_verdict(row.pub, row.sig, row.message), openssl);
    if (row.expected) {
      EXPECT_EQ(openssl, *row.expected);
    }
  }
}
