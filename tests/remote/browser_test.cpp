// The phone's pages end to end in headless Chromium under chromedriver,
// emulating a phone (390 by 844 CSS pixels at scale 3, touch, a phone's user
// agent), against corvanthis-ipc --stdin --phone-loopback with a fake local
// model server, a saved git project and the device tokens in a real keyring.
// A screenshot of every view goes to the build tree's artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "page.h"
#include "phone.h"
#include "runs/store.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/keyring_daemon.h"
#include "support/live_process.h"
#include "webdriver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::js;
using webdriver::Json;

const fs::path kArtefacts = fs::path(CORVANTHIS_BINARY_DIR) / "artefacts";
const std::string kModel = "tiny:1b";
const std::string kPhoneAgent =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Mobile Safari/537.36";
const std::string kNotSignedIn = "Not signed in. Pair this device again from the computer.";
const std::string kCodeUsed = "This pairing code is not valid any more. Show a new QR code on the "
                              "computer and scan it again.";
// Patience of a wait in the page: the suite runs many tests at once.
constexpr auto kPatience = 45s;

// Chromium as a phone, trusting the test's certificate, keeping the
// browser's log.
webdriver::Driver phone_chromium() {
  return {.program = "chromedriver",
          .capabilities = {
              {"browserName", "chrome"},
              {"acceptInsecureCerts", true},
              {"goog:loggingPrefs", {{"browser", "ALL"}}},
              {"goog:chromeOptions",
               {{"args",
                 {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-first-run", "--disable-extensions"}},
                {"mobileEmulation",
                 {{"deviceMetrics",
                   {{"width", 390}, {"height", 844}, {"pixelRatio", 3.0}, {"touch", true}}},
                  {"userAgent", kPhoneAgent}}}}}}};
}

// Run before each document's own scripts: [ms since navigation, run rows,
// run events] whenever either count changes.
constexpr const char* kCounter = R"js(
window.__marks = [];
let rows = -1, events = -1;
new MutationObserver(() => {
  const r = document.querySelectorAll('[data-testid=run-row]').length;
  const e = document.querySelectorAll('[data-testid=run-event]').length;
  if (r === rows && e === events) return;
  rows = r;
  events = e;
  window.__marks.push([performance.now(), r, e]);
}).observe(document, {childList: true, subtree: true});
)js";

// What of the page sticks out past the viewport's width, and which controls
// are smaller than a finger.
constexpr const char* kLayout = R"js(
const w = window.innerWidth;
const clipped = (e) => {
  for (let p = e.parentElement; p && p !== document.body; p = p.parentElement)
    if (getComputedStyle(p).overflowX !== 'visible') return true;
  return false;
};
const name = (e) => e.tagName.toLowerCase() + (e.dataset.testid ? '[' + e.dataset.testid + ']' :
  e.className ? '.' + String(e.className).split(' ')[0] : '');
const wide = [], small = [];
for (const e of document.querySelectorAll('body *')) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if ((r.right > w + 0.5 || r.left < -0.5) && !clipped(e)) wide.push(name(e) + ' ' + Math.round(r.right));
  const control = e.matches('button, select, textarea, input:not([type=checkbox])');
  if (control && r.height < 43.5) small.push(name(e) + ' ' + Math.round(r.height));
}
return {width: w, scroll: document.documentElement.scrollWidth, wide: wide.slice(0, 5),
        small: small.slice(0, 5)};
)js";

class PhoneBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = keyring_.start(tmp.path());
    ASSERT_TRUE(started) << started.error();
    local.version("0.9.0");
    local.tags(support::Json::array(
        {{{"name", kModel}, {"model", kModel}, {"size", 700'000'000}, {"modified_at", ""}}}));
  }
  void TearDown() override {
    browser.reset();
    if (ipc) {
      ipc->close_input();
      EXPECT_EQ(ipc->wait(60s), 0);
    }
  }

  // The tool on the data folder with `env` (NAME=value) added, the fake
  // server as its local model server and the repository saved as a project;
  // then the browser.
  void start(const std::vector<std::string>& env = {}) {
    ipc = std::make_unique<support::LiveProcess>(
        std::vector<std::string>{support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.string(), "--stdin", "--phone-loopback", "0", "--cert",
                                 cert.cert.string(), "--key", cert.key.string()},
        env);
    call("set_setting", {{"key", "endpoint"}, {"value", local.url()}});
    project = call("add_project", {{"path", repo.path().string()}})["id"].get<std::string>();
    port = call("remote_status")["status"]["port"].get<std::uint16_t>();
    ASSERT_NE(port, 0);
    browser = std::make_unique<webdriver::Session>(phone_chromium());
    browser->post("/goog/cdp/execute", Json{{"cmd", "Page.addScriptToEvaluateOnNewDocument"},
                                            {"params", {{"source", kCounter}}}});
  }

  // The answer of one command line of the tool.
  Json call(const std::string& name, const Json& args = Json::object()) {
    ipc->write(name + " " + args.dump() + "\n");
    const int k = ++lines_;
    const std::string ok = fmt::format("ANSWER {} ", k), error = fmt::format("ERROR {} ", k);
    auto line = ipc->wait_for(
        [&](const std::string& l) { return l.starts_with(ok) || l.starts_with(error); }, 30s);
    EXPECT_TRUE(line && line->starts_with(ok)) << name << ": " << line.value_or("no answer");
    return line && line->starts_with(ok) ? Json::parse(line->substr(ok.size())) : Json();
  }

  std::string origin() const { return fmt::format("https://127.0.0.1:{}", port); }
  void open(const std::string& url) { browser->post("/url", Json{{"url", url}}); }

  Json run(const std::string& body) { return webdriver::run(*browser, body); }
  Json wait(const std::string& expr) { return webdriver::wait(*browser, expr, kPatience); }
  bool shows(const std::string& test_id) {
    return wait("document.querySelector('[data-testid=" + test_id + "]') !== null") == true;
  }
  std::string text_of(const std::string& test_id) {
    Json t =
        run("return document.querySelector('[data-testid=" + test_id + "]')?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  void click(const std::string& test_id) {
    webdriver::click(*browser, "[data-testid=" + test_id + "]");
  }
  // Chooses the option of a native select by its value.
  void choose(const std::string& test_id, const std::string& value) {
    webdriver::click(*browser, "[data-testid=" + test_id + "] option[value=" + js(value) + "]");
    EXPECT_EQ(
        wait("document.querySelector('[data-testid=" + test_id + "]').value === " + js(value)),
        true)
        << test_id;
  }
  void type(const std::string& test_id, const std::string& text) {
    const std::string css = "[data-testid=" + test_id + "]";
    ASSERT_TRUE(wait("document.querySelector(" + js(css) + ")").is_object()) << test_id;
    browser->post("/element/" + webdriver::element(*browser, css) + "/clear", Json::object());
    webdriver::type(*browser, css, text);
  }
  // A view of the phone app, as the address bar opens it.
  void view(const std::string& query) { open(origin() + "/remote?" + query); }

  // The screenshot of a view, after checking that it fits the phone's width
  // and that its controls are big enough to touch.
  void keep(const std::string& name) {
    Json layout = run(kLayout);
    EXPECT_EQ(layout["width"], 390) << name;
    EXPECT_LE(layout["scroll"].get<int>(), layout["width"].get<int>()) << name << layout.dump();
    EXPECT_EQ(layout["wide"], Json::array()) << name;
    EXPECT_EQ(layout["small"], Json::array()) << name;
    webdriver::screenshot(*browser, kArtefacts / ("phone-" + name + ".png"));
  }

  // Pairs this browser as `name` through the pairing page; the link used.
  std::string pair(const std::string& name) {
    const std::string link = call("remote_pair_start")["url"];
    open(link);
    EXPECT_TRUE(shows("pair-name"));
    type("pair-name", name);
    click("pair-submit");
    EXPECT_TRUE(shows("phone-home"));
    return link;
  }

  // Starts an agent from the start view; the run view shows it.
  void start_run(const std::string& objective, const std::string& harness = "vessric",
                 const std::string& model = kModel) {
    click("nav-home");
    click("start-open");
    EXPECT_EQ(wait("document.querySelector('[data-testid=start-project]')?.options.length > 0"),
              true);
    choose("start-project", project);
    if (harness != "vessric") choose("start-harness", harness);
    if (!model.empty()) {
      choose("start-model", model);
    }
    type("start-objective", objective);
    click("start-submit");
    EXPECT_EQ(wait("new URLSearchParams(location.search).get('view') === 'run'"), true);
  }

  // No entry of the browser's log since the last look is a refusal of the
  // page's policy (Chromium logs those from the source "security"); the
  // entries looked at.
  std::vector<std::string> expect_no_policy_violation() {
    std::vector<std::string> seen;
    for (const auto& entry : browser->post("/se/log", Json{{"type", "browser"}})) {
      seen.push_back(entry.value("message", ""));
      EXPECT_NE(entry.value("source", ""), "security") << seen.back();
      EXPECT_EQ(seen.back().find("Content Security Policy"), std::string::npos) << seen.back();
    }
    return seen;
  }

  support::TempDir tmp{"corvanthis-phone-browser"};
  support::GitRepo repo;
  fs::path data = tmp / "data" / "app";
  phone::Cert cert;
  support::FakeOllama local;
  std::unique_ptr<support::LiveProcess> ipc;
  std::unique_ptr<webdriver::Session> browser;
  std::string project;
  std::uint16_t port = 0;

private:
  support::KeyringHome keyring_;
  int lines_ = 0;
};

