// The phone router over TLS on loopback, served from the remote commands'
// own state: pairing, the guards on every route, the web app's files and
// revoking.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "phone.h"
#include "remote/remote.h"
#include "secrets/vault.h"
#include "support/raw_http.h"

namespace {

using phone::Request;

// Tests compare the whole body with this text, so a change in spacing or wording on the server
// side fails every guard check at once.
const std::string kNotSignedIn =
    R"({"error":"Not signed in. Pair this device again from the computer."})";

// Called for refused API calls, for pages and for missing files alike, so these four headers have
// to be on error replies as well as on good ones. The what text names the request in a failure,
// since the callers loop over many.
void expect_security_headers(const phone::Reply& reply, const std::string& what) {
  EXPECT_EQ(reply.header("strict-transport-security"), "max-age=31536000") << what;
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(reply.header("x-frame-options"), "DENY") << what;
}

// Only the state and the commands are set up here and no listener runs. Cancelling with no code on
// show still succeeds, while starting a pairing is refused with plain text that lacks the "<ok> "
// mark.
TEST(RemoteCommands, WithoutAServer) {
  support::CommandEnv env;
  env.registry.manage(std::make_shared<remote::State>());
  remote::register_commands(env.dispatcher);
  EXPECT_EQ(env.call("remote_status", {}),
            R"(<ok> {"enabled":false,"status":{"state":"off"},"devices":[]})");
  EXPECT_EQ(env.call("remote_pair_start", {}), "Remote is not running. Turn it on first.");
  EXPECT_EQ(env.call("remote_pair_cancel", {}), "<ok> null");
}

// Follows one device through pairing: the status, the code, the exchange of secret for token,
// where the token is kept, and the first signed-in request. Each step uses values from the step
// before, so their order matters.
TEST(PhoneServer, PairsADeviceThatThenSignsIn) {
  phone::Server s;
  auto status = s.ok("remote_status")["status"];
  std::vector<std::string> keys;
  // Collecting the keys one by one checks their order too, which is not alphabetical and so rests
  // on the Json type keeping insertion order.
  for (auto& [key, value] : status.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "url", "host", "ip", "port"}));
  EXPECT_EQ(status["url"], "https://127.0.0.1:" + std::to_string(s.port));

  auto shown = s.ok("remote_pair_start");
  const std::string url = shown["url"];
  // The secret sits after the '#', the part of a URL that a browser does not send in its request.
  // It reaches the server only in the body of the pairing call.
  const std::string secret = url.substr(url.find('#') + 1);
  EXPECT_EQ(url.substr(0, url.find('#') + 1), status["url"].get<std::string>() + "/pair#");
  EXPECT_EQ(secret.size(), 64u);
  // The code lasts 300 seconds; 299 is accepted because a second may tick over between making the
  // code and answering.
  EXPECT_GE(shown["expires_in_secs"].get<int>(), 299);
  EXPECT_LE(shown["expires_in_secs"].get<int>(), 300);
  EXPECT_TRUE(shown["svg"].get<std::string>().starts_with("<svg"));

  // The secret carries a trailing newline and the name a bell character and a tab. Pairing must
  // still succeed and store the name as "Pixel", so both are cleaned before use.
  types::Json body = {{"secret", secret + "\n"}, {"name", "Pix\u0007el\t"}};
  auto paired = s.send({.method = "POST", .path = "/api/pair", .body = types::dump(body)});
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto answer = paired.json();
  const std::string token = answer["token"], id = answer["device"]["id"];
  // Compares the full text, which fixes the key order and shows that nothing else is sent. Doubled
  // braces are how fmt writes a single one.
  EXPECT_EQ(paired.body,
            fmt::format(R"({{"device":{{"id":"{}","name":"Pixel"}},"token":"{}"}})", id, token));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(paired.header("cache-control"), "no-store");
  // The token is kept in the keychain under the device's id. The checks that follow search the
  // stored settings and the status for the same token, because neither may carry it.
  EXPECT_EQ(secrets::get("remote-device:" + id), token);
  auto stored = s.env.t.get("remote_devices");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0]["name"], "Pixel");
  EXPECT_EQ(types::dump(*stored).find(token), std::string::npos);
  EXPECT_EQ(types::dump(s.ok("remote_status")["devices"]).find(token), std::string::npos);
  auto rows = s.env.activity();
  EXPECT_NE(
      std::find(rows.begin(), rows.end(), "info remote Pairing code shown (valid 5 minutes)."),
      rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote [Pixel] paired"), rows.end());

  // The identical body is sent a second time: a secret pairs one device and is then spent,
  // although its five minutes are not over.
  auto again = s.send({.method = "POST", .path = "/api/pair", .body = types::dump(body)});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"This pairing code is not valid any more. Show a new QR code )"
                        R"(on the computer and scan it again."})");

  // The scheme may be in lower case, and extra spaces before and after the token are ignored. A
  // tab in place of the space is refused, as the route test below shows.
  for (const std::string& value : {"Bearer " + token, "bearer   " + token + "  "}) {
    auto me = s.send({.path = "/api/me", .headers = {{"Authorization", value}}});
    EXPECT_EQ(me.status, 200) << value;
    EXPECT_EQ(
        me.body,
        fmt::format(R"({{"agent_access":"ask","id":"{}","name":"Pixel","version":"0.2.9"}})", id));
  }
  // The setting changes after the device has paired, and the next request already reports it.
  // Access is therefore read anew and not fixed at pairing; with nothing stored the answer was
  // "ask".
  s.env.t.set("agent_defaults", {{"access", "auto"}});
  EXPECT_EQ(s.send({.path = "/api/me", .headers = {phone::bearer(token)}}).json()["agent_access"],
            "auto");
}

