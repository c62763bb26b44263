// The built-in tools on real folders: diff previews, the file and search
// tools, snapshots, the shell command and its sandbox.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "agent/context.h"
#include "agent/diff.h"
#include "agent/tools.h"
#include "evals/sandbox.h"
#include "proc/child.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::Json;

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += fmt::format("l{}\n", i);
  return out;
}

struct Folder {
  support::TempDir dir{"corvanthis-tools"};
  agent::tools::Tools tools{.root = fs::canonical(dir.path()), .sandboxed = false};
  std::string call(std::string_view name, const Json& args) {
    auto result = tools.execute_with(name, args);
    return result ? *result : "ERR " + result.error();
  }
};

TEST(Diff, Unified) {
  using agent::diff::unified;
  EXPECT_EQ(unified("f", "a\n", "a\n"), "(no changes)");
  EXPECT_EQ(unified("n", std::nullopt, "x\ny\n"),
            "--- /dev/null\n+++ b/n\n@@ -1,0 +1,2 @@\n+x\n+y\n");
  EXPECT_EQ(unified("f", "a\nb\nc\n", "a\nB\nc\n"),
            "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(unified("f", "a\nb", "a\nb\n"), "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n b\n");
  EXPECT_EQ(unified("f", "a\nb\n", ""), "--- a/f\n+++ b/f\n@@ -1,2 +1,0 @@\n-a\n-b\n");
  std::string changed = numbered(1, 100);
  changed.replace(changed.find("l50\n"), 4, "X\n");
  const auto middle = unified("f", numbered(1, 100), changed);
  EXPECT_TRUE(middle.starts_with("--- a/f\n+++ b/f\n@@ -47,7 +47,7 @@\n l47\n")) << middle;
  EXPECT_TRUE(middle.ends_with("+X\n l51\n l52\n l53\n")) << middle;
  const auto big = unified("f", std::nullopt, numbered(1, 10000));
  EXPECT_TRUE(big.ends_with("\n… preview truncated"));
  EXPECT_EQ(big.size(), 6000 + std::string_view("\n… preview truncated").size());
}

TEST(FileTools, ReadFile) {
  Folder f;
  write(f.dir / "empty", "");
  write(f.dir / "ten", numbered(1, 10));
  write(f.dir / "big", numbered(1, 1000));
  std::string binary(8001, 'a');
  binary[8000] = '\0';
  write(f.dir / "late-zero", binary);
  binary[7999] = '\0';
  write(f.dir / "bin", binary);
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"path", "empty"}}, "(file has 0 lines)"},
      {{{"path", "ten"}, {"start_line", 50}}, "(file has 10 lines)"},
      {{{"path", "ten"}, {"start_line", -5}, {"end_line", "2"}},
       "1\tl1\n2\tl2\n… 8 more lines (use start_line 3 to continue)"},
      {{{"path", "ten"}, {"start_line", 9}}, "9\tl9\n10\tl10"},
      {{{"path", "ten"}, {"end_line", 0}}, "(file has 10 lines)"},
      {{{"path", "ten"}, {"start_line", " 10 "}}, "10\tl10"},
      {{{"path", "bin"}}, "ERR bin is a binary file."},
      {{{"path", "../x"}}, "ERR Path ../x is outside the project folder."},
      {{{"path", "nope"}}, "ERR Cannot read nope: No such file or directory"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(f.call("read_file", args), expected) << args;
  EXPECT_FALSE(f.call("read_file", {{"path", "late-zero"}}).starts_with("ERR"));
  const auto big = f.call("read_file", {{"path", "big"}});
  EXPECT_TRUE(big.starts_with("1\tl1\n"));
  EXPECT_TRUE(big.ends_with("400\tl400\n… 600 more lines (use start_line 401 to continue)")) << big;
  write(f.dir / "long", std::string(50000, 'x') + "\nnext\n");
  const auto long_line = f.call("read_file", {{"path", "long"}});
  EXPECT_EQ(long_line,
            "1\t" + std::string(50000, 'x') + "\n… 1 more lines (use start_line 2 to continue)");
}

