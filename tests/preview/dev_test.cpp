// Development servers: the plan the user reviews, the output ring and address
// detection, and live servers through corvanthis-ipc --stdin.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "preview/dev/dev.h"
#include "preview/entry/entry.h"
#include "support/fake_server.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using preview::dev::detect_url;
using support::Json;

TEST(DevUrl, DetectsLocalAddresses) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"\x1b[32m  Local: http://0.0.0.0:5173\x1b[0m", "http://127.0.0.1:5173/"},
      {"see https://[::1]:8443/app.", "https://127.0.0.1:8443/app"},
      {"HTTP://LOCALHOST:3000/x/y;", "http://localhost:3000/x/y"},
      {"at http://[::]:8080/'quoted'", "http://127.0.0.1:8080/"},
      {"http://127.0.0.1:1420/", std::nullopt},
      {"http://127.0.0.1:70000/", std::nullopt},
      {"http://example.com:3000/", std::nullopt},
      {"a \x1b]0;title\x07http://localhost:4000,", "http://localhost:4000/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_url(c.line), c.url) << c.line;
}

TEST(DevRing, CleansCutsAndCounts) {
  preview::dev::Dev dev("npm run dev");
  // Lines that are blank once escapes are removed are not stored, so the count stays 0.
  dev.push("   ");
  dev.push("\x1b[1m\x1b[0m");
  EXPECT_EQ(dev.status(0).next, 0u);
  dev.push("http://127.0.0.1:1420/ first");
  dev.push("\x1b[33mhttp://localhost:5000/\x1b[0m \t");
  dev.push("http://localhost:6000/");
  auto status = dev.status(0);
  EXPECT_EQ(status.url, "http://localhost:5000/");
  EXPECT_EQ(status.lines[1], "http://localhost:5000/");
  dev.push(std::string(500, 'x'));
  EXPECT_EQ(dev.status(3).lines.at(0).size(), 400u);
  dev.push("\xff\xfe bytes");
  EXPECT_EQ(dev.status(4).lines.at(0), "\xef\xbf\xbd\xef\xbf\xbd bytes");
  for (int i = 5; i < 1001; ++i)
    dev.push(fmt::format("line {}", i));
  status = dev.status(0);
  EXPECT_EQ(status.next, 1001u);
  ASSERT_EQ(status.lines.size(), 1000u);
  EXPECT_EQ(status.lines.front(), "http://localhost:5000/");
  EXPECT_TRUE(dev.status(1001).lines.empty());
  EXPECT_EQ(dev.status(5000).next, 1001u);
  EXPECT_EQ(dev.status(1000).lines, std::vector<std::string>{"line 1000"});
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.exited);
}

// Gives lowercase hex, two digits a byte and 64 in all, so the plan's hash is checked against a
// separate computation.
std::string sha_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest)
    out += fmt::format("{:02x}", b);
  return out;
}

TEST(DevPlan, ScriptsHooksAndHash) {
  support::TempDir dir("dev-plan");
  const std::string package = R"({"scripts":{"predev":"echo a","dev":"vite","postdev":"echo b"}})";
  support::write_file(dir.path() / "package.json", package);
  auto plan = preview::entry::dev_plan(dir.path());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->lines, (std::vector<std::string>{"npm run dev", "predev: echo a", "dev: vite",
                                                   "postdev: echo b"}));
  EXPECT_EQ(plan->warnings,
            std::vector<std::string>{"The script has before/after hooks that also run."});
  // The hashed bytes are package.json and one zero byte. An empty .npmrc adds nothing, so creating
  // one leaves the hash alone.
  EXPECT_EQ(plan->hash, sha_hex(package + std::string(1, '\0')));
  support::write_file(dir.path() / ".npmrc", "");
  EXPECT_EQ(preview::entry::dev_plan(dir.path())->hash, plan->hash);

  struct Case {
    std::string package;
    bool has_plan;
    std::string script;
    std::size_t lines;
  };
  // A blank dev script falls back to start, with one line for the command and one for the script.
  // A dev script that is not a string gives no plan, while such a predev is merely left out,
  // without a hook warning.
  const Case cases[] = {
      {R"({"scripts":{"dev":"  ","start":"node ."}})", true, "start", 2},
      {R"({"scripts":{"dev":5}})", false, "", 0},
      {R"({"scripts":{"predev":3,"dev":"vite"}})", true, "dev", 2},
      {R"({"scripts":[]})", false, "", 0},
      {"not json", false, "", 0},
  };
  fs::remove(dir.path() / ".npmrc");
  for (const auto& c : cases) {
    support::write_file(dir.path() / "package.json", c.package);
    auto p = preview::entry::dev_plan(dir.path());
    ASSERT_EQ(p.has_value(), c.has_plan) << c.package;
    if (!p) continue;
    EXPECT_EQ(p->script, c.script);
    EXPECT_EQ(p->lines.size(), c.lines);
    EXPECT_TRUE(p->warnings.empty());
  }
}