// Five wrong secrets use up the minute's attempts. The sixth request carries the right secret and
// still gets 429, which shows that the limit is applied before the secret is looked at.
TEST(PhoneServer, TheSixthPairingAttemptInAMinuteIsRefused) {
  phone::Server s;
  const std::string secret = s.secret();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(s.send({.method = "POST", .path = "/api/pair", .body = R"({"secret":"no"})"}).status,
              403);
  auto refused = s.send({.method = "POST",
                         .path = "/api/pair",
                         .body = types::dump(types::Json{{"secret", secret}})});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "60");
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "warn remote Too many pairing attempts from one address; refused."),
            rows.end());
}

// Crosses every listed route with every bad form of the header, then repeats the routes with a
// good token. A new route belongs in this table, or nothing here notices that its guard is absent.
TEST(PhoneServer, EveryApiRouteNeedsAValidToken) {
  phone::Server s;
  const std::string token = s.pair();
  // No agent r1 is made here, so with a token those routes may well answer with an error of their
  // own. PUT on /api/agents has no handler: without a token it must say 401, and not reveal by a
  // 405 which methods exist.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/me"},
      {"GET", "/api/approvals"},
      {"POST", "/api/approvals/resolve"},
      {"GET", "/api/usage"},
      {"GET", "/api/projects"},
      {"GET", "/api/models"},
      {"POST", "/api/chat"},
      {"POST", "/api/chat/cancel"},
      {"GET", "/api/agents"},
      {"POST", "/api/agents"},
      {"GET", "/api/agents/r1"},
      {"DELETE", "/api/agents/r1"},
      {"POST", "/api/agents/clear-finished"},
      {"POST", "/api/agents/r1/follow-up"},
      {"GET", "/api/agents/r1/thread"},
      {"POST", "/api/agents/r1/thread/remove"},
      {"GET", "/api/agents/r1/review"},
      {"POST", "/api/agents/r1/review/undo"},
      {"GET", "/api/agents/r1/screenshot"},
      {"GET", "/api/harnesses"},
      {"GET", "/api/presets"},
      {"GET", "/api/ship/info"},
      {"GET", "/api/ship/diff"},
      {"GET", "/api/ship/is-repo"},
      {"GET", "/api/ship/records"},
      {"POST", "/api/ship/draft"},
      {"POST", "/api/ship/plan"},
      {"POST", "/api/ship/execute"},
      {"POST", "/api/agents/r1/stop"},
      {"POST", "/api/agents/r1/resume"},
      {"GET", "/api/agents/r1/events"},
      {"PUT", "/api/agents"},
  };
  // Changes one character and keeps the length, so only a comparison of the content can refuse it.
  // The condition makes sure the character differs: an 'a' becomes 'b', anything else becomes 'a'.
  std::string off = token;
  off[10] = off[10] == 'a' ? 'b' : 'a';
  // In order: no header, a wrong token, a tab after the scheme, a token of 257 characters, another
  // scheme with the right token, and the scheme alone. All must get the same reply, so a caller
  // cannot tell which check failed.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {},
      {phone::bearer(off)},
      {{"Authorization", "Bearer\t" + token}},
      {{"Authorization", "Bearer " + std::string(257, 'a')}},
      {{"Authorization", "Basic " + token}},
      {{"Authorization", "Bearer"}},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& headers : refused) {
      auto reply = s.send({.method = method, .path = path, .headers = headers, .body = "{}"});
      const std::string what = method + " " + path;
      EXPECT_EQ(reply.status, 401) << what;
      EXPECT_EQ(reply.body, kNotSignedIn) << what;
      EXPECT_EQ(reply.header("www-authenticate"), "Bearer") << what;
      EXPECT_EQ(reply.header("cache-control"), "no-store") << what;
      expect_security_headers(reply, what);
    }
  }
  // With the token every route is served: none answers 501.
  for (const auto& [method, path] : routes) {
    // Other errors are accepted here, since an empty object is not a valid body for many routes.
    // Only 401 and 501 would mean that the request did not reach a handler.
    auto reply =
        s.send({.method = method, .path = path, .headers = {phone::bearer(token)}, .body = "{}"});
    EXPECT_NE(reply.status, 501) << method << " " << path << ": " << reply.body;
    EXPECT_NE(reply.status, 401) << method << " " << path;
  }
}

