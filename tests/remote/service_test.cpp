// Turning the phone server on when Tailscale is missing or not ready: every
// refusal lands in the status and the log, nothing is left running, and the
// address and port rules.
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "phone.h"
#include "remote/bind/bind.h"
#include "remote/tailscale/tailscale.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using phone::Service;

// Starts with the bracket that closes the reason, as in "Tailscale is not running (timed out" +
// this. When there is no reason the message has no brackets, so that case is written out in full
// below.
const std::string kNotRunning =
    "). Open Tailscale, then turn Remote on again. Nothing is being served.";

// The same text must appear in the status and, after a fixed prefix, in the log. The setting stays
// true although the start failed: it records what the user asked for, not what is running.
TEST(RemoteStart, WithoutTailscaleSaysHowToGetIt) {
  Service s(/*installed=*/false);
  const std::string text = s.message();
  EXPECT_EQ(text, remote::tailscale::not_installed());
  EXPECT_TRUE(
      text.starts_with("Tailscale isn't installed on this computer. Install it from https://"));
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "warn remote Remote did not start: " + text),
            rows.end());
  EXPECT_EQ(*s.env.t.get("remote_enabled"), true);
}

// Each row sets what the fake program prints on its two outputs. The reason in brackets comes from
// the error output, with the token after Bearer hidden and the line end dropped. A name made only
// of dots is empty once trimmed and counts as no name.
TEST(RemoteStart, TailscaleThatIsNotReady) {
  struct Case {
    std::string status, err, message;
  };
  const Case cases[] = {
      {R"({"BackendState":"NeedsLogin"})", "",
       "Tailscale is installed but not signed in. Open Tailscale, sign in, then turn Remote on "
       "again. Nothing is being served."},
      {R"({"BackendState":"Starting"})", "",
       "Tailscale is not connected yet (state: Starting). Wait a moment or open Tailscale, then "
       "turn Remote on again. Nothing is being served."},
      {"not json", "boom Bearer abc.def\n",
       "Tailscale is not running (boom Bearer [redacted]" + kNotRunning},
      {"", "",
       "Tailscale is not running. Open Tailscale, then turn Remote on again. Nothing is being "
       "served."},
      {R"({"BackendState":"Running","Self":{"DNSName":"..."}})", "",
       "Tailscale did not report a name for this computer. Turn on MagicDNS in the Tailscale admin "
       "console → DNS, then turn Remote on again."},
  };
  for (const auto& c : cases) {
    // A new service for each row, so no file from the row before is left for the fake to read.
    Service s;
    s.file("status.json", c.status);
    if (!c.err.empty()) s.file("status.err", c.err);
    EXPECT_EQ(s.message(), c.message) << c.status;
  }
}

TEST(RemoteStart, TheAddressAndTheName) {
  struct Case {
    std::string name, ips;
    std::optional<std::string> ip;
    std::string message; // a prefix
  };
  const Case cases[] = {
      {"box.tail0.ts.net.", "[]", "10.0.0.5\n",
       "10.0.0.5 is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote "
       "will not listen on it."},
      {"box.tail0.ts.net", "[]", "\n", "\"\" is not an IP address."},
      {"box.tail0.ts.net", R"(["fd7a:115c:a1e0::1","100.64.0.7"])", std::nullopt,
       "Could not listen on 100.64.0.7:47821: "},
      {"box.tail0.ts.net", R"(["fd7a:115c:a1e0::1"])", std::nullopt,
       "Tailscale has no address for this computer yet. Check that it is connected, then turn "
       "Remote on again."},
      {"-bad.ts.net", "[]", "100.100.1.1\n",
       "Tailscale reported an unexpected name for this computer (\"-bad.ts.net\"), so no "
       "certificate was requested."},
  };
  for (const auto& c : cases) {
    Service s;
    s.running(c.name, c.ips);
    if (c.ip) s.file("ip", *c.ip);
    EXPECT_TRUE(s.message().starts_with(c.message)) << s.message();
    // The name is refused before anything is written, so not even the folder exists. A leading
    // dash matters because a command line could take such a name for an option.
    if (c.name.starts_with("-")) {
      EXPECT_FALSE(std::filesystem::exists(s.env.t.app.data_dir / "remote"));
    }
  }
  Service s;
  s.running("box.tail0.ts.net");
  s.file("ip", "100.100.1.1\n");
  // Only the first line of the error goes into the message: "more" must not follow "cert denied".
  s.file("cert.err", "cert denied\nmore");
  EXPECT_TRUE(s.message().starts_with("Tailscale could not get an HTTPS certificate: cert denied. "
                                      "Enable HTTPS in the Tailscale admin console → DNS ("));
}

