// The first drawn page and the idle memory of the program beside the bare
// engine, in real windows (needs a display). The program's first page is its
// traced first animation frame (CORVANTHIS_START_TRACE=1, since exec: the
// frame that draws the HTML's copy of the first page), with an empty data
// folder and a populated one (200 chats of 1,000 messages, 100,000 priced
// usage rows); beside it the frame of the live page, the script's first
// render, that was the first page before. Its peer, the bare engine, is
// bench_platform_bare_page:
// a window of the main window's size with one web view of WebKit's default
// settings on a static page, traced alike. WebKitGTK's MiniBrowser (1024x768
// with its tool bar; its first frame is the moment its page's first animation
// frame reaches a loopback listener, since the fork) is printed beside them.
// Idle PSS, and its anonymous part, is read from smaps_rollup of each process
// of the tree after each start's window has stood still on its first page,
// with the number of other processes on the machine that map the engine's
// library meanwhile: they take shares of its pages, which is why PSS moves
// between starts while anonymous memory holds; beside them every resident
// page of the tree counted once (from the page maps), what the tree would
// hold on a machine of its own. The four start in turn; median of 3 starts
// each; with --benchmark_* arguments (the smoke run) one start and a short
// idle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/assets.h"
#include "config/context.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

struct Child {
  pid_t pid = -1;
  int out = -1; // standard output and error
  Clock::time_point started;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  Child child{.started = Clock::now()};
  child.pid = fork();
  if (child.pid == 0) {
    setpgid(0, 0);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    for (const auto& entry : env)
      putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

void stop(Child& child) {
  kill(-child.pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      child.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (child.pid > 0) {
    kill(-child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  kill(-child.pid, SIGKILL); // helpers left in the group
  close(child.out);
}

// The start's milestones ("start-trace POINT N ms") printed until every one
// of `points` was, within `timeout`: each point seen by then, with its ms.
std::map<std::string, long> wait_marks(const Child& child, const std::vector<std::string>& points,
                                       std::chrono::seconds timeout) {
  const std::string trace = "start-trace ";
  std::map<std::string, long> seen;
  auto all = [&] {
    return std::all_of(points.begin(), points.end(),
                       [&](const auto& p) { return seen.contains(p); });
  };
  std::string buffer;
  auto deadline = Clock::now() + timeout;
  while (!all() && Clock::now() < deadline) {
    pollfd p{.fd = child.out, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(child.out, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!line.starts_with(trace)) continue;
      auto space = line.find(' ', trace.size());
      if (space == std::string::npos) continue;
      seen.emplace(line.substr(trace.size(), space - trace.size()),
                   std::atol(line.c_str() + space));
    }
  }
  return seen;
}

// Milliseconds from the fork to the first connection on `listener`.
std::optional<long> wait_connection(const Child& child, int listener,
                                    std::chrono::seconds timeout) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return std::nullopt;
  auto at = Clock::now();
  int fd = accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!write(fd, reply, sizeof reply - 1);
    close(fd);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - child.started).count();
}

// MiB of one kind of process. Anonymous memory is a process's own; the rest
// of PSS is its share of mapped files (libraries above all), which moves with
// how many other processes on the machine map the same files at the time.
struct Memory {
  double pss = 0, anon = 0;
  void add(const Memory& m) { pss += m.pss, anon += m.anon; }
};

// One idle reading of a process tree, by kind of process.
struct Reading {
  Memory ui, web, network, other;
  // Processes outside the tree that mapped the engine's library meanwhile.
  int sharing = 0;
  // Every resident page of the tree counted once, whoever else maps it: what
  // the tree holds on a machine of its own.
  double resident = 0;
  double total() const { return ui.pss + web.pss + network.pss + other.pss; }
  double anon() const { return ui.anon + web.anon + network.anon + other.anon; }
};

// PSS and its anonymous part of one process.
Memory memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long pss = 0, anon = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) pss = std::atol(line.c_str() + 4);
    if (line.starts_with("Pss_Anon:")) anon = std::atol(line.c_str() + 9);
  }
  return {static_cast<double>(pss) / 1024.0, static_cast<double>(anon) / 1024.0};
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether `pid` maps the web engine's library.
bool maps_engine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find("libwebkit2gtk-") != std::string::npos) return true;
  return false;
}