// Each row is one request with the answer it must get. Together the rows also fix which check
// comes first when a request is wrong in more than one way.
TEST(PhoneServer, MethodsPathsAndBodyLimits) {
  phone::Server s;
  const std::string token = s.pair();
  const auto auth = phone::bearer(token);
  struct Case {
    Request request;
    int status;
    // Empty means the body is not compared, not that it must be empty.
    std::string body;
    // Left out when the row makes no claim about the allow header.
    std::optional<std::string> allow = std::nullopt;
  };
  const std::string no_endpoint = R"({"error":"No such endpoint."})";
  // GET on clear-finished must not be taken for an agent with that id, hence 405 with POST alone.
  // Unknown paths give 404 even without a token. The large bodies are 262145 bytes, one over 256
  // KiB (262144): with a token that is 413, without one 401, so the guard comes before the size
  // check. Four rows post to /api/pair, which allows five attempts a minute, so further ones may
  // meet a 429.
  const std::vector<Case> cases = {
      {{.path = "/api/pair"}, 405, "", "POST"},
      {{.method = "PUT", .path = "/api/agents", .headers = {auth}}, 405, "", "GET,HEAD,POST"},
      {{.path = "/api/agents/clear-finished", .headers = {auth}}, 405, "", "POST"},
      {{.path = "/api"}, 404, no_endpoint},
      {{.path = "/api/me/", .headers = {auth}}, 404, no_endpoint},
      {{.method = "POST", .path = "/api/nope"}, 404, no_endpoint},
      {{.method = "POST", .path = "/api/pair", .body = "not json"}, 400, ""},
      {{.method = "POST", .path = "/api/pair", .body = R"({"secret":"a","secret":"b"})"}, 422, ""},
      {{.method = "POST", .path = "/api/pair", .body = R"({"name":"x"})"}, 422, ""},
      {{.method = "POST",
        .path = "/api/pair",
        .body = R"({"secret":"a"})",
        .content_type = "text/plain"},
       415,
       ""},
      {{.method = "POST",
        .path = "/api/agents/clear-finished",
        .headers = {auth},
        .body = std::string(262145, ' ')},
       413,
       ""},
      {{.method = "POST", .path = "/api/agents/clear-finished", .body = std::string(262145, ' ')},
       401,
       kNotSignedIn},
  };
  for (const auto& c : cases) {
    auto reply = s.send(c.request);
    const std::string what = c.request.method + " " + c.request.path;
    EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << what;
    }
    if (c.allow) {
      EXPECT_EQ(reply.header("allow"), c.allow) << what;
    }
    // Holds for every row, whatever its status: no API reply may be kept by a cache.
    EXPECT_EQ(reply.header("cache-control"), "no-store") << what;
  }
  // The connection after a refused large body still serves a new request.
  EXPECT_EQ(s.send({.path = "/api/me", .headers = {auth}}).status, 200);
}