// A program that is found but fails to run, or never finishes, must end in an ordinary status
// message and must not leave a process behind.
TEST(RemoteStart, AProgramThatCannotRunOrHangs) {
  {
    Service s(/*installed=*/false);
    support::write_file(s.bin / "tailscale", "#!/bin/sh\n");
    // Replaces the whole mode, so the file has no execute bit. It is found but cannot be started,
    // which is reported as not running and not as not installed.
    std::filesystem::permissions(s.bin / "tailscale", std::filesystem::perms::owner_read);
    EXPECT_EQ(s.message(), "Tailscale is not running (Permission denied" + kNotRunning);
  }
  Service s;
  // The fake would finish by itself after 11 seconds. Staying under that below proves that the
  // call was cut short.
  s.file("sleep", "11");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.message(), "Tailscale is not running (timed out" + kNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  // The fake's shell and its sleep were killed with their group.
  auto left = support::run_process({"/usr/bin/env", "pgrep", "-f", s.fake.path().string()});
  EXPECT_EQ(left.out, "");
}

// Switching off must close the port before the command returns, and the log row is written only
// when there was something to stop.
TEST(RemoteStop, WithNothingRunning) {
  phone::Server s; // a loopback server holds a pending secret
  const std::string secret = s.secret();
  auto info = s.ok("remote_set_enabled", {{"enabled", false}});
  EXPECT_EQ(info["status"], types::Json({{"state", "off"}}));
  EXPECT_TRUE(support::refuses(s.port));
  auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote Remote is off."), rows.end());
  // Again with nothing recorded: no second row.
  s.ok("remote_set_enabled", {{"enabled", false}});
  rows = s.env.activity();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "info remote Remote is off."), 1);
}

// Many switches run at once and may finish in any order, so the test compares the final state with
// the stored setting and not with the call that was started last.
TEST(RemoteStop, RacingSwitchesEndAsTheStoredSettingSays) {
  phone::Service s;
  s.running("box.tail0.ts.net");
  s.file("ip", "100.100.1.1\n");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<std::string>> calls;
    // Half the calls switch on and half off. The last one started has i = 19: it switches on in
    // round 0 (19 is odd) and off in round 1 (20 is even).
    for (int i = 0; i < 20; ++i)
      calls.push_back(s.env.start("remote_set_enabled", {{"enabled", (i + round) % 2 == 1}}));
    for (auto& call : calls)
      ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto answer = s.env.call("remote_status", {});
    ASSERT_TRUE(answer.starts_with("<ok> ")) << answer;
    // Skips the five characters of "<ok> " to reach the JSON.
    auto info = types::Json::parse(answer.substr(5));
    // Off: stopped. On: a start was made (here it fails to listen).
    if (info["enabled"] == false)
      EXPECT_EQ(info["status"]["state"], "off") << answer;
    else
      EXPECT_NE(info["status"]["state"], "off") << answer;
  }
  // The race made plain: a switch-off whose stop comes after a later
  // switch-on's start leaves that start standing.
  EXPECT_EQ(s.turn(true)["status"]["state"], "error");
  // Calling stop directly while the stored setting is on plays the late stop. It must look at the
  // setting and do nothing, so the error from the start remains.
  remote::stop({.registry = &s.env.registry, .runtime = &s.env.runtime});
  EXPECT_EQ(types::Json::parse(s.env.call("remote_status", {}).substr(5))["status"]["state"],
            "error");
}

// A value that is not a JSON integer from 1024 to 65535 gives the default 47821. That includes the
// text "8080" and the float 8080.0, and also 65536 and -1, which would wrap to 0 and 65535 if
// simply cast to 16 bits.
TEST(RemotePort, UsesIntegersFrom1024) {
  support::TestApp t;
  struct Case {
    std::optional<types::Json> value;
    std::uint16_t port;
  };
  const Case cases[] = {{std::nullopt, 47821}, {1023, 47821},   {1024, 1024},
                        {65535, 65535},        {65536, 47821},  {-1, 47821},
                        {"8080", 47821},       {8080.0, 47821}, {8080, 8080}};
  // All rows share one app, and a stored value stays until the next one replaces it. The row
  // without a value therefore has to come first.
  for (const auto& c : cases) {
    if (c.value) t.set("remote_port", *c.value);
    EXPECT_EQ(remote::remote_port(t.app), c.port) << (c.value ? types::dump(*c.value) : "absent");
  }
}

