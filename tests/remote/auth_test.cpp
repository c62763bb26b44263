// Pairing secrets for device tokens, under the rate, lifetime and device
// limits, and token lookup, on a clock the test moves.
#include <gtest/gtest.h>

#include "remote/auth/auth.h"

namespace {

namespace auth = remote::auth;
using Kind = auth::ExchangeError::Kind;
using namespace std::chrono_literals;

std::string fmt_address(int i) {
  return "100.65.0." + std::to_string(i + 1);
}

struct Pairing {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<auth::MemoryVault> vault = std::make_shared<auth::MemoryVault>();
  // The lambda reads `now` through `this`, so changing `now` moves the clock for the next call. A
  // copied Pairing would still read the original's clock. `vault` must stay declared above,
  // because members are initialised in declaration order.
  auth::Auth a{vault, {}, [this] { return now; }};
  const boost::asio::ip::address peer = boost::asio::ip::make_address("100.64.0.9");
  std::string secret = std::string(64, 'c');

  void show() { a.begin_pairing(secret, now + auth::kSecretLifetime); }
  // Without `from`, calls come from `peer` and so share one attempt counter.
  std::expected<std::pair<std::string, auth::Device>, auth::ExchangeError>
  exchange(std::string_view given, std::string_view name = "Pixel",
           std::optional<boost::asio::ip::address> from = std::nullopt) {
    return a.exchange(from.value_or(peer), given, name);
  }
  // Takes only a refused exchange: calling error() on a std::expected that holds a value is
  // undefined.
  static Kind kind(const auto& result) { return result.error().kind; }
};

TEST(Exchange, PairsOnceWithTheShownSecret) {
  Pairing p;
  p.show();
  EXPECT_EQ(Pairing::kind(p.exchange("wrong")), Kind::InvalidSecret);
  // The wrong guess before this left the secret usable. Whitespace around the secret is ignored,
  // and the control characters are dropped from the name, which leaves "Pixel".
  auto paired = p.exchange(" " + p.secret + "\n", "Pix\u0007el\t");
  ASSERT_TRUE(paired);
  const auto& [token, device] = *paired;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(device.id.size(), 16u);
  EXPECT_EQ(device.name, "Pixel");
  EXPECT_FALSE(device.paired_at.empty());
  EXPECT_EQ(p.vault->entries().at(device.id), token);
  EXPECT_TRUE(p.a.is_paired(device.id));
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::InvalidSecret) << "used up";
  auto me = p.a.authenticate(token);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->id, device.id);
  // Changes only the last character, and always to a different one, so a match on the first 63
  // characters is not enough. The longer token below checks the opposite case, a correct prefix
  // with one character extra.
  std::string off = token;
  off.back() = off.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(p.a.authenticate(off));
  EXPECT_FALSE(p.a.authenticate(token + "0"));
}

TEST(Exchange, SecretsExpireAndCanBeWithdrawn) {
  Pairing p;
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::InvalidSecret) << "nothing pending";
  p.show();
  p.now += 300s;
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::InvalidSecret);
  p.now -= 10s; // even back within the lifetime, the expired secret is gone
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::InvalidSecret);
  p.show();
  p.a.cancel_pairing();
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::InvalidSecret);
  p.show();
  // exchange() takes the secret as an argument, so the replaced one has to be spelled out below
  // once this field holds the new one.
  p.secret = std::string(64, 'd');
  p.show(); // a newer code replaces the first
  EXPECT_EQ(Pairing::kind(p.exchange(std::string(64, 'c'))), Kind::InvalidSecret);
}