// Checks the three answers outside /api: the page, a bare 404 and a bare 405. None of them needs a
// token, because a phone has to load the app before it can pair.
TEST(PhoneServer, ServesTheWebApp) {
  phone::Server s;
  // /pair is the path in the pairing URL. It and /agents must return the page itself, with the
  // same headers as the root.
  for (const std::string path : {"/", "/pair", "/index.html", "/agents"}) {
    auto page = s.send({.path = path});
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("cache-control"), "no-cache") << path;
    auto policy = page.header("content-security-policy").value_or("");
    // Only the start and the end of the policy are fixed, so the middle may change without
    // touching this test.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' ")) << path;
    EXPECT_TRUE(policy.ends_with("base-uri 'none'")) << path;
    EXPECT_NE(page.body.find("<html"), std::string::npos) << path;
    expect_security_headers(page, path);
    // HEAD must give the same policy as GET but no body, so the policy text cannot differ from one
    // request to the next.
    auto head = s.send({.method = "HEAD", .path = path});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-security-policy"), policy);
    EXPECT_EQ(head.body, "");
  }
  // These must not fall back to the page as /agents does. They cover a missing file with an
  // extension, dot-dot, an empty segment, percent-encoding, a trailing slash, a name outside
  // ASCII, and a missing file and a folder under /_app/immutable.
  for (const std::string path :
       {"/x.js.map", "/a/../index.html", "/a//b", "/a%20b", "/files/", "/%C3%BCn",
        "/_app/immutable/missing-abc.js", "/_app/immutable/nodes"}) {
    auto reply = s.send({.path = path});
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "") << path;
    // A missing file gets no caching rule at all, unlike the page, which sends no-cache.
    EXPECT_FALSE(reply.header("cache-control")) << path;
    expect_security_headers(reply, path);
  }
  // Outside /api a wrong method is answered with an empty body and not with the JSON error text.
  auto post = s.send({.method = "POST", .path = "/", .body = "{}"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
}

TEST(PhoneServer, StrangersCannotCrowdOutAPairedPhone) {
  using namespace std::chrono_literals;
  phone::Server s;
  const std::string token = s.pair();
  for (bool one_address : {true, false}) {
    SCOPED_TRACE(one_address ? "70 from 127.0.0.2" : "one from each of 70 addresses");
    auto from = [&](int i) {
      return one_address ? std::string("127.0.0.2") : fmt::format("127.0.1.{}", i + 1);
    };
    std::vector<std::unique_ptr<support::RawConnection>> idle;
    for (int i = 0; i < 70; ++i)
      idle.push_back(std::make_unique<support::RawConnection>(s.port, from(i)));
    // Those the server closes are opened again while the phone signs in.
    std::atomic<bool> done = false;
    // From here until the join only this thread may touch idle. The checks in between are EXPECT
    // on purpose: an ASSERT would return with the thread still joinable, and that ends the whole
    // program.
    std::thread reopen([&] {
      // A wait of 0 ms just asks whether the peer has closed. Testing done in the inner loop as
      // well lets a sweep over 70 connections stop early.
      for (; !done; std::this_thread::sleep_for(1ms))
        for (int i = 0; i < 70 && !done; ++i)
          if (idle[i]->closed_by_peer(0ms))
            idle[i] = std::make_unique<support::RawConnection>(s.port, from(i));
    });
    // A 200 alone is not enough, since it could come after a long wait behind the strangers; the 5
    // second bound rules that out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.send({.path = "/api/me", .headers = {phone::bearer(token)}}).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Must come before the join, or the loop would never end.
    done = true;
    reopen.join();
  }
  // Strangers whose handshakes are done and whose connections stay open after
  // a request without a token may be displaced like quiet ones.
  {
    SCOPED_TRACE("8 kept-alive strangers of the phone's own address");
    // Owns the clients so that their connections stay open until the phone's request below has
    // been made.
    std::vector<std::unique_ptr<httplib::SSLClient>> held;
    for (int i = 0; i < 8; ++i) {
      auto& client = held.emplace_back(std::make_unique<httplib::SSLClient>("127.0.0.1", s.port));
      client->enable_server_certificate_verification(false);
      client->set_keep_alive(true);
      auto reply = client->Get("/api/me");
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->status, 401) << i;
    }
    // The phone shares its address with the eight, so the address alone cannot tell it from them.
    EXPECT_EQ(s.send({.path = "/api/me", .headers = {phone::bearer(token)}}).status, 200);
  }
  // A stranger that never starts its handshake is closed at its deadline.
  support::RawConnection silent(s.port, "127.0.0.3");
  const auto start = std::chrono::steady_clock::now();
  // The wait of 8 seconds is longer than the 6 allowed below. A close after 7 seconds fails only
  // the time check, while no close at all fails both.
  EXPECT_TRUE(silent.closed_by_peer(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// Here the strangers stop in the middle of the TLS handshake. An address that has signed in before
// and one that was never seen must both still get through.
TEST(PhoneServer, HeldHandshakesCrowdOutNeitherAKnownPhoneNorANewcomer) {
  phone::Server s;
  const std::string token = s.pair();
  auto me = [&](const std::string& from) {
    // A failed connection counts as 0, so it shows up as a wrong status and an empty reply is not
    // read.
    auto reply = support::tls_get(s.port, "/api/me", token, {.from = from});
    return reply ? reply->status : 0;
  };
  // Signs in once before any pressure; the later steps build on this, so the test stops if it
  // fails.
  ASSERT_EQ(me("127.0.0.1"), 200);
  {
    SCOPED_TRACE("50 fresh requests at once from the phone's address");
    std::vector<std::future<int>> burst;
    // The async policy gives each request its own thread. With the default policy they could run
    // one after another at get(), and there would be no burst.
    for (int i = 0; i < 50; ++i)
      burst.push_back(std::async(std::launch::async, [&] { return me("127.0.0.1"); }));
    for (auto& status : burst)
      EXPECT_EQ(status.get(), 200);
  }
  SCOPED_TRACE("8 handshakes held from each of 8 addresses");
  phone::HeldHandshakes held(s.port);
  // Gives the server time to take in the 64 connections; without the pause the first requests
  // might arrive before the pressure does.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(me("127.0.0.1"), 200) << i;
  // Sent without a token, so 401 is the good result: the handshake finished and the request was
  // answered.
  auto newcomer = support::tls_get(s.port, "/api/me", "", {.from = "127.0.0.77"});
  ASSERT_TRUE(newcomer) << "a newcomer never seen";
  EXPECT_EQ(newcomer->status, 401);
}

// The suites with SHA or SHA384 and no GCM use CBC with a separate MAC and must fail; the GCM and
// ChaCha20 ones are AEAD. All four need an ECDSA certificate, so the two that connect also prove
// that the refusals are not due to the key type.
TEST(PhoneServer, OffersOnlyForwardSecretAeadSuitesOnTls12) {
  phone::Server s;
  struct Case {
    std::vector<std::string> protocol;
    bool connects;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env", "openssl", "s_client", "-connect",
                                     fmt::format("127.0.0.1:{}", s.port)};
    argv.insert(argv.end(), c.protocol.begin(), c.protocol.end());
    // The Q line makes s_client quit once it is connected. Its exit code is 0 only after a
    // completed handshake, and it does not fail over an untrusted certificate unless told to.
    auto run = support::run_process(argv, {.input = "Q\n"});
    EXPECT_EQ(run.exit_code == 0, c.connects) << c.protocol.back() << "\n" << run.out << run.err;
  }
}

// Revoking has to clear four places: the status, the stored list, the keychain and the right to
// sign in.
TEST(PhoneServer, RevokingEndsTheDevicesAccess) {
  phone::Server s;
  const std::string token = s.pair();
  const std::string id = s.ok("remote_status")["devices"][0]["id"];
  auto after = s.ok("remote_revoke", {{"id", id}});
  EXPECT_EQ(after["devices"], types::Json::array());
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote [Pixel] revoked from this computer"),
            rows.end());
  EXPECT_FALSE(secrets::get("remote-device:" + id));
  // The setting stays behind as an empty list and is not removed, so reading it through the
  // pointer is valid.
  EXPECT_EQ(*s.env.t.get("remote_devices"), types::Json::array());
  EXPECT_EQ(s.send({.path = "/api/me", .headers = {phone::bearer(token)}}).status, 401);
  // An unknown id is no error: the command changes nothing and answers with the current status.
  EXPECT_EQ(s.ok("remote_revoke", {{"id", "nobody"}}), s.ok("remote_status"));

  // A withdrawn code no longer pairs.
  const std::string secret = s.secret();
  // Cancelling spends the code early, and a phone that scanned it gets the same 403 as for a used
  // one.
  EXPECT_EQ(s.env.call("remote_pair_cancel", {}), "<ok> null");
  EXPECT_EQ(s.send({.method = "POST",
                    .path = "/api/pair",
                    .body = types::dump(types::Json{{"secret", secret}})})
                .status,
            403);
}

} // namespace