TEST(FileTools, WriteEditList) {
  Folder f;
  EXPECT_EQ(f.call("write_file", {{"path", "sub/dir/new.txt"}, {"content", "a\nb\n"}}),
            "Wrote sub/dir/new.txt (3 lines).");
  EXPECT_EQ(f.call("write_file", {{"path", "e"}, {"content", ""}}), "Wrote e (1 lines).");
  EXPECT_EQ(f.call("write_file", {{"path", "sub"}, {"content", "x"}}), "ERR sub is a directory.");
  write(f.dir / "a3", "aaa");
  write(f.dir / "a4", "aaaa");
  EXPECT_EQ(f.call("edit_file", {{"path", "a3"}, {"old_text", "aa"}, {"new_text", "b"}}),
            "Edited a3.");
  EXPECT_EQ(slurp(f.dir / "a3"), "ba");
  EXPECT_EQ(f.call("edit_file", {{"path", "a4"}, {"old_text", "aa"}, {"new_text", "b"}}),
            "ERR old_text appears 2 times; include more surrounding lines so it is unique.");
  EXPECT_EQ(f.call("edit_file", {{"path", "a4"}, {"old_text", ""}}), "ERR old_text is empty.");
  EXPECT_EQ(f.call("edit_file", {{"path", "a4"}, {"old_text", "z"}}),
            "ERR old_text was not found. Read the file and copy the text exactly.");
  write(f.dir / "latin", "caf\xe9");
  EXPECT_EQ(f.call("edit_file", {{"path", "latin"}, {"old_text", "c"}}),
            "ERR latin is not valid UTF-8 text.");

  write(f.dir / "node_modules/pkg/index.js", "");
  write(f.dir / ".DS_Store", "");
  for (int level = 1; level <= 8; ++level) {
    std::string deep;
    for (int i = 0; i < level; ++i)
      deep += "d/";
    fs::create_directories(f.dir / deep);
  }
  const auto listing = f.call("list_files", {{"path", " "}, {"depth", 1}});
  EXPECT_EQ(listing, "a3\na4\nd/\ne\nlatin\nnode_modules/\nsub/");
  const auto two = f.call("list_files", {{"path", "sub"}, {"depth", 0}});
  EXPECT_EQ(two, "dir/");
  EXPECT_NE(f.call("list_files", {{"depth", 2}}).find("node_modules/\nsub/\n  dir/"),
            std::string::npos);
  const auto deep = f.call("list_files", {{"path", "d"}, {"depth", 99}});
  EXPECT_EQ(std::count(deep.begin(), deep.end(), '\n'), 5) << deep;
  EXPECT_EQ(f.call("list_files", {{"path", "e"}}), "ERR e is not a directory.");
  for (int i = 0; i < 450; ++i)
    write(f.dir / "many" / fmt::format("f{:03}", i), "");
  const auto many = f.call("list_files", {{"path", "many"}});
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 400);
  EXPECT_TRUE(many.ends_with("\n… listing truncated"));
}

TEST(FileTools, Search) {
  Folder f;
  write(f.dir / "a.txt", "one\nfind me  \r\nnope\n");
  write(f.dir / "node_modules/m.js", "find me too\n");
  std::string bin = "find me\n";
  bin += '\0';
  write(f.dir / "bin.dat", bin);
  write(f.dir / "huge.txt", std::string(1048577, 'x') + "\nfind me\n");
  EXPECT_EQ(f.call("search", {{"pattern", "find"}}), "a.txt:2:find me");
  EXPECT_EQ(f.call("search", {{"pattern", "find"}, {"path", "node_modules"}}),
            "node_modules/m.js:1:find me too");
  EXPECT_EQ(f.call("search", {{"pattern", "^n"}, {"path", "a.txt"}}), "a.txt:3:nope");
  EXPECT_EQ(f.call("search", {{"pattern", "zzz"}}), "No matches.");
  EXPECT_TRUE(f.call("search", {{"pattern", "[a"}}).starts_with("ERR Invalid regex: "));
  std::string lots;
  for (int i = 0; i < 250; ++i)
    lots += "hit\n";
  write(f.dir / "lots/l.txt", lots);
  const auto capped = f.call("search", {{"pattern", "hit"}, {"path", "lots"}});
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 200);
  EXPECT_TRUE(capped.ends_with("lots/l.txt:200:hit\n… more matches truncated"));
}

