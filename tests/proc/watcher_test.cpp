// Children end with the program that started them, on real processes: a
// helper program killed with SIGKILL, and corvanthis-ipc killed during an
// external agent run with a tool server connected.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agents.h"
#include "support/git_repo.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Checks the condition before the deadline, so it runs at least once whatever the limit. The limit
// bounds the repeated 10 ms waits, not the time one check takes, and false comes only after a
// failed check past the deadline.
template <class F> bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool alive(int pid) {
  // The state letter follows the program name, which stands in parentheses and may itself hold
  // spaces or parentheses. Searching for the last ')' copes with that: in "12 (a) b) S 1" it lands
  // after "b", and two characters on is 'S'. Text without a ')', such as an empty one, counts as
  // not alive.
  const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Running processes whose command line holds `tag`.
std::vector<int> processes_with(const std::string& tag) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process ids; the rest of /proc is passed over, which also keeps
    // std::stoi below from throwing on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = support::read_file(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes. With spaces instead, a tag can span two
    // arguments, as "--tag <path>" does below.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // A process may have ended since its command line was read, so its state is checked again
    // before it is listed.
    if (cmdline.find(tag) != std::string::npos && alive(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

// Reading stops at the first text that is not an integer: "12 34\n" gives {12, 34}, and empty text
// gives an empty list, so callers check the size or use at().
std::vector<int> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<int> out;
  for (int n; in >> n;)
    out.push_back(n);
  return out;
}

TEST(Watcher, AKilledProgramTakesItsChildrenTheirGroupsItsSecretsAndItsTemporaryFoldersAlong) {
  // Without the watcher only the children themselves end (their parent-death
  // signal); what they started lives on.
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "bare");
    support::TempDir folder{"proc-watch"};
    support::LiveProcess helper({support::built_program("tests/proc/proc_watch_helper"),
                                 watched ? "watched" : "bare", folder.path().string()});
    // The helper prints "ready" after closing FOLDER/lone, so that file is complete from here on.
    // FOLDER/pids comes from the shell at its own pace and needs the separate wait below.
    ASSERT_TRUE(helper.wait_for([](const std::string& l) { return l == "ready"; }, 10s));
    // The shell writes pids.tmp and renames it, so once pids exists it already holds both numbers.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "pids"); }));
    const auto pids = numbers(support::read_file(folder / "pids"));
    ASSERT_EQ(pids.size(), 2u);
    const int shell = pids[0], grandchild = pids[1];
    const int lone = numbers(support::read_file(folder / "lone")).at(0);
    // Its thread has ended; the child lives on, tied to the program instead.
    std::this_thread::sleep_for(100ms);
    // Linux sends the parent-death signal when the creating thread ends, not the whole process. A
    // child tied straight to the finished thread would be dead by now, hence the pause before this
    // check.
    EXPECT_TRUE(alive(lone));
    EXPECT_TRUE(alive(shell) && alive(grandchild));
    // The helper writes the secret in watched mode only, so in bare mode its absence is the
    // expected state.
    EXPECT_EQ(fs::exists(folder / "secret"), watched);

    ::kill(helper.pid(), SIGKILL);
    ASSERT_TRUE(helper.wait(5s));
    EXPECT_TRUE(support::group_ends(lone));
    EXPECT_TRUE(eventually([&] { return !alive(shell); }));
    if (watched) {
      // The shell's pid doubles as its group id, so this covers the background sleep too, which
      // the parent-death signal does not reach.
      EXPECT_TRUE(support::group_ends(shell));
      EXPECT_TRUE(eventually([&] { return !fs::exists(folder / "secret"); }));
      // Its temporary folder goes, read-only inside, and never through the link.
      const fs::path entry = support::read_file(folder / "entry");
      EXPECT_TRUE(entry.filename().string().starts_with("corvanthis-sandbox-"));
      // symlink_status looks at the path itself without following a link, so a dangling link left
      // in its place would still count as existing.
      EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(entry)); }));
      EXPECT_EQ(support::read_file(folder / "outside/kept"), "kept");
    } else {
      // The sleep was started by the shell, not by the helper, so it outlives both here. The
      // negative pid then kills the shell's whole group; otherwise the sleep would run on for up
      // to 300 seconds and its group would linger after the test.
      EXPECT_TRUE(alive(grandchild));
      ::kill(-shell, SIGKILL);
    }
    // The watcher, a copy of the helper, has gone too.
    EXPECT_TRUE(eventually([&] { return processes_with(folder.path().string()).empty(); }));
  }
}

