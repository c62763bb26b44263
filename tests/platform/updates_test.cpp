// update_check and update_install against a fake update server: the
// manifest's readings, the check's failures, and installing a package signed
// by a test key in place of an executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/updates/updates.h"
#include "signer.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/fake_server.h"

namespace {

namespace fs = std::filesystem;
using platform::updates::read_manifest;

struct UpdateEnv : support::AppEnv {
  support::FakeServer server;
  signer::Signer key;
  support::EnvGuard endpoint{std::string(platform::updates::kEndpointEnv), server.url()};
  support::EnvGuard pubkey{std::string(platform::updates::kPublicKeyEnv), key.public_key_file()};
  fs::path target = test.dir / "bin" / "corvanthis";

  UpdateEnv() {
    platform::updates::register_commands(dispatcher);
    support::write_file(target, "old program");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The package is offered as "corvanthis-{version}", signed as `signed_as`
  // (the offered name when empty; "-" for a comment without a file).
  void offer(const std::string& version, const std::string& package, bool tamper = false,
             bool announce_length = true, bool prehash = false, std::string signed_as = "") {
    const std::string name = "corvanthis-" + version;
    if (signed_as.empty()) signed_as = name;
    const std::string comment =
        signed_as == "-" ? "timestamp:1" : "timestamp:1\tfile:" + signed_as + "\thashed";
    support::Json manifest = {{"version", version},
                              {"notes", "Faster."},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", server.url() + "/releases/" + name + "?from=feed"},
                                  {"signature", key.signature_file(tamper ? package + "x" : package,
                                                                   prehash, comment)}}}}}};
    server.on("GET", "/velmor/latest.json", support::Reply::json(manifest));
    auto reply = support::Reply::text(package, 200, "application/octet-stream");
    if (!announce_length) reply.split(4096);
    server.on("GET", "/releases/" + name, reply);
  }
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
  EXPECT_TRUE(status->available);
  EXPECT_FALSE(status->self_update);
  EXPECT_EQ(status->download_page, "https://u.example/velmor/");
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
  EXPECT_EQ(read_manifest(R"({"version":"1","download_page":""})", "e")->download_page, "");
  EXPECT_TRUE(read_manifest(R"({"version":"1","platforms":{"linux-x86_64":{"url":"u",)"
                            R"("signature":"s"}}})",
                            "e")
                  ->self_update);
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
  env.server.on("GET", "/velmor/latest.json", support::Reply::json({{"version", "0.2.9-beta"}}));
  EXPECT_EQ(env.call("update_check").value()["available"], false);
  env.server.on("GET", "/velmor/latest.json", support::Reply::text("gone", 404));
  EXPECT_EQ(env.call("update_check").error(), "The update server answered 404 Not Found.");
  auto db = env.app.db->lock();
  auto rows = store::list_activity_db(db.conn(), 10).value();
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
    env.offer("0.3.0", "evil", true, true, prehash);
    EXPECT_EQ(env.install().error(), "Update failed: The signature does not match the update.");
    EXPECT_EQ(support::read_file(env.target), "old program");
  }

  // A valid signature of another package is no signature of this one.
  struct Replay {
    std::string signed_as, error;
  } replays[] = {
      {"corvanthis-0.2.8",
       "Update failed: The package was signed as corvanthis-0.2.8, but the update feed offers "
       "corvanthis-0.3.0."},
      {"-", "Update failed: The signature does not name its file."},
  };
  for (const auto& r : replays) {
    UpdateEnv env;
    env.offer("0.3.0", "older package", false, true, false, r.signed_as);
    EXPECT_EQ(env.install().error(), r.error);
    EXPECT_EQ(support::read_file(env.target), "old program");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(env.target.parent_path()), fs::directory_iterator()),
        1);
  }

  UpdateEnv current;
  current.offer("0.2.9", "same");
  EXPECT_EQ(current.install().error(), "Already up to date.");
  EXPECT_TRUE(current.events.empty());
}
