// The fixture of the window tests of the real program with the real front
// end: the program under WebKitWebDriver in a window under Xvfb, with a fake
// local model server, a temporary home and data folder, and helpers that find,
// click, type and take screenshots as a user would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "page.h"
#include "store/sqlite.h"
#include "support/fake_server.h"
#include "support/keyring_daemon.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "webdriver.h"
#include "x11_windows.h"

namespace app_window {

namespace fs = std::filesystem;
using webdriver::Json;

inline const std::string program = std::string(CORVANTHIS_BINARY_DIR) + "/src/shell/corvanthis";
inline const std::string ipc = std::string(CORVANTHIS_BINARY_DIR) + "/src/shell/corvanthis-ipc";
// The desktop program with the real front end whose count of working agents
// a test sets.
inline const std::string test_app =
    std::string(CORVANTHIS_BINARY_DIR) + "/tests/platform/corvanthis_desktop_test_app";
inline const std::string title = "Corvanthis \u2014 Velmor Vodadaz";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
inline const fs::path artefacts = fs::path(CORVANTHIS_BINARY_DIR) / "artefacts";
inline const std::string model = "qwen3:8b";

inline support::Json token(const std::string& text) {
  return {
      {"model", model}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
}

inline support::Json done(int tokens) {
  return {{"model", model},
          {"message", {{"role", "assistant"}, {"content", ""}}},
          {"done", true},
          {"eval_count", tokens},
          {"eval_duration", 2'000'000'000},
          {"prompt_eval_count", 12},
          {"total_duration", 2'500'000'000}};
}

// A reply whose pieces come `gap` apart.
inline support::Reply slow_reply(const std::vector<std::string>& words,
                                 std::chrono::milliseconds gap) {
  std::vector<support::Json> lines;
  for (const auto& w : words)
    lines.push_back(token(w));
  lines.push_back(done(static_cast<int>(words.size())));
  support::Reply reply = support::Reply::ndjson(lines);
  reply.pace(gap);
  return reply;
}

using support::machine_is_busy;

// Marks [ms, characters shown] of a text that `count` tokens grow, which grows
// by about the same number of characters a token: the time per token from the
// first mark that shows `from` of the text to the first that shows `to` of it,
// and at least to the next mark.
inline double ms_per_token(const Json& marks, int count, double from, double to) {
  const double chars = marks.back()[1].get<double>();
  const double chars_per_token = chars / count;
  auto at = [&](double share) {
    std::size_t i = 0;
    while (i + 1 < marks.size() && marks[i][1].get<double>() < share * chars)
      ++i;
    return i;
  };
  std::size_t i0 = std::min(at(from), marks.size() - 2);
  std::size_t i1 = std::max(i0 + 1, at(to));
  double tokens = (marks[i1][1].get<double>() - marks[i0][1].get<double>()) / chars_per_token;
  return tokens > 0 ? (marks[i1][0].get<double>() - marks[i0][0].get<double>()) / tokens : 0.0;
}

using webdriver::js;

class AppWindow : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    env_.emplace_back("HOME", (dir_ / "home").string());
    env_.emplace_back("XDG_DATA_HOME", (dir_ / "share").string());
    env_.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.emplace_back("CORVANTHIS_AUTOMATION", "1");
    // Core X events, so that the keys sent straight to a window arrive.
    env_.emplace_back("GDK_CORE_DEVICE_EVENTS", "1");
    fs::create_directories(dir_ / "home");
    ollama_.version("0.9.0");
    ollama_.tags(support::Json::array(
        {{{"name", model}, {"model", model}, {"size", 5'000'000'000}, {"modified_at", ""}}}));
    fs::create_directories(artefacts);
  }

  // Starts the program; the page has loaded and the endpoint setting points
  // at the fake server.
  void start(const std::string& binary = program) {
    session_ = std::make_unique<webdriver::Session>(binary, std::vector<std::string>{});
    ASSERT_EQ(run("return typeof window.__CORVANTHIS__.invoke;"), "function");
    run("await window.__CORVANTHIS__.invoke('set_setting', {key: 'endpoint', value: " +
        js(ollama_.url()) + "});");
    go("/chat");
  }
  void stop() { webdriver::end(session_, tolerated_); }

  // A session bus of its own with a keyring daemon on it, unlocked with an
  // empty password, so that saved keys reach a real Secret Service; false
  // when either cannot be started.
  bool start_keyring() {
    auto bus = support::start_private_bus();
    if (!bus) return false;
    bus_ = bus->pid;
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address);
    fs::create_directories(dir_ / "runtime");
    chmod((dir_ / "runtime").c_str(), 0700);
    env_.emplace_back("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    auto daemon = support::start_keyring_daemon();
    if (!daemon) return false;
    keyring_ = *daemon;
    return true;
  }
  void TearDown() override {
    webdriver::end(session_, tolerated_);
    support::stop_keyring_daemon(keyring_);
    support::stop_keyring_daemon(bus_);
  }

  void go(const std::string& path) {
    session_->post("/url", Json{{"url", "corvanthis://localhost" + path}});
    ASSERT_FALSE(wait("document.querySelector('[data-testid=app-frame]')").is_null()) << path;
  }

  Json run(const std::string& body) { return webdriver::run(*session_, body); }
  // The first truthy value of `expr`, polled in the page for up to `seconds`;
  // null when it never comes.
  Json wait(const std::string& expr, int seconds = 20) {
    return webdriver::wait(*session_, expr, std::chrono::seconds(seconds));
  }
  std::string element(const std::string& css) { return webdriver::element(*session_, css); }
  void click(const std::string& css) { webdriver::click(*session_, css); }
  // The button whose text is `label`, as a user finds it; with `within`, the
  // XPath of an element, only inside that element.
  void press(const std::string& label, const std::string& within = "") {
    webdriver::press(*session_, label, within);
  }
  void type(const std::string& css, const std::string& text) {
    webdriver::type(*session_, css, text);
  }

  // How much slower than 60 frames a second the window draws with nothing
  // else going on (at least 1): what timing budgets are scaled by.
  double idle_load() {
    const Json p95 =
        run("const f = []; let last = performance.now();"
            "await new Promise(done => { const tick = (t) => { f.push(t - last);"
            " last = t; if (f.length < 60) requestAnimationFrame(tick); else done(); };"
            " requestAnimationFrame(tick); });"
            "f.sort((a, b) => a - b); return f[Math.floor(f.length * 0.95)];");
    return p95.is_number() ? std::max(1.0, p95.get<double>() / (1000.0 / 60)) : 1.0;
  }

  // Sets the value of an input or select as a user's typing or choice does,
  // so that React sees it.
  void fill(const std::string& css, const std::string& value) {
    ASSERT_TRUE(wait(webdriver::live_element(css)).is_object()) << css;
    run("const el = document.querySelector(" + js(css) +
        ");"
        "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, " +
        js(value) +
        ");"
        "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input',"
        " {bubbles: true}));");
  }

  // Chooses `model` in the model picker of test id `picker` once it lists it.
  void choose_model(const std::string& picker, const std::string& model) {
    const std::string option = "[data-testid=" + picker + "] option[value=" + js(model) + "]";
    ASSERT_TRUE(wait("document.querySelector(" + js(option) + ")").is_object()) << model;
    fill("[data-testid=" + picker + "]", model);
  }

  // The window as a PNG under the build tree's artefacts.
  void screenshot(const std::string& name) {
    webdriver::screenshot(*session_, artefacts / (name + ".png"));
  }

  // Moves to a page as the user does, through the page list: the page's
  // state lives on.
  void nav(const std::string& path) {
    click("nav a[href=" + js(path) + "]");
    ASSERT_EQ(wait("location.pathname === " + js(path)), true) << path;
  }

  // The program started with `folder` added as a project, on the projects
  // page once its Ship button is enabled; the script expression of that button.
  std::string start_with_repository(const fs::path& folder) {
    start();
    call("add_project", {{"path", folder.string()}});
    go("/projects");
    const std::string button =
        "[...document.querySelectorAll('button')].find(b => b.textContent === 'Ship')";
    EXPECT_EQ(wait(button + "?.disabled === false"), true);
    return button;
  }

  fs::path data() const { return dir_ / "share/org.corvanthis.desktop"; }

  // One call through the real dispatcher on the data folder, as another
  // writer of the same database.
  support::Json call(const std::string& command, const support::Json& args) {
    auto r = support::run_process({ipc, "--data-dir", data().string(), command, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.exit_code == 0 ? support::Json::parse(r.out) : support::Json();
  }
  std::vector<std::string> stored_contents(const std::string& id) {
    std::vector<std::string> out;
    support::Json chat = call("get_chat", {{"id", id}});
    if (chat.is_object())
      for (const auto& m : chat["messages"])
        out.push_back(m["content"].get<std::string>());
    return out;
  }
  std::string open_chat_id() {
    return wait("new URLSearchParams(location.search).get('id')").get<std::string>();
  }

  // The program's pid: the one whose environment holds this test's HOME.
  long program_pid() {
    const std::string home = "HOME=" + (dir_ / "home").string();
    for (int i = 0; i < 200; ++i) {
      for (const auto& w : x11_windows::mapped_windows()) {
        if (w.title != title) continue;
        std::string env = support::read_file("/proc/" + std::to_string(w.pid) + "/environ");
        for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
          if (env.compare(at, home.size() + 1, home + '\0') == 0) return w.pid;
          if (env.find('\0', at) == std::string::npos) break;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  std::optional<x11_windows::MappedWindow> window_of(long pid, const std::string& name) {
    for (const auto& w : x11_windows::mapped_windows())
      if (w.pid == pid && w.title == name) return w;
    return std::nullopt;
  }
  static bool alive(long pid) {
    std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
  }

  void pick_model() {
    choose_model("model-picker", model);
    EXPECT_EQ(wait("document.querySelector('[data-testid=model-picker]').value === " + js(model)),
              true);
  }

  // Texts of toolkit complaints the test itself causes (see webdriver::end).
  std::vector<std::string> tolerated_;
  support::TempDir dir_{"corvanthis-app-window"};
  std::list<support::EnvGuard> env_;
  support::FakeOllama ollama_;
  std::unique_ptr<webdriver::Session> session_;
  pid_t keyring_ = 0, bus_ = 0;
};

} // namespace app_window