TEST(FileTools, PreviewsAndSnapshots) {
  Folder f;
  write(f.dir / "twice", "x\nx\n");
  EXPECT_EQ(
      f.tools.preview("edit_file", {{"path", "twice"}, {"old_text", "x\nx\n"}, {"new_text", "y"}}),
      "--- a/twice\n+++ b/twice\n@@ -1,2 +1,1 @@\n-x\n-x\n+y\n");
  EXPECT_EQ(
      f.tools.preview("edit_file", {{"path", "twice"}, {"old_text", "x\n"}, {"new_text", "y"}}),
      "--- a/twice\n+++ b/twice\n-x\n-\n+y\n");
  EXPECT_EQ(f.tools.preview("run_command", {{"command", "ls"}}), "ls");
  fs::create_directories(f.dir / "one");
  auto snap = f.tools.snapshot("one/two/new.txt");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_FALSE(snap->original);
  EXPECT_EQ(snap->created_dirs, (std::vector<fs::path>{f.tools.root / "one/two"}));
  EXPECT_EQ(f.tools.snapshot("one").error(), "one is a directory.");
  EXPECT_EQ(agent::tools::int_arg({{"k", " 12 "}}, "k"), 12);
  EXPECT_EQ(agent::tools::int_arg({{"k", "1e3"}}, "k"), std::nullopt);
  EXPECT_EQ(agent::tools::int_arg({{"k", -2.9}}, "k"), -2);
  EXPECT_EQ(agent::tools::int_arg({{"k", true}}, "k"), std::nullopt);
}

TEST(FileTools, ImagePathsAndBytes) {
  Folder f;
  struct Case {
    std::string_view path;
    std::optional<std::string_view> type;
    std::string_view result;
  };
  const Case cases[] = {
      {" Hero.PNG ", std::nullopt, "Hero.PNG"},
      {"Hero.PNG", "image/png", "Hero.PNG"},
      {"a/hero.png", "image/jpeg", "a/hero.jpg"},
      {"hero.jpeg", "image/jpeg", "hero.jpeg"},
      {"hero.jpg", "image/webp", "hero.webp"},
      {"hero.jpg", "image/gif", "hero.png"},
      {"hero.gif", std::nullopt, "ERR path must end in .png or .jpg."},
      {"hero", "image/png", "ERR path must end in .png or .jpg."},
      {"../out.png", std::nullopt, "ERR Path ../out.png is outside the project folder."},
  };
  for (const auto& c : cases) {
    auto path = f.tools.image_path(c.path, c.type);
    EXPECT_EQ(path ? *path : "ERR " + path.error(), c.result) << c.path;
  }
  EXPECT_EQ(f.tools.write_bytes("new/dir/p.png", "PNG"), "new/dir/p.png");
  EXPECT_EQ(support::read_file(f.dir / "new/dir/p.png"), "PNG");
  EXPECT_EQ(f.tools.write_bytes("new", "x").error(), "new is a directory.");
}

TEST(Context, Report) {
  const auto event = agent::context::vessric(
      std::string(10, 'p'), {Json{{"type", "function"}, {"function", {{"description", "d"}}}}}, "",
      {}, 0);
  const auto& report = std::get<types::AgentEvent::Context>(event);
  ASSERT_EQ(report.items.size(), 3u);
  EXPECT_EQ(report.items[0].tokens, 3u);
  EXPECT_EQ(report.items[1].tokens, 0u);
  EXPECT_EQ(report.items[2].name, "?");
  EXPECT_EQ(report.total, report.items[0].tokens + report.items[2].tokens);
  EXPECT_FALSE(report.window);
  EXPECT_EQ(agent::context::entry_names({{"A", "1"}, {"B", ""}, {"C", "2"}}, false), "A, C");
  EXPECT_EQ(agent::context::entry_names({{"A", "1"}, {"B", ""}, {"C", "2"}}, true), "B");
}

// --- the shell command ---

agent::tools::CommandResult shell(Folder& f, const std::string& command,
                                  std::chrono::seconds limit = 120s) {
  static const std::atomic<bool> never = false;
  return f.tools.run_command(command, limit, never);
}