TEST(DevPlan, NpmrcEntriesAndWarnings) {
  support::TempDir dir("dev-npmrc");
  support::write_file(dir.path() / "package.json", R"({"scripts":{"dev":"vite"}})");
  // Both comment styles, blank lines, the carriage return and the unrelated color setting must
  // leave no trace in the list.
  support::write_file(dir.path() / ".npmrc", "# comment\n; other\n\n"
                                             "//registry.npmjs.org/:_authToken=abc\r\n"
                                             "always-auth=true\n"
                                             "shell = /bin/zsh\n"
                                             "Script-Shell=/bin/sh\n"
                                             "--node-options=--require x\n"
                                             "registry = https://example.test/\n"
                                             "@scope:registry=https://s.test/\n"
                                             "color=false\n");
  auto plan = preview::entry::dev_plan(dir.path());
  ASSERT_TRUE(plan);
  // Credentials are listed by key with the value hidden; the other entries appear as written.
  EXPECT_EQ(plan->npmrc, (std::vector<std::string>{
                             "//registry.npmjs.org/:_authToken = (hidden)",
                             "always-auth = (hidden)",
                             "shell = /bin/zsh",
                             "Script-Shell=/bin/sh",
                             "--node-options=--require x",
                             "registry = https://example.test/",
                             "@scope:registry=https://s.test/",
                         }));
  // Two entries name a shell and two a registry, but each kind of warning is expected once. The
  // entry with leading dashes is listed without a Node warning; the plain key below gets one.
  EXPECT_EQ(plan->warnings,
            (std::vector<std::string>{
                "This project's .npmrc changes which shell runs the script.",
                "This project's .npmrc points npm at a different package source."}));
  support::write_file(dir.path() / ".npmrc", "node-options=--x\n");
  EXPECT_EQ(preview::entry::dev_plan(dir.path())->warnings,
            std::vector<std::string>{"This project's .npmrc makes Node load extra code first."});
}

// Points the built tool at temporary data, home and project folders that live as long as this
// object. Declare it before the LiveProcess, so that the folders outlive the process object.
struct Ipc {
  support::TempDir data{"dev-ipc"};
  support::TempDir home{"dev-home"};
  support::TempDir project{"dev-project"};
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + home.path().string()};
  }
  std::vector<std::string> argv() const {
    return {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
            "--stdin"};
  }
  // Runs the tool once, with the command as arguments instead of on stdin. package.json must
  // already be written, since the hash covers its content at that moment.
  std::string plan_hash() const {
    auto out = support::run_process({support::built_program("src/shell/corvanthis-ipc"),
                                     "--data-dir", data.path().string(), "preview_dev_plan",
                                     Json{{"projectPath", project.path().string()}}.dump()},
                                    {.env = env()})
                   .out;
    return Json::parse(out).at("hash").get<std::string>();
  }
  std::string args(Json extra = Json::object()) const {
    extra["projectPath"] = project.path().string();
    return extra.dump();
  }
};

auto starts(std::string prefix) {
  return [prefix](const std::string& line) { return line.starts_with(prefix); };
}

// `k` is the command's number, counted from 1 for each LiveProcess. In "ANSWER 12 {}" the search
// starts at 7, the first digit, finds the space at 9 and parses from 10. The space that ends the
// prefix keeps 1 from matching 12. Without an answer in time the result is JSON null.
Json answer(support::LiveProcess& tool, int k) {
  auto line = tool.wait_for(starts(fmt::format("ANSWER {} ", k)), 10s);
  if (!line) return nullptr;
  return Json::parse(line->substr(line->find(' ', 7) + 1));
}

// Polls the status until `done` holds or ten seconds pass.
Json poll_status(support::LiveProcess& tool, const Ipc& ipc, int& k,
                 const std::function<bool(const Json&)>& done) {
  Json status;
  for (int i = 0; i < 200; ++i) {
    // Each poll is a numbered command, so the caller's `k` moves along and stays in step for the
    // next answer(). Asking since 0 returns all the lines still kept, not just new ones.
    tool.write("preview_dev_status " + ipc.args({{"since", 0}}) + "\n");
    status = answer(tool, ++k);
    if (done(status)) return status;
    std::this_thread::sleep_for(50ms);
  }
  // On giving up, the last status is returned for the caller's own checks to fail on.
  return status;
}