TEST(Exchange, FiveAttemptsAMinutePerAddress) {
  Pairing p;
  p.show();
  // These four and the mapped address make five attempts at one instant, so the sixth is refused
  // before its correct secret counts. That refusal leaves the secret pending, and the other
  // address can still pair with it.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Pairing::kind(p.exchange("wrong")), Kind::InvalidSecret);
  // The mapped form of the same address shares the counter.
  EXPECT_EQ(
      Pairing::kind(p.exchange("wrong", "x", boost::asio::ip::make_address("::ffff:100.64.0.9"))),
      Kind::InvalidSecret);
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::TooManyAttempts) << "even the right secret";
  EXPECT_TRUE(p.exchange(p.secret, "x", boost::asio::ip::make_address("100.64.0.10")))
      << "another address";
  // The other address used up the last secret, so a new one is needed. It is still valid 60 s
  // later, when the five attempts have left the window.
  p.show();
  p.now += 59s;
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::TooManyAttempts) << "refusals not counted";
  p.now += 1s;
  EXPECT_TRUE(p.exchange(p.secret));
  EXPECT_EQ(auth::ExchangeError{Kind::TooManyAttempts}.status(), 429u);
}

TEST(Exchange, TwentyDevicesAtMost) {
  Pairing p;
  std::string last;
  for (int i = 0; i < 20; ++i) {
    p.show();
    // The clock stands still here, so twenty exchanges from one address would hit the limit of
    // five a minute. Each round also needs its own secret, since pairing uses it up.
    auto paired = p.exchange(p.secret, "", boost::asio::ip::make_address(fmt_address(i)));
    ASSERT_TRUE(paired) << i;
    last = paired->second.id;
  }
  p.show();
  auto refused = p.exchange(p.secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 409u);
  EXPECT_EQ(refused.error().text(), "This computer already has 20 paired devices. Revoke one in "
                                    "Settings, then pair again.");
  ASSERT_TRUE(p.a.revoke(last));
  EXPECT_TRUE(p.exchange(p.secret, "")) << "the same code still pairs";
  // An empty name is stored as "Phone".
  EXPECT_EQ(p.a.devices().back().name, "Phone");
}

TEST(Exchange, AFailedSaveUsesTheSecretUpAndAddsNoDevice) {
  Pairing p;
  p.show();
  // The vault's own message reaches the caller as the error text. Clearing the failure later shows
  // that the secret is gone even when saving would work again.
  p.vault->fail_with("The keychain is locked.");
  auto failed = p.exchange(p.secret);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500u);
  EXPECT_EQ(failed.error().text(), "The keychain is locked.");
  EXPECT_TRUE(p.a.devices().empty());
  p.vault->fail_with(std::nullopt);
  EXPECT_EQ(Pairing::kind(p.exchange(p.secret)), Kind::InvalidSecret);
}

TEST(Authenticate, NeedsBothTheTokenAndTheDevice) {
  auto vault = std::make_shared<auth::MemoryVault>();
  auth::Auth a(vault, {{"aaaaaaaaaaaaaaaa", "A", "t", "t"}, {"bbbbbbbbbbbbbbbb", "B", "t", "t"}});
  EXPECT_FALSE(a.authenticate(std::string(64, '1'))) << "no tokens loaded";
  // Only the first token belongs to a listed device; the second device has no token, and the "c"
  // token has no device.
  a.merge_tokens(
      {{"aaaaaaaaaaaaaaaa", std::string(64, '1')}, {"cccccccccccccccc", std::string(64, '3')}});
  a.merge_tokens({{"aaaaaaaaaaaaaaaa", std::string(64, '9')}}); // an existing token stays
  auto found = a.authenticate(std::string(64, '1'));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "A");
  // A successful lookup renews last_seen, which started as the placeholder "t".
  EXPECT_NE(found->last_seen, "t");
  EXPECT_FALSE(a.authenticate(std::string(64, '3'))) << "a token without a device";
  EXPECT_FALSE(a.authenticate(std::string(64, '9')));
  ASSERT_TRUE(a.revoke("aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(a.authenticate(std::string(64, '1')));
  EXPECT_FALSE(a.revoke("aaaaaaaaaaaaaaaa"));
  // The device left is "B", which stays listed although it never had a token.
  EXPECT_EQ(a.devices().size(), 1u);
}

} // namespace