bool process_running(std::string_view needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos && cmdline.find("sh -lc") == std::string::npos)
      return true;
  }
  return false;
}

TEST(ShellTool, OutputAndExitCodes) {
  Folder f;
  auto result = shell(f, "head -c 8193 /dev/zero | tr '\\0' a");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "exit 0\n" + std::string(3072, 'a') +
                             "\n… output truncated (1 bytes omitted) …\n" + std::string(5120, 'a'));
  EXPECT_EQ(shell(f, "head -c 8192 /dev/zero | tr '\\0' a").text,
            "exit 0\n" + std::string(8192, 'a'));
  EXPECT_EQ(shell(f, "head -c 100000 /dev/zero | tr '\\0' a; printf END").text,
            fmt::format("exit 0\n{}\n… output truncated ({} bytes omitted) …\n{}END",
                        std::string(3072, 'a'), 100003 - 3072 - 5120, std::string(5117, 'a')));
  EXPECT_EQ(shell(f, "").text, "exit 0\n");
  result = shell(f, "exit 3");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "exit 3\n");
  EXPECT_EQ(shell(f, "kill -9 $$").text, "exit -1\n");
  EXPECT_EQ(shell(f, "echo out; sleep 0.2; echo err >&2; sleep 0.2; echo out2").text,
            "exit 0\nout\nerr\nout2\n");
  EXPECT_EQ(shell(f, "pwd").text, "exit 0\n" + f.tools.root.string() + "\n");
  result = shell(f, "echo early; sleep 30", 1s);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "Command timed out after 1s and was killed.\nearly\n");
  // Multi-byte characters at both cut points are left out whole.
  result = shell(
      f, "printf 'a%.0s' $(seq 3071); printf '\\303\\251'; head -c 8000 /dev/zero | tr '\\0' b");
  EXPECT_TRUE(
      result.text.starts_with("exit 0\n" + std::string(3071, 'a') + "\n… output truncated ("))
      << result.text.substr(0, 100);
}

TEST(ShellTool, BoundedMemoryAndStop) {
  Folder f;
  const auto status_kb = [](std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return 0L;
  };
  std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak
  const long before_kb = status_kb("VmRSS:");
  auto result = shell(f, "yes | head -c 400000000");
  EXPECT_TRUE(result.text.find("bytes omitted") != std::string::npos);
  EXPECT_LT(status_kb("VmHWM:") - before_kb, 150 * 1024);

  std::atomic<bool> stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  result = f.tools.run_command("sleep 307 & sleep 308", 120s, stop);
  stopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_running("sleep 307"));
  EXPECT_FALSE(process_running("sleep 308"));
}

bool bwrap_works() {
  return std::system(
             "bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net true >/dev/null 2>&1") == 0;
}

TEST(Sandbox, RegistrationAndArguments) {
  support::TempDir dir{"corvanthis-sandbox"};
  const fs::path root = fs::canonical(dir.path());
  EXPECT_FALSE(evals::sandbox::is_registered(root));
  {
    auto first = evals::sandbox::register_root(root.string() + "/");
    auto second = evals::sandbox::register_root(root);
    { auto dropped = std::move(second); }
    EXPECT_TRUE(evals::sandbox::is_registered(root));
  }
  EXPECT_FALSE(evals::sandbox::is_registered(root));
  // The whole list is the sandbox's own test; the shell tool relies on its ends.
  const auto args = evals::sandbox::argv(root, {"/tmp"}, "-lc", "echo 'a; b'");
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args.front(), "bwrap");
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"sh", "-lc", "echo 'a; b'"}));
}