TEST(DevServer, StartStatusStopAndExit) {
  Ipc ipc;
  fs::copy_file(fs::path(CORVANTHIS_SOURCE_DIR) / "tests/support/dev_server.js",
                ipc.project.path() / "server.js");
  support::write_file(ipc.project.path() / "package.json",
                      R"({"scripts":{"dev":"node server.js"}})");
  const std::string hash = ipc.plan_hash();
  support::LiveProcess tool(ipc.argv(), ipc.env());
  // A hash that does not match the current files is refused. The refusal uses up number 1, so the
  // real start is answered as 2.
  tool.write("preview_dev_start " + ipc.args({{"shownHash", "nope"}}) + "\n");
  EXPECT_TRUE(tool.wait_for(
      [](const std::string& l) {
        return l == "ERROR 1 package.json or .npmrc changed since you looked at it. Open RUN DEV "
                    "SERVER again to review it.";
      },
      10s));
  tool.write("preview_dev_start " + ipc.args({{"shownHash", hash}}) + "\n");
  Json started = answer(tool, 2);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["lines"][0], "$ npm run dev");
  int k = 2;
  Json status = poll_status(tool, ipc, k, [](const Json& s) { return s["url"].is_string(); });
  ASSERT_TRUE(status["url"].is_string()) << status.dump();
  const std::string url = status["url"];
  const auto port = support::url_port(url);
  ASSERT_NE(port, 0) << url;
  EXPECT_EQ(status["lines"].back(), fmt::format("Local: http://0.0.0.0:{}", port));

  // Starting a server that already runs returns that one, with its lines unchanged, instead of a
  // second process.
  tool.write("preview_dev_start " + ipc.args({{"shownHash", hash}}) + "\n");
  Json again = answer(tool, ++k);
  EXPECT_EQ(again["running"], true);
  EXPECT_EQ(again["lines"], status["lines"]);

  tool.write("preview_dev_stop " + ipc.args() + "\n");
  EXPECT_EQ(answer(tool, ++k), nullptr);
  // The end is awaited by polling, apart from the answer to the stop. A stopped server has no exit
  // code, unlike one that ends by itself.
  status = poll_status(tool, ipc, k, [](const Json& s) { return s["running"] == false; });
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["exited"], true);
  EXPECT_EQ(status["exit_code"], nullptr);
  EXPECT_EQ(status["lines"].back(), "[stopped]");
  // npm runs node as a separate process, so a refused connection shows that the server itself is
  // gone and not just npm.
  EXPECT_TRUE(support::refuses(port));

  // An ended server is replaced by the next start; the session's end kills it.
  tool.write("preview_dev_start " + ipc.args({{"shownHash", hash}}) + "\n");
  EXPECT_EQ(answer(tool, ++k)["running"], true);
  status = poll_status(tool, ipc, k, [](const Json& s) { return s["url"].is_string(); });
  const auto second = support::url_port(status["url"].get<std::string>());
  ASSERT_NE(second, 0);
  tool.close_input();
  EXPECT_TRUE(tool.wait(10s));
  EXPECT_TRUE(support::refuses(second));
}

TEST(DevServer, EndWithCodeAndMissingScript) {
  Ipc ipc;
  support::write_file(ipc.project.path() / "package.json", R"({"scripts":{"start":"exit 1"}})");
  const std::string hash = ipc.plan_hash();
  support::LiveProcess tool(ipc.argv(), ipc.env());
  tool.write("preview_dev_start " + ipc.args({{"shownHash", hash}}) + "\n");
  EXPECT_EQ(answer(tool, 1)["command"], "npm run start");
  int k = 1;
  // `k` ends as the number of the last poll, so the two commands below are k + 1 and k + 2.
  Json status = poll_status(tool, ipc, k, [](const Json& s) { return s["running"] == false; });
  EXPECT_EQ(status["exit_code"], 1);
  EXPECT_EQ(status["lines"].back(), "[the process ended with code 1]");

  // The hash is now out of date as well, but the missing script is what gets reported.
  support::write_file(ipc.project.path() / "package.json", R"({"scripts":{}})");
  tool.write("preview_dev_start " + ipc.args({{"shownHash", hash}}) + "\n");
  const std::string refused =
      fmt::format(R"(ERROR {} This project's package.json has no "dev" or "start" script.)", k + 1);
  EXPECT_TRUE(tool.wait_for([&](const std::string& l) { return l == refused; }, 10s));
  // Status for a folder without a server is answered with null, not with an ERROR line.
  tool.write("preview_dev_status " + Json{{"projectPath", "/no/such/folder"}, {"since", 0}}.dump() +
             "\n");
  EXPECT_EQ(answer(tool, k + 2), nullptr);
}

} // namespace
