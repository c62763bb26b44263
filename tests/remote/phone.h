// The phone server in a test: a throw-away certificate, a TLS client that
// sends exactly the path and headers given, and the command fixture serving
// the real router on loopback.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "core/state.h"
#include "remote/remote.h"
#include "support/command_env.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/tls_client.h"

#include <fmt/format.h>

namespace phone {

using Cert = support::TestCert;

// A status of 0 means that no answer came. Headers sit in a multimap so that a repeated header
// stays visible and tests can count it.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers; // lower-case names
  std::string body;
  // The name is compared as it stands, so it must be given in lower case, as send stores it. An
  // absent header gives nullopt, which differs from a header with an empty value.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
  types::Json json() const { return types::Json::parse(body); }
};

// Plain defaults let callers name just the fields they change, in the order declared here. A body
// of nullopt sends neither body nor Content-Type, while an empty string still sends the type.
struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = {};
  std::string content_type = "application/json";
};

inline Reply send(std::uint16_t port, const Request& r, const std::string& host = "127.0.0.1") {
  // A new client for every call means a new connection too, so one request cannot lean on the
  // connection of another.
  httplib::SSLClient client(host, port);
  // The test's certificate has no trusted issuer, so verification would fail before a request was
  // sent.
  client.enable_server_certificate_verification(false);
  client.set_url_encode(false);
  client.set_read_timeout(10, 0);
  client.set_connection_timeout(10, 0);
  // The request is built by hand and not through Get or Post, which lets a test use any method and
  // repeat a header.
  httplib::Request request;
  request.method = r.method;
  request.path = r.path;
  for (const auto& [name, value] : r.headers)
    request.headers.emplace(name, value);
  if (r.body) {
    request.body = *r.body;
    // An empty content_type leaves the header out, for a request whose body has no declared type.
    if (!r.content_type.empty()) request.headers.emplace("Content-Type", r.content_type);
  }
  auto result = client.send(request);
  Reply reply;
  if (!result) {
    // The failure is recorded here without ending the test, and the reply keeps status 0, so a
    // check for a real status fails as well.
    ADD_FAILURE() << "no answer to " << r.method << " " << r.path << ": "
                  << httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  for (const auto& [name, value] : result->headers) {
    std::string lower = name;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    for (auto& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(lower, value);
  }
  reply.body = result->body;
  return reply;
}

// Returned as a pair so that it can stand directly in Request::headers.
inline std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

// The body of an API error.
inline std::string error(const std::string& text) {
  return types::dump(types::Json{{"error", text}});
}

// Eight strangers from each of 127.0.9.1-8, each holding a TLS record it
// began (16 03 01 02 00), opened again whenever the server closes it, until
// the holder is destroyed.
class HeldHandshakes {
public:
  // The first 64 connections are open when the constructor returns, so a test can send its own
  // request at once. From then on the thread alone touches held_, which is why it needs no lock.
  explicit HeldHandshakes(std::uint16_t port, std::string to = "127.0.0.1")
      : port_(port), to_(std::move(to)) {
    for (int i = 0; i < 64; ++i)
      held_.push_back(open(i));
    thread_ = std::thread([this] {
      // Both loops test done_, so stopping does not wait for a full pass over the 64 connections.
      // The zero wait makes the closed check a mere poll, and a replaced entry closes its old
      // connection by going out of ownership.
      while (!done_) {
        for (int i = 0; i < 64 && !done_; ++i)
          if (!held_[i]->connected() || held_[i]->closed_by_peer(std::chrono::milliseconds(0)))
            held_[i] = open(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeldHandshakes() {
    // The thread uses the members, so it has to be told to stop and joined before they are
    // destroyed.
    done_ = true;
    thread_.join();
  }

private:
  std::unique_ptr<support::RawConnection> open(int i) {
    auto c =
        std::make_unique<support::RawConnection>(port_, fmt::format("127.0.9.{}", i / 8 + 1), to_);
    // The length is given because the last byte is zero; without it the string would end after
    // four bytes.
    c->send(std::string("\x16\x03\x01\x02\x00", 5));
    return c;
  }
  std::uint16_t port_;
  std::string to_;
  std::vector<std::unique_ptr<support::RawConnection>> held_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The remote commands over a test application, with the phone router served
// on loopback.
struct Server {
  support::CommandEnv env;
  Cert cert;
  std::uint16_t port = 0;

  Server() {
    // The agent registry and the remote state are put in place before the commands are registered
    // and the router starts to serve.
    env.t.app.agents = std::make_shared<agent::Registry>();
    env.registry.manage(std::make_shared<remote::State>());
    remote::register_commands(env.dispatcher);
    auto served = remote::serve_loopback({.registry = &env.registry, .runtime = &env.runtime}, 0,
                                         cert.cert, cert.key);
    // A constructor cannot use the ASSERT macros, so a failed start is recorded and the port stays
    // 0.
    EXPECT_TRUE(served) << (served ? "" : served.error());
    if (served) port = *served;
  }
  // Runs before the members are destroyed, so the router is shut down while the registry and
  // runtime it points to still exist.
  ~Server() { remote::shut_down(env.registry.get<remote::State>()); }

  remote::State& state() { return env.registry.get<remote::State>(); }
  Reply send(Request r) { return phone::send(port, r); }
  // Runs a command that is expected to succeed and parses what follows the five characters of
  // "<ok> ". Any other answer is recorded as a failure and gives a null value.
  types::Json ok(const std::string& name, types::Json args = types::Json::object()) {
    auto answer = env.call(name, std::move(args));
    EXPECT_TRUE(answer.starts_with("<ok> ")) << answer;
    return answer.starts_with("<ok> ") ? types::Json::parse(answer.substr(5)) : types::Json();
  }
  // A pairing link's secret.
  std::string secret() {
    // Starts a new pairing on each call, so a test that needs one secret twice has to keep it.
    auto url = ok("remote_pair_start")["url"].get<std::string>();
    return url.substr(url.find('#') + 1);
  }
  // Pairs a device named `name`; its token.
  std::string pair(const std::string& name = "Pixel") {
    types::Json body = {{"secret", secret()}, {"name", name}};
    auto reply = send({.method = "POST", .path = "/api/pair", .body = types::dump(body)});
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A refused pairing gives an empty token after the failure is recorded.
    return reply.status == 200 ? reply.json()["token"].get<std::string>() : "";
  }
};

// The remote commands with a fake `tailscale` first on the PATH (or none).
struct Service {
  support::CommandEnv env;
  // The two folders come before the guards that put their paths into the environment, since
  // members are built in this order. In reverse, the variables are restored before the folders go.
  support::TempDir bin{"corvanthis-ts-bin"};
  support::TempDir fake{"corvanthis-ts"};
  support::EnvGuard path;
  support::EnvGuard script{"FAKE_TAILSCALE", fake.path().string()};

  // The fake's folder comes first and replaces the rest of the caller's PATH except for the system
  // folders. With installed false that folder stays empty.
  explicit Service(bool installed = true) : path("PATH", bin.path().string() + ":/usr/bin:/bin") {
    if (installed)
      std::filesystem::create_symlink(CORVANTHIS_SOURCE_DIR "/tests/support/bin/tailscale",
                                      bin / "tailscale");
    env.registry.manage(std::make_shared<remote::State>());
    remote::register_commands(env.dispatcher);
  }
  void file(const std::string& name, const std::string& text) {
    support::write_file(fake / name, text);
  }
  void running(const std::string& name, const std::string& ips = "[\"100.100.1.1\"]") {
    // `ips` is inserted as raw JSON, so a test can pass an empty list or several addresses. `name`
    // is not escaped and must not contain quotes.
    file("status.json",
         fmt::format(R"({{"BackendState":"Running","Self":{{"DNSName":"{}","TailscaleIPs":{}}}}})",
                     name, ips));
  }
  types::Json turn(bool on) {
    auto future = env.start("remote_set_enabled", {{"enabled", on}});
    // The bounded wait turns a command that hangs into a recorded failure with a null result.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      return types::Json();
    }
    auto answer = future.get();
    EXPECT_TRUE(answer.starts_with("<ok> ")) << answer;
    return answer.starts_with("<ok> ") ? types::Json::parse(answer.substr(5)) : types::Json();
  }
  std::string message() {
    auto info = turn(true);
    // The setting stays on even though the service could not start; the trouble shows in the
    // status alone. A missing message reads as an empty string.
    EXPECT_EQ(info["enabled"], true);
    EXPECT_EQ(info["status"]["state"], "error") << types::dump(info);
    return info["status"].value("message", "");
  }
};

} // namespace phone