// Adds the physical frames of the resident pages of `pid` to `frames`, from
// its page map (frame numbers need root: without, nothing is added).
void add_frames(pid_t pid, std::unordered_set<std::uint64_t>& frames) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int map = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (map < 0) return;
  std::ifstream smaps(proc + "/smaps");
  std::uint64_t start = 0, end = 0;
  std::vector<std::uint64_t> entries(65536);
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
      start = a, end = b;
      continue;
    }
    // Only mappings with resident pages: the engine reserves gigabytes that
    // hold none.
    if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) continue;
    for (std::uint64_t page = start / 4096; page < end / 4096;) {
      const std::size_t count = std::min<std::uint64_t>(entries.size(), end / 4096 - page);
      const ssize_t got = pread(map, entries.data(), count * 8, static_cast<off_t>(page * 8));
      if (got <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i)
        if (entries[i] >> 63 && (entries[i] & ((1ULL << 55) - 1)) != 0)
          frames.insert(entries[i] & ((1ULL << 55) - 1));
      page += static_cast<std::uint64_t>(got) / 8;
    }
  }
  close(map);
}

// The memory of `root` and every process below it, by kind.
Reading tree_memory(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
  }
  Reading reading;
  std::unordered_set<std::uint64_t> frames;
  for (const auto& [pid, ppid] : parent) {
    bool below = false;
    for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0)
      if (p == root) below = true;
    if (!below) {
      if (pid != getpid() && maps_engine(pid)) ++reading.sharing;
      continue;
    }
    const Memory m = memory(pid);
    add_frames(pid, frames);
    std::string name = comm(pid);
    if (pid == root)
      reading.ui.add(m);
    else if (name.starts_with("WebKitWebProces"))
      reading.web.add(m);
    else if (name.starts_with("WebKitNetworkPr"))
      reading.network.add(m);
    else
      reading.other.add(m);
  }
  reading.resident = static_cast<double>(frames.size()) * 4.0 / 1024.0;
  return reading;
}

struct Result {
  std::vector<long> first_page;
  // From the load's commit to the first frame: the page's own work.
  std::vector<long> after_commit;
  // The live page's first frame (the program's only), and after the commit.
  std::vector<long> live_page, live_after_commit;
  std::vector<Reading> idle; // one a start
};

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The reading of median total PSS; `readings` is not empty.
const Reading& median_reading(const std::vector<Reading>& readings) {
  std::vector<const Reading*> sorted;
  for (const Reading& r : readings)
    sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [](const Reading* a, const Reading* b) { return a->total() < b->total(); });
  return *sorted[sorted.size() / 2];
}