TEST(Watcher, KillingTheIpcToolEndsTheAgentProgramTheToolServerTheirChildrenAndTheTokenFile) {
  support::TempDir root{"proc-watch-ipc"};
  const fs::path home = root / "home", tmp = root / "tmp", pids = root / "pids";
  for (const auto& folder : {home / ".corvanthis", tmp, pids})
    fs::create_directories(folder);
  // The prefix matters: the tool's own command line also holds the root path, in "--data-dir
  // <root>/data", and a search for the bare path would count it as a tool server.
  const std::string tag = "--tag " + root.path().string();
  const Json server = {{"args", {"--child", "--tag", root.path().string()}},
                       {"command", support::built_program("tests/support/fake_mcp_server")},
                       {"enabled", true},
                       {"env", {{"TOKEN", "s3cret-value"}}},
                       {"trusted", true}};
  support::write_file(home / ".corvanthis" / "mcp.json",
                      Json{{"mcpServers", {{"tools", server}}}}.dump());
  support::FakeAgents agents({"claude"});
  support::GitRepo repo;
  // TMPDIR points into the test's own folder, so the token files found there later cannot come
  // from another program using the system's temporary folder.
  std::vector<std::string> env = {
      "HOME=" + home.string(),  "XDG_DATA_HOME=" + (home / "data").string(),
      "TMPDIR=" + tmp.string(), "PATH=" + agents.path_env(),
      "FAKE_CLAUDE=sleep",      "FAKE_CLAUDE_PIDS=" + pids.string()};
  env.insert(env.end(), support::GitRepo::env().begin(), support::GitRepo::env().end());
  support::LiveProcess tool({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                             (root / "data").string(), "--stdin"},
                            env);
  // Answers carry the number of the input line they belong to, counted from 1. The space after the
  // number keeps "ANSWER 1 " from matching "ANSWER 10 ". Errors match as well, so a refused
  // request fails at once with its text instead of after 30 seconds.
  const auto answered = [&](int line) {
    return tool.wait_for(
        [&](const std::string& l) {
          return l.starts_with(fmt::format("ANSWER {} ", line)) ||
                 l.starts_with(fmt::format("ERROR {} ", line));
        },
        30s);
  };
  // The server is connected before the agent starts, so both are running when the tool is killed.
  tool.write("mcp_connect {\"name\":\"tools\"}\n");
  auto connected = answered(1);
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find("\"status\":\"ok\""), std::string::npos) << *connected;
  // dump() without an indent gives a single line, which the line-based input needs; the newline at
  // the end closes the request.
  tool.write("agent_start " +
             Json{{"config",
                   {{"project_path", repo.path().string()},
                    {"model", ""},
                    {"objective", "look"},
                    {"access", "auto"},
                    {"harness", "claude"},
                    {"mcp", true}}},
                  {"onEvent", "__CHANNEL__:1"}}
                 .dump() +
             "\n");
  auto started = answered(2);
  ASSERT_TRUE(started && started->starts_with("ANSWER 2 ")) << started.value_or("");

  // The fake writes its file after creating it: wait for both numbers.
  std::vector<int> program;
  ASSERT_TRUE(eventually(
      [&] {
        // An empty folder has no first entry to dereference, so this check must come before the
        // read.
        if (fs::is_empty(pids)) return false;
        program = numbers(support::read_file(fs::directory_iterator(pids)->path()));
        return program.size() >= 2;
      },
      30s));
  ASSERT_EQ(program.size(), 2u);
  const auto servers = processes_with(tag);
  // Exactly one match means the server's own child does not show the tag; it is covered through
  // the server's process group at the end.
  ASSERT_EQ(servers.size(), 1u);
  std::vector<fs::path> tokens;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("corvanthis-mcp-"))
      tokens.push_back(entry.path());
  ASSERT_EQ(tokens.size(), 1u);
  // Named "corvanthis-mcp-<uuid>.json" in the temporary folder, private.
  EXPECT_EQ(tokens[0].filename().string().size(), std::string("corvanthis-mcp-.json").size() + 36);
  EXPECT_EQ(tokens[0].extension(), ".json");
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for group or others.
  struct stat info {};
  ASSERT_EQ(::stat(tokens[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ::kill(tool.pid(), SIGKILL);
  ASSERT_TRUE(tool.wait(10s));
  EXPECT_TRUE(support::group_ends(program[0])); // the agent program and its child
  EXPECT_TRUE(support::group_ends(servers[0])); // the tool server and its child
  EXPECT_TRUE(eventually([&] { return !fs::exists(tokens[0]); }));
  // The data folder is on the tool's command line, and a forked copy of the tool shows the same
  // one, so an empty result means that neither is left.
  EXPECT_TRUE(eventually([&] { return processes_with((root / "data").string()).empty(); }));
}

} // namespace
