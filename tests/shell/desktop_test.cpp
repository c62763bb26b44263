// The real `corvanthis` program under Xvfb: start-up on a prepared temporary
// folder and data folder, Ctrl+Q, the single instance and the time to the
// main window's first paint. Each test has a session bus of its own, so the
// instances of parallel tests never meet.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "x11_windows.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string program = support::built_program("src/shell/corvanthis");
const std::string ipc = support::built_program("src/shell/corvanthis-ipc");

// A running child program; killed with its group when still running at the end.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const auto& entry : env)
        ::putenv(const_cast<char*>(entry.c_str()));
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1), ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // The exit status, or nullopt when still running after `timeout` (or killed by a signal: -1).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!status_ && Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A private session bus: the test's instances are unique on it and nowhere else.
class SessionBus {
public:
  explicit SessionBus(const fs::path& dir)
      : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork",
                 "--address=unix:path=" + (dir / "bus").string(), "--print-address=1"},
                {}, dir / "bus.out"),
        address_("unix:path=" + (dir / "bus").string()) {
    for (int i = 0; i < 500 && !fs::exists(dir / "bus"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  const std::string& address() const { return address_; }

private:
  Child daemon_;
  std::string address_;
};

struct Mapped {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level windows of the process `pid`.
std::vector<Mapped> windows_of(pid_t pid) {
  std::vector<Mapped> out;
  for (const auto& w : x11_windows::mapped_windows())
    if (w.pid == pid) out.push_back({w.id, w.x, w.y, w.width, w.height});
  return out;
}

std::optional<Mapped> wait_for_window(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (auto w = windows_of(pid); !w.empty()) return w.front();
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void set_age(const fs::path& path, std::chrono::seconds age, bool link = false) {
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                       {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

class Desktop : public ::testing::Test {
protected:
  // The data folder removed; the web processes of a program that just quit
  // can still be writing their last files into it for a moment.
  void clear_share() {
    for (int i = 0; i < 100; ++i) {
      std::error_code failed;
      fs::remove_all(dir_ / "share", failed);
      if (!failed) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the data folder could not be removed";
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    env_ = {"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "share").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "TMPDIR=" + (dir_ / "tmp").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
            "CORVANTHIS_OPENROUTER_BASE=" + prices_.url(), "CORVANTHIS_AUTOMATION=0",
            // Core X events, so that the keys sent straight to a window arrive.
            "GDK_CORE_DEVICE_EVENTS=1"};
    prices_.on("GET", "/api/v1/models", support::Reply::json({{"data", support::Json::array()}}));
  }

  fs::path data() const { return dir_ / "share/org.corvanthis.desktop"; }

  std::unique_ptr<Child> launch(std::vector<std::string> args = {}, std::string log = "out") {
    args.insert(args.begin(), program);
    return std::make_unique<Child>(args, env_, dir_ / log);
  }

  // One call through the real dispatcher on the data folder.
  void call(const std::string& command, const std::string& args) {
    auto r = support::run_process({ipc, "--data-dir", data().string(), command, args});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void sql(const std::string& text) {
    auto r = support::run_process({"/usr/bin/sqlite3", (data() / "corvanthis.sqlite").string()},
                                  {.input = text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Usage rows of a provider the price list knows, that no built-in price
  // covers; `cost_source` "unpriced" leaves them for the start-up re-pricing.
  void seed_usage(int rows, const std::string& cost_source = "unpriced") {
    call("set_setting",
         R"({"key":"providers","value":[{"id":"kimi","name":"Kimi",)"
         R"("preset":"custom","base_url":"https://api.moonshot.ai/v1","enabled":true}]})");
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO usage(id, at, day, source, provider, model, input, output, cost_source) "
        "SELECT 'u' || i, 1700000000 + i, '2023-11-14', 'chat', 'kimi', 'kimi::kimi-k2', 1000, "
        "500, '" +
        cost_source + "' FROM n;");
  }

  // The rows a query of the main database prints.
  std::string query(const std::string& text) {
    return support::run_process({"/usr/bin/sqlite3", (data() / "corvanthis.sqlite").string(), text})
        .out;
  }
  // One start-up to the main window, then Ctrl+Q.
  void start_and_quit() {
    auto child = launch();
    auto window = wait_for_window(child->pid());
    ASSERT_TRUE(window) << support::read_file(dir_ / "out");
    quit(*child, *window);
  }

  // Quits a running instance with Ctrl+Q in its main window.
  void quit(Child& child, const Mapped& window) {
    x11_windows::send_ctrl_q(window.id);
    EXPECT_EQ(child.wait(10s), 0) << support::read_file(dir_ / "out");
  }

  support::TempDir dir_{"corvanthis-desktop"};
  SessionBus bus_{dir_.path()};
  support::FakeServer prices_;
  std::vector<std::string> env_;
};

} // namespace

TEST_F(Desktop, StartUpSweepsOnlyStaleEntriesOfItsOwnPrefixes) {
  const fs::path tmp = dir_ / "tmp";
  support::write_file(tmp / "corvanthis-view", "x");
  support::write_file(tmp / "x-corvanthis-chrome-1", "x");
  support::write_file(tmp / "corvanthis-chrome-f/profile", "x");
  support::write_file(dir_ / "target/kept.txt", "kept");
  fs::create_directory_symlink(dir_ / "target", tmp / "corvanthis-chrome-s");
  set_age(tmp / "corvanthis-view", 86400s);
  set_age(tmp / "x-corvanthis-chrome-1", 86400s);
  set_age(tmp / "corvanthis-chrome-f", -86400s);
  set_age(tmp / "corvanthis-chrome-s", 86400s, true);

  // The entry aged 3,599 s turns 3,600 s old a second later. The program
  // creates the data folder right after its sweep, so the folder's time tells
  // how old the entry was when swept: under a second after the ages were set it
  // stays, from a little over a second on it goes. A loaded machine rarely
  // starts that fast, so a few starts are tried for the first case.
  for (int attempt = 0; attempt < 3; ++attempt) {
    clear_share();
    support::write_file(tmp / "corvanthis-view-a/page.png", "x");
    support::write_file(tmp / "corvanthis-view-b/page.png", "x");
    set_age(tmp / "corvanthis-view-b", 3600s);
    const auto set_at = std::chrono::system_clock::now();
    set_age(tmp / "corvanthis-view-a", 3599s);
    auto child = launch();
    auto window = wait_for_window(child->pid());
    ASSERT_TRUE(window) << support::read_file(dir_ / "out");
    struct stat share {};
    ASSERT_EQ(::stat((dir_ / "share").c_str(), &share), 0);
    const auto swept_after = std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::seconds(share.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(share.st_mtim.tv_nsec))) -
                             set_at;
    EXPECT_FALSE(fs::exists(tmp / "corvanthis-view-b"));
    EXPECT_TRUE(fs::exists(tmp / "corvanthis-view"));
    EXPECT_TRUE(fs::exists(tmp / "x-corvanthis-chrome-1"));
    EXPECT_TRUE(fs::exists(tmp / "corvanthis-chrome-f/profile"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(tmp / "corvanthis-chrome-s")));
    EXPECT_EQ(support::read_file(dir_ / "target/kept.txt"), "kept");
    quit(*child, *window);
    const bool kept = fs::exists(tmp / "corvanthis-view-a/page.png");
    if (swept_after < 1s) {
      EXPECT_TRUE(kept) << "an entry aged 3,599 s was swept";
      return;
    }
    if (swept_after > 1200ms) {
      EXPECT_FALSE(kept) << "an entry aged over 3,600 s stayed";
    }
  }
}

TEST_F(Desktop, RunsCutOffByTheLastExitAreInterruptedAtStart) {
  call("agent_list", "{}");
  for (auto [id, state] : {std::pair{"cut", "waiting_approval"}, std::pair{"ended", "done"}})
    sql(fmt::format(
        "INSERT INTO agent_runs(id, config, summary, state, created_at, updated_at) VALUES "
        "('{0}', '{{\"project_path\":\"/p\",\"model\":\"m\",\"objective\":\"o\","
        "\"access\":\"ask\"}}', '{{\"id\":\"{0}\",\"objective\":\"o\",\"model\":\"m\","
        "\"project_path\":\"/p\",\"access\":\"ask\",\"state\":\"{1}\",\"steps\":0,"
        "\"tool_calls\":0,\"started_at\":\"t\"}}', '{1}', 't', 't');",
        id, state));
  start_and_quit();
  EXPECT_EQ(query("SELECT r.id || ' ' || r.state || ' ' || COALESCE(group_concat(e.event, ' '), "
                  "'-') FROM agent_runs r LEFT JOIN agent_events e ON e.run_id = r.id GROUP BY "
                  "r.id ORDER BY r.id"),
            "cut interrupted {\"type\":\"note\",\"text\":\"Corvanthis closed while "
            "this run was in progress.\"} {\"type\":\"status\",\"state\":"
            "\"interrupted\"}\nended done -\n");
}

TEST_F(Desktop, WorkThreadsWhoseFolderVanishedAreMarkedRemovedAtStart) {
  call("agent_list", "{}");
  fs::create_directories(dir_ / "copies/kept");
  support::write_file(dir_ / "copies/a-file", "not a folder");
  for (auto [id, path] : {std::pair{"gone", "copies/gone"}, std::pair{"kept", "copies/kept"},
                          std::pair{"file", "copies/a-file"}})
    sql(fmt::format("INSERT INTO threads VALUES ('{}', '/r', '', '{}', 'zq/x-1', 'abc', 't', "
                    "NULL);",
                    id, (dir_ / path).string()));
  start_and_quit();
  EXPECT_EQ(query("SELECT run_id || ' ' || (removed_at IS NOT NULL) FROM threads ORDER BY run_id"),
            "file 1\ngone 1\nkept 0\n");
}

TEST_F(Desktop, AnUncreatableDataFolderStopsStartUpWithoutAWindow) {
  support::write_file(dir_ / "share", "a file where the data folders go");
  auto child = launch();
  auto status = child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(windows_of(child->pid()).empty());
  std::string out = support::read_file(dir_ / "out");
  EXPECT_TRUE(out.starts_with("Failed to setup app: ") ||
              out.find("\nFailed to setup app: ") != std::string::npos)
      << out;
}

TEST_F(Desktop, CtrlQWithNothingWorkingQuitsWithStatusZero) {
  auto child = launch();
  auto window = wait_for_window(child->pid());
  ASSERT_TRUE(window) << support::read_file(dir_ / "out");
  x11_windows::send_ctrl_q(window->id);
  EXPECT_EQ(child->wait(10s), 0) << support::read_file(dir_ / "out");
}

TEST_F(Desktop, ASecondLaunchShowsTheFirstInstancesMainWindowAndEnds) {
  // Started hidden: no window until the second launch asks for it.
  auto first = launch({"--hidden"});
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(first->running()) << support::read_file(dir_ / "out");
  EXPECT_TRUE(windows_of(first->pid()).empty());

  auto second = launch({}, "second");
  EXPECT_EQ(second->wait(20s), 0) << support::read_file(dir_ / "second");
  auto window = wait_for_window(first->pid(), 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(windows_of(second->pid()).empty());

  // Hidden by a close while a tray host can show it again (a watcher's name
  // on the bus), then shown again by another launch.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  x11_windows::request_close(window->id);
  for (int i = 0; i < 200 && !windows_of(first->pid()).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(windows_of(first->pid()).empty());
  auto third = launch({}, "third");
  EXPECT_EQ(third->wait(20s), 0) << support::read_file(dir_ / "third");
  window = wait_for_window(first->pid(), 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(first->running());
  quit(*first, *window);
  g_object_unref(bus);
}

TEST_F(Desktop, PriceLookupAtStartFollowsTheStoredSwitch) {
  struct Case {
    const char* stored; // the JSON value of usage_openrouter_lookup, or none
    std::size_t requests;
  };
  for (auto [stored, requests] : {Case{"false", 0}, Case{nullptr, 1}}) {
    SCOPED_TRACE(stored ? stored : "unset");
    clear_share();
    seed_usage(3);
    if (stored)
      call("set_setting",
           std::string(R"({"key":"usage_openrouter_lookup","value":)") + stored + "}");
    const std::size_t before = prices_.requests().size();
    auto child = launch();
    auto window = wait_for_window(child->pid());
    ASSERT_TRUE(window) << support::read_file(dir_ / "out");
    // The fetch runs in the background; give it time to arrive.
    for (int i = 0; i < 200 && prices_.requests().size() - before < requests; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(prices_.requests().size() - before, requests);
    quit(*child, *window);
  }
}

// The proportional set size of `root` and all its descendants, in KiB.
long tree_pss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = support::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1)
      parent[std::stoi(name)] = ppid;
  }
  long total = 0;
  for (const auto& [pid, ppid] : parent) {
    pid_t up = pid;
    while (up > 1 && up != root)
      up = parent.contains(up) ? parent[up] : 0;
    if (up != root) continue;
    const std::string rollup =
        support::read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    if (auto at = rollup.find("\nPss:"); at != std::string::npos)
      total += std::strtol(rollup.c_str() + at + 5, nullptr, 10);
  }
  return total;
}

// Prints the time from exec to the first drawn page of the main window (the
// page's own pixels on screen, not the window's background colour), with an
// empty data folder and a large one, and the idle memory of all the program's
// processes. The windows of parallel tests would cover the window, so it has a
// screen of its own.
TEST_F(Desktop, TimeToFirstPaint) {
  Child xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten",
              "tcp", "-noreset"},
             {}, dir_ / "xvfb");
  // The server writes its display number on a line of its own once it takes
  // clients; its complaints about displays it could not use share the file.
  auto display_number = [&]() -> std::optional<std::string> {
    std::istringstream lines(support::read_file(dir_ / "xvfb"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
          !lines.eof())
        return line;
    return std::nullopt;
  };
  std::optional<std::string> number;
  for (int i = 0; i < 2000 && !(number = display_number()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(number) << support::read_file(dir_ / "xvfb");
  const std::string display = ":" + *number;
  support::EnvGuard own_display("DISPLAY", display);
  env_.push_back("DISPLAY=" + display);
  // A loaded machine can take seconds before the new server takes clients.
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    if (Display* d = XOpenDisplay(display.c_str()))
      ready = true, XCloseDisplay(d);
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready) << display;

  long idle_pss_kb = 0;
  auto measure = [&] {
    auto start = Clock::now();
    auto child = launch();
    auto window = wait_for_window(child->pid());
    EXPECT_TRUE(window) << support::read_file(dir_ / "out");
    if (!window) return Clock::duration::max();
    // Drawn once a few per cent of the window differ from its background.
    const int step = 8;
    const std::size_t samples = static_cast<std::size_t>((window->width + step - 1) / step) *
                                ((window->height + step - 1) / step);
    while (Clock::now() - start < 20s &&
           x11_windows::pixels_unlike(window->x, window->y, window->width, window->height,
                                      {18, 11, 8}, step)
                   .value_or(0) < samples / 50)
      std::this_thread::sleep_for(2ms);
    auto took = Clock::now() - start;
    std::this_thread::sleep_for(3s); // idle
    idle_pss_kb = std::max(idle_pss_kb, tree_pss_kb(child->pid()));
    quit(*child, *window);
    return took;
  };
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  auto empty = measure();
  const long empty_pss_kb = idle_pss_kb;
  clear_share();

  // 200 chats of 1,000 messages and 10,000 activity rows, with 100,000 priced
  // usage rows and then the same rows all unpriced (the start-up re-pricing's
  // worst case).
  std::vector<long long> large;
  for (const char* source : {"listed", "unpriced"}) {
    clear_share();
    call("set_setting", R"({"key":"usage_openrouter_lookup","value":false})");
    seed_usage(100'000, source);
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO activity(at, level, source, text) "
        "SELECT '2026-01-01T00:00:00Z', 'info', 'test', 'entry ' || i FROM n;"
        "WITH RECURSIVE m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < 1000), "
        "c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
        "INSERT INTO chats(id, title, model, messages, created_at, updated_at) "
        "SELECT 'chat-' || i, 'Chat ' || i, 'm', (SELECT json_group_array(json_object("
        "'role', 'user', 'content', 'message ' || j)) FROM m), '2026-01-01T00:00:00.000Z', "
        "printf('2026-01-01T00:%02d:00.000Z', i % 60) FROM c;");
    auto took = measure();
    EXPECT_LT(took, 20s);
    large.push_back(ms(took));
  }
  // 20,000 unpriced rows the built-in table prices: repriced after the first
  // page, which they hold back by little against the same folder once priced.
  clear_share();
  call("set_setting", R"({"key":"usage_openrouter_lookup","value":false})");
  call("set_setting",
       R"({"key":"providers","value":[{"id":"anthropic","name":"Anthropic",)"
       R"("preset":"anthropic","base_url":"https://api.anthropic.com/v1","enabled":true}]})");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO usage(id, at, day, source, provider, model, input, output, cost_source) "
      "SELECT 'u' || i, 1700000000 + i, '2023-11-14', 'chat', 'anthropic', "
      "'anthropic::claude-opus-4-5', 1000, 500, 'unpriced' FROM n;");
  const auto started = Clock::now();
  const auto repricing = ms(measure());
  EXPECT_EQ(query("SELECT COUNT(*) FROM usage WHERE cost_source = 'unpriced'"), "0\n");
  EXPECT_LT(Clock::now() - started, 20s + 5s); // the window's idle seconds and its quit
  const auto priced = ms(measure());
  if (!support::machine_is_busy()) {
    EXPECT_LE(repricing, priced * 13 / 10 + 300)
        << "repricing " << repricing << " ms, priced " << priced << " ms";
  }
  std::printf("[ time to first drawn page ] 20,000 usage rows: %lld ms while they are repriced, "
              "%lld ms once priced\n",
              static_cast<long long>(repricing), static_cast<long long>(priced));
  std::printf("[ time to first drawn page ] empty data folder: %lld ms; 200 chats of 1,000 "
              "messages, 10,000 activity and 100,000 usage rows: %lld ms priced, %lld ms "
              "unpriced\n",
              static_cast<long long>(ms(empty)), large[0], large[1]);
  std::printf("[ idle memory, all processes ] %ld MiB PSS empty, %ld MiB PSS large\n",
              empty_pss_kb / 1024, idle_pss_kb / 1024);
}

TEST_F(Desktop, AnAbortOfTheHiddenProgramLeavesACrashReport) {
  auto child = launch({"--hidden"});
  // Started once its main database and the activity log exist.
  for (int i = 0; i < 400 && !fs::exists(data() / "corvanthis.sqlite"); ++i)
    std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(child->running()) << support::read_file(dir_ / "out");
  ::kill(child->pid(), SIGABRT);
  EXPECT_EQ(child->wait(20s), -1) << "ended by the signal it was sent";
  std::vector<fs::path> reports;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data() / "crashes", ec))
    reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string name = reports[0].filename().string();
  EXPECT_EQ(name,
            fmt::format("crash-{}-{}.txt", name.substr(6, name.find('-', 6) - 6), child->pid()));
  const std::string text = support::read_file(reports[0]);
  EXPECT_TRUE(text.starts_with("Corvanthis Velmor Vodadaz 0.2.9\nlinux x86_64\ntime: ")) << text;
  for (const char* line : {"\nthread: ", "\npanic: ", "\nat: ", "\nbacktrace:\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find((dir_ / "home").string()), std::string::npos)
      << "the home folder is replaced";
}