TEST(ParseBindAddr, AcceptsTailscaleAddressesOnly) {
  struct Case {
    std::string text, result;
  };
  const Case cases[] = {
      {" 100.101.102.103\n", "100.101.102.103"},
      {"100.64.0.0", "100.64.0.0"},
      {"100.127.255.255", "100.127.255.255"},
      {"fd7a:115c:a1e0::5", "fd7a:115c:a1e0::5"},
      {"100.128.0.1", "100.128.0.1 is not a Tailscale address (100.64.0.0/10 or "
                      "fd7a:115c:a1e0::/48), so Remote will not listen on it."},
      {"100.63.255.255", "100.63.255.255 is not a Tailscale address (100.64.0.0/10 or "
                         "fd7a:115c:a1e0::/48), so Remote will not listen on it."},
      {"", "\"\" is not an IP address."},
      {"box", "\"box\" is not an IP address."},
      {"100.64.0.1 x", "\"100.64.0.1 x\" is not an IP address."},
  };
  for (const auto& c : cases) {
    auto parsed = remote::bind::parse_bind_addr(c.text);
    EXPECT_EQ(parsed ? parsed->to_string() : parsed.error(), c.result) << c.text;
  }
}

TEST(ReadStatus, NamesAndAddresses) {
  using remote::tailscale::Run;
  // Stands in for a finished run of the program. Success is a parameter because the first call
  // below passes false and still expects its JSON to be used.
  auto read = [](std::string out, bool success = true) {
    return remote::tailscale::read_status(
        Run{.out = std::move(out), .err = "", .success = success});
  };
  auto found = read(R"({"BackendState":"Running","Self":{"DNSName":"box.tail0.ts.net..",)"
                    R"("TailscaleIPs":["100.64.0.1",7,"nope","fd7a:115c:a1e0::1"]}})",
                    false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "box.tail0.ts.net");
  // Of the four entries, the number 7 and the text "nope" are skipped without an error, which
  // leaves one IPv4 and one IPv6 address in their given order.
  ASSERT_EQ(found->addresses.size(), 2u);
  EXPECT_EQ(found->addresses[1].to_string(), "fd7a:115c:a1e0::1");
  EXPECT_EQ(read(R"({"BackendState":"Stopped"})").error(),
            remote::tailscale::state_help("Stopped"));
  EXPECT_TRUE(read(R"({"BackendState":"Running","Self":{"DNSName":""}})")
                  .error()
                  .starts_with("Tailscale did not report a name for this computer."));
  EXPECT_TRUE(read(R"({"BackendState":"Running","Self":[1]})")
                  .error()
                  .starts_with("Tailscale did not report"));
  // Valid JSON that is not an object is treated like a status with an empty state.
  EXPECT_EQ(read(R"([1])").error(), remote::tailscale::state_help(""));
}

} // namespace

namespace {

// The folder put first on the path is empty, so a start ends in the "not installed" error. That
// error is the sign that a start was tried; the text "true" and the number 1 must leave the state
// off.
TEST(RemoteInit, StartsOnlyWhenTheSettingIsJsonTrue) {
  for (const auto& [value, started] :
       std::vector<std::pair<types::Json, bool>>{{"true", false}, {1, false}, {true, true}}) {
    support::CommandEnv env;
    support::TempDir bin{"corvanthis-ts-bin"};
    support::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
    env.t.set("remote_enabled", value);
    remote::init({.registry = &env.registry, .runtime = &env.runtime});
    // The start runs in the background. Without this wait the status could be read before the
    // start has set it.
    env.runtime.wait_idle();
    auto& state = env.registry.get<remote::State>();
    // The status is shared with background work, so it is read under its mutex.
    std::lock_guard lock(state.status_mutex);
    EXPECT_EQ(state.status.kind, started ? remote::Status::Kind::Error : remote::Status::Kind::Off)
        << types::dump(value);
    if (started) {
      EXPECT_EQ(state.status.message, remote::tailscale::not_installed());
    }
  }
}

} // namespace