// Pairing, two runs started, answered and stopped, the other views, and
// losing the pairing: what a phone user does from first to last.
TEST_F(PhoneBrowser, PairsStartsAnswersAndStopsRunsThenLosesItsPairing) {
  local.on("POST", "/api/chat",
           support::Reply::json(support::FakeOllama::write_file_reply("hello.txt")));
  local.on("POST", "/api/chat", support::Reply::json(support::FakeOllama::text_reply("DONE: ok")));
  start();

  const std::string link = call("remote_pair_start")["url"];
  open(link);
  ASSERT_TRUE(shows("pair-name"));
  keep("pair");
  type("pair-name", "Bar phone");
  click("pair-submit");
  ASSERT_TRUE(shows("phone-home"));
  EXPECT_EQ(run("return location.href;"), origin() + "/remote");
  EXPECT_EQ(run("return location.hash;"), "");
  EXPECT_EQ(run("return /^[0-9a-f]{64}$/.test(localStorage.getItem('corvanthis.device_token'));"),
            true);
  const Json devices = call("remote_status")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Bar phone");
  EXPECT_EQ(wait("document.querySelector('[data-testid=phone-home] h1')?.textContent"),
            "Bar phone");
  keep("home");

  // Ask access, the default: the write waits for the phone's Allow.
  click("start-open");
  ASSERT_TRUE(shows("start-objective"));
  keep("start");
  start_run("WRITE hello");
  const std::string first = run("return new URLSearchParams(location.search).get('id');");
  ASSERT_EQ(wait("[...document.querySelectorAll('[data-testid=approval-item]')]"
                 ".some(e => e.textContent.includes('write_file'))"),
            true);
  EXPECT_EQ(wait("document.querySelector('[data-testid=run-state]')?.textContent ==="
                 " 'waiting_approval'"),
            true)
      << text_of("run-state");
  // The approval can come from the listing before the stream's rows are drawn.
  EXPECT_EQ(wait("document.querySelectorAll('[data-testid=run-event]').length >= 2"), true)
      << run("return document.querySelectorAll('[data-testid=run-event]').length;");
  keep("run-approval");
  click("approval-allow");
  EXPECT_EQ(wait("document.querySelector('[data-testid=run-state]')?.textContent === 'done'"), true)
      << text_of("run-state");
  EXPECT_EQ(support::read_file(repo / "hello.txt"), "hi");
  EXPECT_EQ(run("return document.querySelector('[data-testid=approval-item]');"), nullptr);
  keep("run-done");

  // The second run is stopped while it waits.
  local.on("POST", "/api/chat",
           support::Reply::json(support::FakeOllama::write_file_reply("again.txt")));
  start_run("WRITE hello");
  const std::string second = run("return new URLSearchParams(location.search).get('id');");
  EXPECT_NE(second, first);
  ASSERT_TRUE(shows("approval-item"));
  click("run-stop");
  EXPECT_EQ(wait("document.querySelector('[data-testid=run-state]')?.textContent === 'stopped'"),
            true)
      << text_of("run-state");
  EXPECT_FALSE(fs::exists(repo / "again.txt"));
  EXPECT_EQ(run("return document.querySelector('[data-testid=approval-item]');"), nullptr);
  keep("run-stopped");

  click("nav-home");
  webdriver::press(*browser, "Agent runs");
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=run-row]').length === 2"), true);
  const std::string rows = run("return [...document.querySelectorAll('[data-testid=run-row]')]"
                               ".map(r => r.textContent).join('\\n');");
  EXPECT_NE(rows.find("WRITE hello"), std::string::npos) << rows;
  EXPECT_NE(rows.find("done"), std::string::npos) << rows;
  EXPECT_NE(rows.find("stopped"), std::string::npos) << rows;
  keep("runs");

  // The other views, each once it has loaded.
  const std::string body = "document.body.textContent.includes";
  for (const auto& [name, query, ready] : std::vector<std::array<std::string, 3>>{
           {"approvals", "view=approvals", body + "('Nothing is waiting for you.')"},
           {"review", "view=review&id=" + first, body + "('hello.txt')"},
           {"chat", "view=chat",
            "document.querySelector('[data-testid=chat-model] option[value=" + js(kModel) + "]')"},
           {"usage", "view=usage", body + "('Per model')"}}) {
    view(query);
    EXPECT_EQ(wait("!!(" + ready + ")"), true) << name;
    keep(name);
  }

  // Shipping the first run's file: its diff, the drafted texts, the plan with
  // its hash, then that plan carried out.
  view("view=ship&id=" + first);
  ASSERT_EQ(wait(body + "('hello.txt')"), true) << run("return document.body.textContent;");
  keep("ship");
  webdriver::press(*browser, "Show diff");
  EXPECT_EQ(wait("document.querySelector('.ph-diff')?.textContent.includes('+hi')"), true);
  webdriver::press(*browser, "Draft the texts");
  EXPECT_EQ(wait("document.querySelector('textarea')?.value.length > 0"), true);
  const std::string message = run("return document.querySelector('textarea').value;");
  webdriver::press(*browser, "Review the plan");
  const Json shown = wait("[...document.querySelectorAll('p.ph-path')]"
                          ".find(p => p.textContent.startsWith('Plan '))?.textContent");
  ASSERT_TRUE(shown.is_string());
  EXPECT_EQ(shown.get<std::string>().size(), std::string("Plan ").size() + 64) << shown;
  keep("ship-plan");
  webdriver::press(*browser, "Ship this plan");
  EXPECT_EQ(wait("document.querySelector('[role=status] h2')?.textContent"), "Shipped");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), message + "\n\n");
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "hello.txt\n");
  keep("ship-done");

  // Unpaired on the computer: the next action signs the phone out.
  call("remote_revoke", {{"id", devices[0]["id"]}});
  click("nav-home");
  EXPECT_EQ(wait("location.pathname === '/pair' &&"
                 " document.querySelector('[role=status]')?.textContent"),
            kNotSignedIn);
  EXPECT_EQ(run("return document.querySelector('h1').textContent;"), "Pair this phone");
  EXPECT_EQ(run("return localStorage.getItem('corvanthis.device_token');"), nullptr);
  keep("signed-out");

  // A used code and a withdrawn one.
  const std::string withdrawn = call("remote_pair_start")["url"];
  call("remote_pair_cancel");
  for (const std::string& code : {link, withdrawn}) {
    // The pairing page is open: the code arrives as a new fragment, which
    // clears the last refusal.
    open(code);
    ASSERT_EQ(wait("location.hash === '' && !document.querySelector('[data-testid=pair-error]')"),
              true);
    ASSERT_TRUE(shows("pair-name"));
    type("pair-name", "Bar phone");
    click("pair-submit");
    EXPECT_EQ(wait("document.querySelector('[data-testid=pair-error]')?.textContent"), kCodeUsed);
  }
  EXPECT_EQ(call("remote_status")["devices"], Json::array());
  keep("code-used");
  // The refusals of the revoked token and of the used codes are in the log,
  // so it was read.
  const auto logged = expect_no_policy_violation();
  EXPECT_TRUE(std::ranges::any_of(logged, [](const std::string& m) {
    return m.find("401") != std::string::npos;
  })) << logged.size();
}