TEST(Sandbox, ConfinesShellCommands) {
  if (!bwrap_works()) GTEST_SKIP() << "bubblewrap cannot run here (no user namespaces?)";
  support::TempDir outside{"corvanthis-outside"};
  Folder f;
  auto guard = evals::sandbox::register_root(f.tools.root);
  f.tools.sandboxed = evals::sandbox::is_registered(f.tools.root);
  ASSERT_TRUE(f.tools.sandboxed);
  support::FakeServer server;
  server.on("GET", "/", support::Reply::text("hi"));
  EXPECT_TRUE(shell(f, "echo in > inside.txt").ok);
  EXPECT_EQ(slurp(f.tools.root / "inside.txt"), "in\n");
  // A folder we may write to outside every writable root: the test program's
  // own, unless the build tree is under the temporary folder.
  const auto under_tmp = [](const fs::path& p) {
    const auto tmp = fs::weakly_canonical(fs::temp_directory_path()).string() + "/";
    const auto text = fs::weakly_canonical(p).string() + "/";
    return text.starts_with(tmp) || text.starts_with("/tmp/");
  };
  std::string target;
  for (fs::path folder :
       {fs::read_symlink("/proc/self/exe").parent_path(),
        fs::path(std::getenv("HOME") ? std::getenv("HOME") : ""), fs::path("/var/tmp")}) {
    if (folder.empty() || under_tmp(folder) || access(folder.c_str(), W_OK) != 0) continue;
    target = (folder / fmt::format("corvanthis-sandbox-probe-{}", getpid())).string();
    break;
  }
  ASSERT_FALSE(target.empty()) << "no writable folder outside the temporary folder";
  fs::remove(target);
  EXPECT_FALSE(shell(f, "echo x > " + target).ok);
  EXPECT_FALSE(fs::exists(target));
  const std::string connect = fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}'", server.port());
  f.tools.sandboxed = false;
  ASSERT_TRUE(shell(f, connect).ok) << "the loopback server must be reachable unconfined";
  f.tools.sandboxed = true;
  EXPECT_FALSE(shell(f, connect).ok);
  EXPECT_TRUE(shell(f, "echo t > \"${TMPDIR:-/tmp}/corvanthis-sandbox-ok\"").ok);
}

TEST(Sandbox, ConfinedShellStatusesAndOtherProcesses) {
  if (!bwrap_works()) GTEST_SKIP() << "bubblewrap cannot run here (no user namespaces?)";
  Folder f;
  auto guard = evals::sandbox::register_root(f.tools.root);
  f.tools.sandboxed = true;
  // The shell's own code, not bwrap's 128 plus the signal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 0", "exit 0\n"}, {"exit 137", "exit 137\n"}, {"kill -9 $$", "exit -1\n"}};
  for (const auto& [command, text] : cases)
    EXPECT_EQ(shell(f, command).text, text) << command;
  // A process of the user's is neither seen nor killed.
  auto sleeper = proc::Child::spawn({.program = "sleep", .args = {"3041"}});
  ASSERT_TRUE(sleeper);
  const auto pid = std::to_string(sleeper->pid());
  auto result = shell(f, "kill -0 " + pid + " && echo SEEN; kill -9 " + pid);
  EXPECT_EQ(result.text.find("SEEN"), std::string::npos) << result.text;
  auto still = sleeper->wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, std::nullopt);
  // What the agent left in /tmp is there for its next command.
  EXPECT_TRUE(shell(f, "echo kept > /tmp/note").ok);
  EXPECT_EQ(shell(f, "cat /tmp/note").text, "exit 0\nkept\n");

  // The session bus in /tmp answers the unconfined shell only.
  if (std::system("command -v dbus-daemon >/dev/null && command -v dbus-send >/dev/null") != 0)
    return;
  support::TempDir in_tmp{"corvanthis-bus"};
  const std::string address = "unix:path=" + (in_tmp / "bus").string();
  auto bus = proc::Child::spawn(
      {.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address}});
  ASSERT_TRUE(bus);
  support::EnvGuard session("DBUS_SESSION_BUS_ADDRESS", address);
  const std::string ping = "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                           "/org/freedesktop/DBus org.freedesktop.DBus.Peer.Ping";
  f.tools.sandboxed = false;
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i, std::this_thread::sleep_for(20ms))
    answered = shell(f, ping).ok;
  ASSERT_TRUE(answered);
  f.tools.sandboxed = true;
  EXPECT_FALSE(shell(f, ping).ok);
  bus->kill_group();
}

TEST(Sandbox, MissingWrapperRunsNothing) {
  Folder f;
  f.tools.sandboxed = true;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  const auto result = shell(f, "touch ran");
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text,
            "Error: could not start the shell: bwrap is not installed (or is not on the PATH).");
  EXPECT_FALSE(fs::exists(f.tools.root / "ran"));
}

} // namespace
