/*
 * Checks how versions are parsed and ordered, how signatures are verified, and how a manifest
 * becomes an offer. A Signer supplies the key file and the signatures, and parse_public_key turns
 * that file into the key that verify needs. The check function takes manifest text, a platform
 * name and the running version, and gives an offer, nothing, or an error. Failures come back as
 * values, so the tests compare their texts.
 */
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "platform/updater.h"
#include "signer.h"

using namespace platform::updater;

using signer::bytes;
using signer::Signer;

TEST(Updater, VersionsCompareByNumbersThenPreRelease) {
  auto running = *parse_version("0.2.9");
  // 0.2.10 beats 0.2.9 because 10 and 9 compare as numbers, not as text. A pre-release ranks below
  // its own release, so 0.2.9-beta is not newer, and " 1 " is trimmed and read as 1.0.0.
  const std::pair<std::string_view, bool> newer[] = {
      {"v0.3.0", true},       {"0.2.9", false},      {"0.2.10", true},
      {"0.3.0-beta.1", true}, {"0.2.9-beta", false}, {" 1 ", true},
  };
  for (auto [text, expected] : newer) {
    auto v = parse_version(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(is_newer(*v, running), expected) << text;
  }
  auto short_form = *parse_version("1.2");
  EXPECT_EQ(std::tie(short_form.major, short_form.minor, short_form.patch),
            std::make_tuple(1u, 2u, 0u));
  auto build = *parse_version("1.2.3+build-7");
  EXPECT_TRUE(build.pre_release);
  EXPECT_EQ(build.patch, 3u);
  // A version needs one to three numeric parts, none of them empty, and a number too large to hold
  // is refused rather than wrapped.
  for (auto bad : {"1.2.3.4", "1..2", "1.2.", "", "1.x", "99999999999999999999"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Updater, VerifiesSignaturesOfBothAlgorithmsAndRejectsTampering) {
  Signer signer;
  auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  const std::string package = "the update package";
  for (bool prehash : {false, true}) {
    std::string sig = signer.signature_file(package, prehash);
    EXPECT_TRUE(verify(bytes(package), sig, *key)) << prehash;
    auto tampered = verify(bytes(package + "!"), sig, *key);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "The signature does not match the update.");
  }
  // A trusted comment changed after signing.
  std::string sig = *base64_decode(signer.signature_file(package, false));
  // The replacement has the same length and leaves the package's own signature intact, so the
  // error must come from the check on the comment.
  sig.replace(sig.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify(bytes(package), base64_encode(bytes(sig)), *key).error(),
            "The signature's trusted comment was altered.");
  Signer other;
  EXPECT_FALSE(verify(bytes(package), other.signature_file(package, false), *key));
  EXPECT_FALSE(verify(bytes(package), "not base64!", *key));
}

TEST(Updater, TheBuiltInPublicKeyHasTheKeyFileForm) {
  // The deployment's key: 152 Base64 characters of a two-line key file.
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDZBMDhENTA1OUIzQTY1RkMK"
      "UldUOFpUcWJCZFVJYWhYcFl4amViRmVET0d4akk3SU9iOHpDR1hSelFvaDdhV0d6RmU0V3V2Q2YK";
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(parse_public_key(key));
}

TEST(Updater, CheckReadsTheOfferForThisPlatform) {
  const std::string manifest =
      R"({"version":"v0.3.0","notes":"Faster","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://u/x.tar.gz","signature":"c2ln"}}})";
  auto offer = check(manifest, "linux-x86_64", "0.2.9");
  // The result has two layers: the outer one fails on a bad feed, the inner one is empty when
  // nothing is newer.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "v0.3.0");
  EXPECT_EQ((*offer)->url, "https://u/x.tar.gz");
  EXPECT_EQ((*offer)->notes, "Faster");
  EXPECT_FALSE(check(manifest, "linux-x86_64", "0.3.0").value()); // nothing newer

  const std::pair<std::string_view, std::string_view> failures[] = {
      {"{", "The update feed is not valid JSON: "},
      {"[]", "The update feed has no version."},
      {R"({"version":"1..2"})", "The update feed has an unreadable version \"1..2\"."},
      {R"({"version":"0.3.0"})", "The update feed offers nothing for linux-x86_64."},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})",
       "The update for linux-x86_64 has no signed package."},
  };
  // Matching by prefix leaves room for the JSON parser's own detail after the first message.
  for (auto [body, error] : failures) {
    auto result = check(body, "linux-x86_64", "0.2.9");
    ASSERT_FALSE(result) << body;
    EXPECT_TRUE(result.error().starts_with(error)) << result.error();
  }
}