// The figures of the phone: the runs list opened with 200 runs stored, the
// compressed size of what /remote loads, and a run of 5,000 events that the
// run view follows as it streams.
TEST_F(PhoneBrowser, OpensTheRunsListQuicklyLoadsLittleAndKeepsPaceWithALongRun) {
  // 199 finished runs, older than the one started below.
  fs::create_directories(data);
  {
    auto db = store::open(data, shell::table_setups());
    ASSERT_TRUE(db) << db.error();
    for (int i = 0; i < 199; ++i) {
      types::AgentConfig config{.project_path = repo.path().string(),
                                .model = kModel,
                                .objective = fmt::format("Old run {}", i)};
      types::AgentSessionSummary summary{
          .id = fmt::format("old-{:03d}", i),
          .objective = config.objective,
          .model = kModel,
          .project_path = config.project_path,
          .state = "done",
          .started_at = fmt::format("2026-01-01T00:{:02d}:{:02d}+00:00", i / 60, i % 60)};
      auto created = runs::apply(*db, runs::Op::Create{.config = config, .summary = summary});
      ASSERT_TRUE(created) << created.error();
    }
  }
  // The run: 5,000 lines of text from a fake Claude Code, 20 every 0.1 s.
  std::string replay;
  for (int i = 1; i <= 5000; ++i)
    replay += fmt::format(
        R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"Line {} of the long run."}}]}}}})"
        "\n",
        i);
  replay += R"({"type":"result","subtype":"success","num_turns":1,"result":"All good",)"
            R"("usage":{"input_tokens":1,"output_tokens":1}})"
            "\n";
  support::write_file(tmp / "long.jsonl", replay);
  support::FakeAgents agents({"claude"});
  start({"PATH=" + agents.path_env(), "FAKE_CLAUDE=agent",
         "FAKE_AGENT_REPLAY=" + (tmp / "long.jsonl").string(), "FAKE_AGENT_PACE=20"});
  pair("Bar phone");

  // Everything the start page loads but its calls, compressed as a server would.
  open(origin() + "/remote");
  ASSERT_TRUE(shows("phone-home"));
  const Json loaded =
      run("return [...performance.getEntriesByType('navigation'), "
          "...performance.getEntriesByType('resource')].map(e => new URL(e.name))"
          ".filter(u => u.origin === location.origin && !u.pathname.startsWith('/api/'))"
          ".map(u => u.pathname + u.search);");
  ASSERT_GE(loaded.size(), 2u) << loaded.dump();
  std::size_t bytes = 0, compressed = 0;
  for (const auto& path : loaded) {
    auto file = phone::send(port, {.path = path.get<std::string>()});
    EXPECT_EQ(file.status, 200) << path;
    auto gz = support::run_process({"/usr/bin/env", "gzip", "-9", "-c"}, {.input = file.body});
    ASSERT_EQ(gz.exit_code, 0) << gz.err;
    bytes += file.body.size();
    compressed += gz.out.size();
  }
  fmt::print("[ figure ] /remote loads {} files, {} bytes, {} bytes with gzip -9: {}\n",
             loaded.size(), bytes, compressed, loaded.dump());
  EXPECT_LT(compressed, 250u * 1024);

  // The long run, followed from its start.
  start_run("Follow the long run", "claude", "");
  EXPECT_EQ(webdriver::wait(*browser,
                            "document.querySelector('[data-testid=run-state]')?.textContent"
                            " === 'done'",
                            150s),
            true)
      << text_of("run-state");
  const Json marks = run("return window.__marks.filter(m => m[2] > 0);");
  ASSERT_FALSE(marks.empty());
  const int total = marks.back()[2].get<int>();
  ASSERT_GE(total, 5000);
  // When the view first showed at least `count` events.
  auto shown = [&](int count) {
    for (const auto& m : marks)
      if (m[2].get<int>() >= count) return m[0].get<double>();
    return marks.back()[0].get<double>();
  };
  const int from = marks.front()[2].get<int>();
  const double first = shown(from + 500) - shown(from);
  const double last = shown(total) - shown(total - 500);
  fmt::print("[ figure ] {} events: 500 more after the first {} in {:.0f} ms, the last 500 in "
             "{:.0f} ms\n",
             total, from, first, last);
  EXPECT_LE(last, 2 * first);
  keep("run-long");

  // The runs list with 200 runs stored, opened from the address bar.
  EXPECT_EQ(call("agent_list").size(), 200u);
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    view("view=runs");
    ASSERT_EQ(wait("window.__marks.some(m => m[1] >= 50)"), true);
    best = std::min(best, run("return window.__marks.find(m => m[1] >= 50)[0];").get<double>());
  }
  fmt::print("[ figure ] runs list with 200 runs stored: {:.0f} ms from navigation\n", best);
  EXPECT_LT(best, support::machine_is_busy() ? 3000.0 : 1000.0);
  keep("runs-200");
  expect_no_policy_violation();
}