// What the sqlite3 shell prints for `sql` on the database `file`.
std::string sqlite(const fs::path& file, const std::string& sql) {
  Child shell = spawn({"/usr/bin/sqlite3", file.string(), sql}, {});
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(shell.out, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  waitpid(shell.pid, nullptr, 0);
  close(shell.out);
  return out;
}

// The environment of a start in `dir`: its own home, data and configuration.
std::vector<std::string> home_env(const fs::path& dir, bool traced) {
  std::vector<std::string> env = {
      "HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "share").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string()};
  if (traced) env.push_back("CORVANTHIS_START_TRACE=1");
  return env;
}

// The program's first page on one data folder, in ms; -1 when none was drawn.
long first_page(const fs::path& dir, std::chrono::seconds limit, std::chrono::seconds after) {
  Child app = spawn({CORVANTHIS_PROGRAM}, home_env(dir, true));
  auto marks = wait_marks(app, {"first-frame"}, limit);
  const bool drawn = marks.contains("first-frame");
  if (drawn) std::this_thread::sleep_for(after);
  stop(app);
  return drawn ? marks["first-frame"] : -1;
}

// 100,000 usage rows the built-in table prices, left unpriced: the first page
// while they are repriced after it, beside the same folder's once priced.
void unpriced_folder(int rows, std::chrono::seconds limit) {
  bench::TempFolder dir("corvanthis-start-bench");
  fs::create_directories(dir.path / "home");
  if (first_page(dir.path, limit, std::chrono::seconds(0)) < 0) return; // makes the database
  const fs::path db = dir.path / "share/org.corvanthis.desktop/corvanthis.sqlite";
  sqlite(db, "INSERT OR REPLACE INTO settings(key, value) VALUES ('usage_openrouter_lookup', "
             "'false'), ('providers', '[{\"id\":\"anthropic\",\"name\":\"Anthropic\",\"preset\":"
             "\"anthropic\",\"base_url\":\"https://api.anthropic.com/v1\",\"enabled\":true}]');"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) +
                 ") INSERT INTO usage(id, at, day, source, provider, model, input, output, "
                 "cost_source) SELECT 'u' || i, 1700000000 + i, '2023-11-14', 'chat', "
                 "'anthropic', 'anthropic::claude-opus-4-5', 1000, 500, 'unpriced' FROM n;");
  const auto started = Clock::now();
  const long repricing = first_page(dir.path, limit, std::chrono::seconds(0));
  // The program reprices after its first page; a later start finds them priced.
  Child app = spawn({CORVANTHIS_PROGRAM}, home_env(dir.path, false));
  std::string left;
  while (Clock::now() - started < limit &&
         (left = sqlite(db, "SELECT COUNT(*) FROM usage WHERE cost_source = 'unpriced'")) != "0\n")
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop(app);
  const long priced = first_page(dir.path, limit, std::chrono::seconds(0));
  std::printf("first page with %d unpriced usage rows %ld ms, once priced %ld ms (%.2fx); "
              "unpriced rows left: %s",
              rows, repricing, priced,
              priced > 0 ? static_cast<double>(repricing) / static_cast<double>(priced) : 0.0,
              left.c_str());
}

// Whether a traced start marks the live page's frame apart from its first.
enum class LivePage { Marked, NotMarked };

// One start of a traced program: its first frame (and the live page's), and
// its idle memory when `idle` is given. False when it drew nothing within
// `limit`.
bool traced_start(const std::vector<std::string>& argv, const fs::path& dir, Result& into,
                  LivePage live, std::optional<std::chrono::seconds> idle,
                  std::chrono::seconds limit) {
  Child child = spawn(argv, home_env(dir, true));
  std::vector<std::string> points = {"first-frame"};
  if (live == LivePage::Marked) points.push_back("first-render");
  auto marks = wait_marks(child, points, limit);
  const bool drawn = marks.contains("first-frame");
  if (drawn) {
    const long committed = marks.contains("load-committed") ? marks["load-committed"] : -1;
    const long ms = marks["first-frame"];
    into.first_page.push_back(ms);
    if (committed >= 0) into.after_commit.push_back(ms - committed);
    if (marks.contains("first-render")) {
      into.live_page.push_back(marks["first-render"]);
      if (committed >= 0) into.live_after_commit.push_back(marks["first-render"] - committed);
    }
    if (idle) {
      std::this_thread::sleep_for(*idle);
      into.idle.push_back(tree_memory(child.pid));
    }
  }
  stop(child);
  return drawn;
}

// 200 chats of 1,000 messages of about 400 bytes and 100,000 priced usage
// rows over 35 days, in the database the program made in `dir`.
bool populate(const fs::path& dir, std::chrono::seconds limit) {
  fs::create_directories(dir / "home");
  if (first_page(dir, limit, std::chrono::seconds(0)) < 0) return false; // makes the database
  const fs::path db = dir / "share/org.corvanthis.desktop/corvanthis.sqlite";
  sqlite(db,
         "INSERT OR REPLACE INTO settings(key, value) VALUES ('usage_openrouter_lookup', 'false');"
         "WITH RECURSIVE m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < 1000), "
         "c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
         "INSERT INTO chats(id, title, model, messages, created_at, updated_at) "
         "SELECT 'chat-' || i, 'Chat ' || i, 'm', (SELECT json_group_array(json_object("
         "'role', CASE WHEN j % 2 THEN 'user' ELSE 'assistant' END, 'content', 'message ' || j "
         "|| ' ' || printf('%.380c', 'x'))) FROM m), '2026-01-01T00:00:00.000Z', "
         "printf('2026-01-01T00:%02d:00.000Z', i % 60) FROM c;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
         "INSERT INTO usage(id, at, day, source, provider, model, input, output, cost, "
         "cost_source) SELECT 'u' || i, CAST(strftime('%s', 'now') AS INTEGER) - i * 30, "
         "date('now', '-' || (i * 30 / 86400) || ' days'), 'chat', 'anthropic', "
         "'anthropic::claude-opus-4-5', 1000, 500, 0.05, 'listed' FROM n;");
  return sqlite(db, "SELECT COUNT(*) FROM chats") == "200\n";
}

} // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::puts("start benchmark skipped: no display");
    return 0;
  }
  bool smoke = false;
  for (int i = 1; i < argc; ++i)
    smoke |= std::string(argv[i]).starts_with("--benchmark_");
  const int starts = smoke ? 1 : 3;
  const auto idle = std::chrono::seconds(smoke ? 1 : 10);
  const auto limit = std::chrono::seconds(60);
  const config::Context context = config::build_context(config::embedded_assets());
  const std::vector<std::string> bare_argv = {BARE_PAGE_PROGRAM, std::to_string(context.main.width),
                                              std::to_string(context.main.height)};

  bench::TempFolder populated("corvanthis-start-bench");
  if (!populate(populated.path, limit)) {
    std::puts("start benchmark: the populated folder could not be made");
    return 1;
  }

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  const bool mini_browser = access(kMiniBrowser, X_OK) == 0;
  if (!mini_browser)
    std::printf("MiniBrowser not found at %s: only the bare page is measured\n", kMiniBrowser);

  Result ours, ours_populated, bare, mini;
  // Each start is read idle, the four in turn, so that each reading of ours
  // has the bare engine's from the same round beside it.
  for (int run = 0; run < starts; ++run) {
    {
      bench::TempFolder dir("corvanthis-start-bench");
      fs::create_directories(dir.path / "home");
      if (!traced_start({CORVANTHIS_PROGRAM}, dir.path, ours, LivePage::Marked, idle, limit)) {
        std::puts("start benchmark: the program drew no first page within 60 s");
        return 1;
      }
    }
    {
      bench::TempFolder dir("corvanthis-start-bench");
      fs::create_directories(dir.path / "home");
      fs::path page = dir.path / "page.html";
      std::ofstream(page) << "<!doctype html><title>Static page</title><h1>Static page</h1>"
                             "<p>A paragraph of text.</p><script>requestAnimationFrame(() => "
                             "webkit.messageHandlers.startTrace.postMessage('frame'));</script>\n";
      auto args = bare_argv;
      args.push_back("file://" + page.string());
      if (!traced_start(args, dir.path, bare, LivePage::NotMarked, idle, limit)) {
        std::puts("start benchmark: the bare engine drew no page within 60 s");
        return 1;
      }
    }
    if (!traced_start({CORVANTHIS_PROGRAM}, populated.path, ours_populated, LivePage::Marked, idle,
                      limit)) {
      std::puts("start benchmark: the program drew no populated first page within 60 s");
      return 1;
    }
    if (!mini_browser) continue;
    bench::TempFolder dir("corvanthis-start-bench");
    fs::create_directories(dir.path / "home");
    fs::path page = dir.path / "page.html";
    std::ofstream(page) << "<!doctype html><title>Static page</title><h1>Static page</h1>"
                           "<p>A paragraph of text.</p><script>requestAnimationFrame(() => {"
                           "new Image().src = 'http://127.0.0.1:"
                        << ntohs(addr.sin_port) << "/frame'; });</script>\n";
    Child browser = spawn({kMiniBrowser, "file://" + page.string()}, home_env(dir.path, false));
    if (auto ms = wait_connection(browser, listener, limit)) {
      mini.first_page.push_back(*ms);
      std::this_thread::sleep_for(idle);
      mini.idle.push_back(tree_memory(browser.pid));
    }
    stop(browser);
  }
  close(listener);

  auto row = [](const char* name, const Result& r) {
    auto figure = [](const char* what, const std::vector<long>& at,
                     const std::vector<long>& after_commit) {
      std::string runs;
      for (long ms : at)
        runs += (runs.empty() ? "" : ", ") + std::to_string(ms);
      const std::string after =
          after_commit.empty() ? "" : fmt::format(", {} ms after the commit", median(after_commit));
      return fmt::format("{} {:5} ms ({}){}", what, median(at), runs, after);
    };
    std::string line = figure("first page", r.first_page, r.after_commit);
    if (!r.live_page.empty()) line += "; " + figure("live page", r.live_page, r.live_after_commit);
    std::printf("%-22s %s\n", name, line.c_str());
    if (r.idle.empty()) return;
    const Reading& m = median_reading(r.idle);
    std::string totals, anons, sharing, resident;
    for (const Reading& each : r.idle) {
      const char* comma = totals.empty() ? "" : ", ";
      totals += fmt::format("{}{:.1f}", comma, each.total());
      anons += fmt::format("{}{:.1f}", comma, each.anon());
      sharing += fmt::format("{}{}", comma, each.sharing);
      resident += fmt::format("{}{:.1f}", comma, each.resident);
    }
    std::printf("%-22s idle MiB, the median start, PSS (anonymous): UI %.1f (%.1f)  web %.1f "
                "(%.1f)  network %.1f (%.1f)  other %.1f (%.1f)  total %.1f (%.1f)\n"
                "%-22s idle PSS by start %s, anonymous %s; other processes mapping the engine "
                "%s; resident pages counted once %s\n",
                "", m.ui.pss, m.ui.anon, m.web.pss, m.web.anon, m.network.pss, m.network.anon,
                m.other.pss, m.other.anon, m.total(), m.anon(), "", totals.c_str(), anons.c_str(),
                sharing.c_str(), resident.c_str());
  };
  unpriced_folder(smoke ? 1000 : 100'000, limit);
  row("bare engine", bare);
  row("corvanthis, empty", ours);
  row("corvanthis, populated", ours_populated);
  if (mini_browser) row("MiniBrowser", mini);
  const double peer = static_cast<double>(median(bare.first_page));
  if (peer > 0)
    std::printf("first page %.2fx the bare engine's empty, %.2fx populated; the live page "
                "%.2fx empty, %.2fx populated\n",
                static_cast<double>(median(ours.first_page)) / peer,
                static_cast<double>(median(ours_populated.first_page)) / peer,
                static_cast<double>(median(ours.live_page)) / peer,
                static_cast<double>(median(ours_populated.live_page)) / peer);
  // The target: all processes under 200 MiB, or at most the bare engine's of
  // the same round when that is higher.
  auto verdicts = [&bare](const Result& r) {
    std::string text;
    for (std::size_t i = 0; i < r.idle.size() && i < bare.idle.size(); ++i) {
      const double bound = std::max(200.0, bare.idle[i].total());
      text += fmt::format("{}{:.1f} against {:.1f} {}", text.empty() ? "" : "; ", r.idle[i].total(),
                          bound, r.idle[i].total() <= bound ? "met" : "not met");
    }
    return text;
  };
  std::printf("idle PSS by round, against 200 MiB or the bare engine's when higher: empty %s; "
              "populated %s\n",
              verdicts(ours).c_str(), verdicts(ours_populated).c_str());
  if (!bare.idle.empty() && !ours.idle.empty() && !ours_populated.idle.empty()) {
    // Shares of mapped files move by tens of MiB between starts with what
    // else maps the same libraries. Anonymous memory is each tree's own, and
    // resident pages counted once are what each would hold alone: both hold
    // steady, so they are the figures to compare between starts.
    const Reading& b = median_reading(bare.idle);
    const Reading& empty = median_reading(ours.idle);
    const Reading& full = median_reading(ours_populated.idle);
    std::printf("idle anonymous memory (each tree's own) %.2fx the bare engine's empty, %.2fx "
                "populated; populated minus empty %.1f MiB anonymous, %.1f MiB PSS\n",
                empty.anon() / b.anon(), full.anon() / b.anon(), full.anon() - empty.anon(),
                full.total() - empty.total());
    if (b.resident > 0)
      std::printf("idle resident pages counted once %.1f and %.1f MiB, %.2fx and %.2fx the bare "
                  "engine's %.1f MiB, empty and populated\n",
                  empty.resident, full.resident, empty.resident / b.resident,
                  full.resident / b.resident, b.resident);
  }
  return 0;
}