namespace {

// Covers both directions: a token that cannot be removed and one that cannot be saved. In neither
// case may a device be left with access.
TEST(PhoneServer, KeychainFailuresAreReported) {
  phone::Server s;
  const std::string token = s.pair();
  const std::string id = s.ok("remote_status")["devices"][0]["id"];
  s.env.t.keychain->refuse_writes(true);
  // The command returns an error text although the revoking took effect. The caller must not read
  // it as "still connected", which is why the message says so first.
  auto refused = s.env.call("remote_revoke", {{"id", id}});
  EXPECT_TRUE(refused.starts_with("The device was revoked and can no longer connect, but: "))
      << refused;
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "warn remote A device was revoked, but its token could not be removed from "
                      "the keychain."),
            rows.end());
  EXPECT_EQ(s.ok("remote_status")["devices"], types::Json::array());
  // The token could not be removed from the keychain, yet it no longer signs in: a device that is
  // off the list is refused whatever the keychain holds.
  EXPECT_EQ(s.send({.path = "/api/me", .headers = {phone::bearer(token)}}).status, 401);

  // A token that cannot be saved pairs nothing, and the code is used up.
  const std::string secret = s.secret();
  const std::string body = types::dump(types::Json{{"secret", secret}});
  auto failed = s.send({.method = "POST", .path = "/api/pair", .body = body});
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(s.ok("remote_status")["devices"], types::Json::array());
  // Writes work again before the second try, so its 403 can come only from the spent code and not
  // from the keychain.
  s.env.t.keychain->refuse_writes(false);
  EXPECT_EQ(s.send({.method = "POST", .path = "/api/pair", .body = body}).status, 403);
}

} // namespace