// Chat: the fake's reply streams into the page; a cancel ends a slow one
// part of the way, and the conversation stays in the browser.
TEST_F(PhoneBrowser, ChatStreamsTheReplyAndACancelEndsIt) {
  auto piece = [](const std::string& text) {
    return support::Json{{"model", kModel},
                         {"message", {{"role", "assistant"}, {"content", text}}},
                         {"done", false}};
  };
  const support::Json done = {{"model", kModel},
                              {"message", {{"role", "assistant"}, {"content", ""}}},
                              {"done", true},
                              {"eval_count", 3}};
  local.on("POST", "/api/chat",
           support::Reply::ndjson({piece("Hello"), piece(" from"), piece(" the fake."), done})
               .pace(100ms));
  std::vector<support::Json> slow;
  for (int i = 0; i < 100; ++i)
    slow.push_back(piece(fmt::format(" word{}", i)));
  slow.push_back(done);
  local.on("POST", "/api/chat", support::Reply::ndjson(slow).pace(300ms));
  start();
  pair("Bar phone");

  click("chat-open");
  choose("chat-model", kModel);
  type("chat-input", "hi");
  click("chat-send");
  EXPECT_EQ(wait("document.querySelector('[data-testid=chat-send]') &&"
                 " document.querySelector('[data-testid=chat-reply]')?.textContent.trim()"),
            "Hello from the fake.");
  support::Json asked;
  for (const auto& r : local.requests())
    if (r.method == "POST" && r.path == "/api/chat") asked = r.json();
  EXPECT_EQ(asked["model"], kModel);
  EXPECT_EQ(asked["messages"].back()["content"], "hi");
  keep("chat-reply");

  type("chat-input", "more");
  click("chat-send");
  EXPECT_EQ(
      wait("document.querySelector('[data-testid=chat-reply]')?.textContent.includes('word2')"),
      true);
  click("chat-cancel");
  EXPECT_EQ(wait("document.querySelector('[data-testid=chat-send]') !== null"), true);
  const std::string cut = text_of("chat-reply");
  EXPECT_EQ(cut.find("word99"), std::string::npos) << cut;
  EXPECT_EQ(local.count("POST", "/api/chat"), 2u);
  // Nothing more arrives after the end, and a reload keeps the conversation.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(text_of("chat-reply"), cut);
  view("view=chat");
  EXPECT_EQ(wait("document.querySelector('[data-testid=chat-reply]')?.textContent"), cut);
  keep("chat-cancelled");
  expect_no_policy_violation();
}

} // namespace
