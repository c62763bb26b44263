/*
 * Runs real shell commands through run_check and compares the returned outcome: passed, exit code,
 * trimmed output and the error for a sandbox that cannot start. Tests that need a working bwrap
 * begin with SKIP_WITHOUT_BWRAP, while two others put a fake bwrap script on the PATH to see how a
 * failed start is reported and which descriptors it receives. Several tests change TMPDIR or PATH
 * of the test process itself through EnvGuard, so the order in which folders and guards are made
 * matters. One test builds the sandbox command line by hand, because it must kill the process that
 * started the sandbox.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "evals/check.h"
#include "evals/sandbox.h"
#include "proc/child.h"
#include "support/bwrap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using evals::run_check;

// An empty exit means the command gave no code of its own, which is different from a failing code
// such as 3.
struct Case {
  std::string command;
  bool passed;
  std::optional<int> exit;
  std::string output;
};

TEST(CheckRunner, ExitStatusAndTrimmedOutput) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  // A shell reports a child killed by signal 9 as 128 + 9 = 137, so the number alone cannot tell
  // "exit 137" from "kill -9 $$". The rows expect 137 for the first and no code for the second.
  const std::vector<Case> cases = {
      {"exit 0", true, 0, ""},
      {"printf 'ok\\n'", true, 0, "ok"},
      {"echo failing; exit 3", false, 3, "failing"},
      {"echo out; echo err >&2; echo out2", true, 0, "out\nerr\nout2"},
      // The reporter tells a shell's own code from a signal, which bwrap cannot.
      {"exit 137", false, 137, ""},
      {"exit 1", false, 1, ""},
      {"kill -9 $$", false, std::nullopt, ""},
      // A check that kills its reporter leaves no word: no exit code.
      {"kill -9 $PPID; sleep 5", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto outcome = run_check(dir.path(), c.command, 20s);
    EXPECT_EQ(outcome.passed, c.passed) << c.command;
    EXPECT_EQ(outcome.exit, c.exit) << c.command;
    EXPECT_EQ(outcome.output, c.output) << c.command;
    // A failing or killed command is still a check that started, so start_error stays empty in
    // every row.
    EXPECT_EQ(outcome.start_error, std::nullopt) << c.command;
  }
}

TEST(CheckRunner, EnvironmentIsExactlyTheSixVariables) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  // The kernel's environ entry holds what the shell was started with, separated by null bytes, so
  // variables the shell sets later do not show. The last tr joins the sorted names with spaces,
  // which is why pwd's answer follows TMPDIR on the same line.
  auto outcome = run_check(dir.path(),
                           "tr '\\0' '\\n' < /proc/$$/environ | cut -d= -f1 | sort | tr '\\n' ' '; "
                           "pwd; bash -c 'echo $LC_ALL' 2>&1",
                           20s);
  ASSERT_TRUE(outcome.passed) << outcome.output;
  EXPECT_EQ(outcome.output, "HOME LANG LC_ALL PATH PYTHONDONTWRITEBYTECODE TMPDIR " +
                                fs::canonical(dir.path()).string() + "\nen_US.UTF-8");
}

TEST(CheckRunner, WritesOutsideTheFolderAndTempAndConnectionsFail) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  support::TempDir outside_parent("corvanthis-outside");
  // A folder outside both the check folder and TMPDIR.
  support::TempDir tmp("corvanthis-tmp");
  // Set after outside_parent exists, so that the forbidden folder is not created inside the new
  // TMPDIR.
  support::EnvGuard guard("TMPDIR", tmp.path().string());
  const fs::path outside = outside_parent / "nope.txt";
  auto write = run_check(dir.path(), "echo x > '" + outside.string() + "'", 20s);
  EXPECT_FALSE(write.passed);
  // The failed exit alone would not show that nothing was written, so the host's own view is
  // checked too.
  EXPECT_FALSE(fs::exists(outside));
  auto inside = run_check(dir.path(), "echo x > here.txt && echo y > \"$TMPDIR/t.txt\"", 20s);
  EXPECT_TRUE(inside.passed) << inside.output;

  // A listener on the host's loopback is out of reach.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // The bind left the port at 0, so the kernel picked a free one. getsockname writes it back into
  // address in network byte order, hence ntohs. No accept is needed: the kernel completes
  // connections to a listening socket by itself.
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  auto connect = run_check(dir.path(),
                           "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                               std::to_string(port) + "), timeout=5)\"",
                           20s);
  ::close(server);
  EXPECT_FALSE(connect.passed) << connect.output;
}

TEST(CheckRunner, TimeLimitStopsWithExactlyTheMessage) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_check(dir.path(), "sleep 5", 1s);
  // The bound lies between the 1 s limit and the 5 s sleep, so it holds only if the command was
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.exit, std::nullopt);
  EXPECT_EQ(outcome.output, "[the check ran longer than 1 s and was stopped]");
}

TEST(CheckRunner, EndlessOutputStopsAtTheCapWithTheCapLineLast) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  support::TempDir tmp("corvanthis-tmp");
  support::EnvGuard guard("TMPDIR", tmp.path().string());
  // yes never ends by itself. The 60 s limit is far off, so the cap has to stop it.
  auto outcome = run_check(dir.path(), "yes", 60s);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.exit, std::nullopt);
  const std::string cap = "[the check printed too much output and was stopped; output truncated]";
  ASSERT_TRUE(outcome.output.ends_with("y\n" + cap)) << outcome.output.substr(0, 100);
  // The cap line counts towards the 2048 characters: it takes 69 of them, which leaves 1979 for
  // the lines of yes.
  EXPECT_EQ(outcome.output.size(), 2048u);
  // The log went with the check.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CheckRunner, BackgroundProcessesEndWithTheGroup) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_check(dir.path(), "sleep 97 & exit 0", 20s);
  EXPECT_TRUE(outcome.passed);
  // The shell exits at once while its background sleep still has 97 s to go, so a runner that
  // waited for the sleep would miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::this_thread::sleep_for(100ms);
  // The brackets keep pgrep's pattern from matching the shell that carries it: "sleep [9]7"
  // matches the text "sleep 97" but not itself. pgrep returns 0 when it finds a match.
  EXPECT_NE(std::system("pgrep -f 'sleep [9]7' >/dev/null"), 0);
}

TEST(CheckRunner, TailKeepsTheLast2048Characters) {
  // Blanks have to go before the cut. Cutting the last 2048 characters first would spend two of
  // them on the trailing newline and space and leave 2046 letters.
  EXPECT_EQ(evals::tail("  \n" + std::string(2048, 'a') + "\n "), std::string(2048, 'a'));
  EXPECT_EQ(evals::tail("b" + std::string(2048, 'a')), std::string(2048, 'a'));
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 2049; ++i)
    wide += "é";
  // Each é takes two bytes in UTF-8, so 2049 of them are 4098 bytes and the 2048 that are kept are
  // 4096.
  EXPECT_EQ(evals::tail(wide).size(), 2048u * 2);
}

TEST(CheckRunner, ABwrapThatCannotStartIsAStartFailure) {
  support::TempDir bin;
  // PATH is cut down to this one folder below, so sh has to be found here as well.
  fs::create_symlink("/bin/sh", bin / "sh");
  support::TempDir tmp("corvanthis-tmp");
  support::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  struct Fake {
    std::string script; // empty: no bwrap at all
    std::string sentence;
  };
  // Only the first line of bwrap's error text is used, with a full stop added, so "more" must not
  // appear. A silent failure gets a fixed sentence.
  const std::vector<Fake> fakes = {
      {"", "bwrap is not installed (or is not on the PATH)."},
      {"echo 'bwrap: No permissions to create a new namespace' >&2\necho more >&2\nexit 1",
       "bwrap: No permissions to create a new namespace."},
      {"exit 1", "bwrap failed without a message."},
  };
  for (const auto& fake : fakes) {
    evals_test::fake_bwrap(bin.path(), fake.script);
    support::EnvGuard path("PATH", bin.path().string());
    auto outcome = run_check(bin.path(), "exit 0", 5s);
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(outcome.exit, std::nullopt);
    EXPECT_EQ(outcome.start_error, fake.sentence);
    EXPECT_EQ(outcome.output, "could not start the check: " + fake.sentence);
    // The fake changes in each round while its folder stays the same, so an answer remembered from
    // an earlier round would fail here.
    EXPECT_EQ(evals::sandbox_problem(), fake.sentence);
    // The log and the private temporary folders went with the check.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// bwrap gets the standard streams and the confinement's three descriptors,
// nothing the program was started with.
TEST(CheckRunner, TheSandboxGetsNoDescriptorOfTheProgramsOwn) {
  support::TempDir bin;
  fs::create_symlink("/bin/sh", bin / "sh");
  const auto target = bin / "nine";
  const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 9 would survive an exec unless the
  // spawning code closes it.
  ASSERT_EQ(::dup2(file, 9), 9);
  ::close(file);
  const auto seen = bin / "seen";
  // The script tries to write to 9, then notes which of 3 to 6 are open. The group's 2>/dev/null
  // hides the shell's complaint about a closed 9, which would otherwise count as bwrap's message
  // and change the output expected below.
  evals_test::fake_bwrap(
      bin.path(), "{ echo X >&9; } 2>/dev/null\nfor fd in 3 4 5 6; do [ -e /proc/$$/fd/$fd ] && "
                  "echo $fd >> '" +
                      seen.string() + "'; done\nexit 1");
  support::EnvGuard path("PATH", bin.path().string());
  const auto outcome = run_check(bin.path(), "true", 5s);
  ::close(9);
  EXPECT_EQ(support::read_file(target), "");
  EXPECT_EQ(support::read_file(seen), "3\n4\n5\n");
  EXPECT_EQ(outcome.output, "could not start the check: bwrap failed without a message.");
}

// A process of the test's own, outside every sandbox.
struct Outside {
  pid_t pid = -1;
  explicit Outside(const char* seconds) {
    pid = ::fork();
    // If exec fails the child must leave through _exit, or it would go on running the tests as a
    // second copy of the program.
    if (pid == 0) {
      ::execlp("sleep", "sleep", seconds, nullptr);
      ::_exit(127);
    }
  }
  // Signal 0 also succeeds for a child that has died but was not yet waited for. waitpid with
  // WNOHANG settles it: it returns 0 only while the child is still running.
  bool alive() const { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Outside() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A Unix socket listener at `path`.
struct Listener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  explicit Listener(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit into sun_path with its terminating null, as snprintf cuts off the rest.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Constructors cannot use the ASSERT macros, because these return from the function.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // Closing the descriptor leaves the socket file in place; it goes when its folder is removed.
  ~Listener() { ::close(fd); }
};

TEST(CheckRunner, EscapeAttemptsFail) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  Outside sleeper("3011");
  const auto sleeper_pid = std::to_string(sleeper.pid);
  // The command ends in true, so it passes whatever the two kills do. The verdict comes from the
  // missing word SEEN and from the sleeper still running.
  auto seen = run_check(dir.path(),
                        "kill -0 " + sleeper_pid + " && echo SEEN; kill -9 " + sleeper_pid +
                            " 2>/dev/null; true",
                        20s);
  EXPECT_TRUE(seen.passed) << seen.output;
  EXPECT_EQ(seen.output.find("SEEN"), std::string::npos) << seen.output;
  EXPECT_TRUE(sleeper.alive());

  // Session sockets in the shared temporary and runtime folders are out of
  // reach; each is reachable from outside.
  // TMPDIR and the runtime folder outside /tmp, as on a desktop.
  std::optional<support::TempDir> in_tmp;
  {
    // The guard covers this block only, so that just this folder is made in /tmp. The optional
    // lets the folder be built inside the block and outlive it.
    support::EnvGuard at_tmp("TMPDIR", "/tmp");
    in_tmp.emplace("corvanthis-sock");
  }
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  // The process id keeps test programs running at the same time out of each other's folders.
  const fs::path in_tmpdir = beside / fmt::format("sock-tmpdir-{}", ::getpid());
  const fs::path in_runtime = beside / fmt::format("sock-runtime-{}", ::getpid());
  fs::create_directories(in_tmpdir);
  fs::create_directories(in_runtime);
  // The destructor does the removal, so the folders also go when an ASSERT returns early.
  struct Gone {
    std::vector<fs::path> paths;
    ~Gone() {
      for (const auto& path : paths)
        fs::remove_all(path);
    }
  } gone{{in_tmpdir, in_runtime}};
  support::EnvGuard tmpdir("TMPDIR", in_tmpdir.string());
  support::EnvGuard runtime("XDG_RUNTIME_DIR", in_runtime.string());
  const std::vector<fs::path> sockets = {*in_tmp / "s", in_tmpdir / "s", in_runtime / "s"};
  for (const auto& socket : sockets) {
    Listener listener(socket);
    const std::string connect =
        "python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect('" + socket.string() +
        "')\"";
    // The same command must first succeed outside the sandbox. Otherwise a missing python3 or a
    // broken listener would look like confinement.
    ASSERT_EQ(std::system((connect + " 2>/dev/null").c_str()), 0) << socket;
    auto outcome = run_check(dir.path(), connect, 20s);
    EXPECT_FALSE(outcome.passed) << socket;
    // An exit code shows that the command ran and failed by itself, and was not stopped or unable
    // to start.
    EXPECT_NE(outcome.exit, std::nullopt) << outcome.output;
  }
  // A session bus in /tmp answers from outside only.
  if (std::system("command -v dbus-daemon >/dev/null && command -v dbus-send >/dev/null") == 0) {
    const std::string address = "unix:path=" + (*in_tmp / "bus").string();
    auto bus = proc::Child::spawn(
        {.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address}});
    ASSERT_TRUE(bus);
    const std::string ping = "dbus-send --bus=" + address +
                             " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.Peer.Ping";
    bool answered = false;
    // Tries for about 2 s (100 times 20 ms), since the daemon needs a moment before it answers.
    for (int i = 0; i < 100 && !answered; ++i, std::this_thread::sleep_for(20ms))
      answered = std::system((ping + " >/dev/null 2>&1").c_str()) == 0;
    ASSERT_TRUE(answered);
    EXPECT_FALSE(run_check(dir.path(), ping, 20s).passed);
    bus->kill_group();
  }
}

TEST(CheckRunner, NothingOutlivesTheProgram) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  const auto private_temp = evals::sandbox::private_temp(dir.path());
  evals::sandbox::StatusPipe status;
  ASSERT_TRUE(status.ok()) << status.error();
  // The numbers of the descriptors are written into the arguments, so the process started below
  // must inherit them under the same numbers through keep_fds.
  const auto args = evals::sandbox::argv(dir.path(), {}, "-c", "sleep 3077 & sleep 3078",
                                         {.private_temp = private_temp->path(),
                                          .status_fd = status.write_fd(),
                                          .json_status_fd = status.json_fd(),
                                          .seccomp_fd = status.filter_fd()});
  // The program stands in as a shell that starts the sandbox and is killed.
  std::vector<std::string> shell = {"-c", "\"$@\" & wait", "sh"};
  // sh takes the word after its script as $0, so the sandbox's arguments start at $1 and "$@"
  // expands to exactly them. Starting them in the background keeps the shell a separate process
  // that can be killed alone.
  shell.insert(shell.end(), args.begin(), args.end());
  auto program =
      proc::Child::spawn({.program = "sh", .args = shell, .keep_fds = status.child_fds()});
  // Must come after the spawn, which still needs these descriptors to hand them on.
  status.close_write();
  ASSERT_TRUE(program);
  // True while either sleep is left, so the final check needs both gone. The anchors keep the
  // shell that runs pgrep from matching.
  const auto running = [] { return std::system("pgrep -f '^sleep 307[78]$' >/dev/null") == 0; };
  for (int i = 0; i < 100 && !running(); ++i)
    std::this_thread::sleep_for(20ms);
  // Without having seen the sleeps run, finding none later would prove nothing.
  ASSERT_TRUE(running());
  ::kill(program->pid(), SIGKILL);
  for (int i = 0; i < 100 && running(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running());
}

TEST(CheckRunner, ARegisteredFolderKeepsItsPrivateTemporaryFolder) {
  SKIP_WITHOUT_BWRAP();
  support::TempDir dir;
  fs::path kept;
  {
    // The private folder lives as long as this object, so the end of the block removes it.
    auto registered = evals::sandbox::register_root(dir.path());
    kept = evals::sandbox::private_temp(dir.path())->path();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(run_check(dir.path(), "echo left > /tmp/note", 20s).passed);
    // All three names lead to the same private folder, so the one note is printed three times.
    auto later = run_check(dir.path(), "cat /tmp/note \"$TMPDIR/note\" /var/tmp/note", 20s);
    EXPECT_EQ(later.output, "left\nleft\nleft");
    EXPECT_EQ(support::read_file(kept / "note"), "left\n");
  }
  EXPECT_FALSE(fs::exists(kept));
  // Unregistered, each check starts with an empty one.
  EXPECT_TRUE(run_check(dir.path(), "echo left > /tmp/note", 20s).passed);
  // The note from the check before is gone, so cat fails.
  EXPECT_FALSE(run_check(dir.path(), "cat /tmp/note", 20s).passed);
}

} // namespace
