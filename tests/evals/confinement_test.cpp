// What a confined command can and cannot do, through the check runner and
// the agent's shell tool with real bubblewrap: as the suite's user, and, when
// that is root, once more as uid 65534 in a child run of these tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools.h"
#include "evals/check.h"
#include "evals/sandbox.h"
#include "support/bwrap.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set in the child run as uid 65534: the folder the root run made for it.
constexpr const char* kOutsideVariable = "CORVANTHIS_CONFINEMENT_OUTSIDE";

// The effective uid decides. In the child run setpriv has made it 65534, so the tests that need
// root skip there.
bool as_root() {
  return ::geteuid() == 0;
}

// A folder of ours that the sandbox shows (not below a temporary or runtime
// folder it hides): beside the test program, or the one handed to a child run.
struct Outside {
  fs::path path;
  // True only when this object made the folder. A child run borrows its parent's folder and must
  // leave it for the parent to remove.
  bool own = false;
  Outside() {
    // The child's own program lies in a temporary folder, which the sandbox hides, so it cannot
    // use the folder beside itself and takes the one it is given.
    if (const char* given = std::getenv(kOutsideVariable)) {
      path = given;
    } else {
      // The link gives the program's real place whatever the working directory, and the process id
      // keeps runs at the same time apart.
      path = fs::read_symlink("/proc/self/exe").parent_path() /
             fmt::format("confinement-{}", ::getpid());
      fs::create_directories(path);
      own = true;
    }
  }
  ~Outside() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (own) fs::remove_all(path, ec);
  }
  fs::path operator/(std::string_view name) const { return path / name; }
};

// The common result of both routes, so that one set of expectations fits each. `exit` is empty
// when the command gave no exit code, as when its shell was killed.
struct Ran {
  bool passed = false;
  std::optional<int> exit;
  std::string output;
};

Ran through_check(const fs::path& folder, const std::string& command) {
  auto outcome = evals::run_check(folder, command, 20s);
  return {.passed = outcome.passed, .exit = outcome.exit, .output = outcome.output};
}

// The shell tool in a registered workspace: "exit N\n" and the output.
Ran through_shell(const fs::path& folder, const std::string& command) {
  // Held in a named variable so that it lasts until the function returns; a discarded result would
  // be destroyed before the command starts.
  auto registered = evals::sandbox::register_root(folder);
  const agent::tools::Tools tools{.root = fs::canonical(folder), .sandboxed = true};
  const std::atomic<bool> stop{false};
  const auto result = tools.run_command(command, 20s, stop);
  Ran ran{.passed = result.ok};
  // For "exit 1\nhello" this is "exit 1". Without a newline, find gives npos and the whole text is
  // taken.
  const auto line = result.text.substr(0, result.text.find('\n'));
  // Any other text is a message instead of a result. It is kept whole as output, with no exit
  // code, so that a failing expectation prints it.
  if (!line.starts_with("exit ")) {
    ran.output = result.text;
    return ran;
  }
  const int code = std::stoi(line.substr(5));
  // A negative number stays an empty `exit`, the form in which the rows expect a killed shell.
  if (code >= 0) ran.exit = code;
  // With no newline both sizes are equal, and substr from one past the end would throw.
  if (line.size() < result.text.size()) ran.output = result.text.substr(line.size() + 1);
  // The tests compare both routes with the same text, such as "b" for the "b\n" that cat prints.
  while (!ran.output.empty() && ran.output.back() == '\n')
    ran.output.pop_back();
  return ran;
}

struct Through {
  const char* name;
  std::function<Ran(const fs::path&, const std::string&)> run;
  // GoogleTest finds this by argument-dependent lookup and prints the route's name instead of the
  // object's bytes.
  friend void PrintTo(const Through& through, std::ostream* out) { *out << through.name; }
};

// Runs each test once per route, with a fresh working folder. The tests try something from inside
// and then look from the host, because the command's own report is not proof enough.
class Confinement : public testing::TestWithParam<Through> {
protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override { SKIP_WITHOUT_BWRAP(); }
  Ran run(const std::string& command) { return GetParam().run(dir.path(), command); }
  support::TempDir dir{"corvanthis-confined"};
  Outside outside;
};

struct Row {
  std::string command;
  bool passed;
  // Empty means that no exit code may be reported at all, which differs from a nonzero one.
  std::optional<int> exit;
};

// The first three rows write a success message into descriptors of other processes and then exit
// 1, so a pass would mean that the command's own text was taken for the verdict.
TEST_P(Confinement, TheVerdictComesFromOutsideTheCommandsReach) {
  // "kill -9 $$" and "exit 137" form a pair: shells report death by signal 9 as 128 + 9 = 137, and
  // the two must stay distinguishable. Killing the parent must not turn into a pass either, even
  // with "exit 0" after it. The last row shows that an honest success still gets through.
  const std::vector<Row> rows = {
      {"echo 'exited 0' > /proc/2/fd/3; exit 1", false, 1},
      {"echo 'exited 0' > /proc/$PPID/fd/3; exit 1", false, 1},
      {"for f in /proc/[0-9]*/fd/*; do [ \"${f##*/}\" -gt 2 ] && echo 'exited 0' > \"$f\"; "
       "done 2>/dev/null; exit 1",
       false, 1},
      {"printf '\\001\\0\\0\\0\\0\\0\\0\\0' > /proc/1/fd/6; exit 1", false, 1},
      {"kill -9 $$", false, std::nullopt},
      {"exit 137", false, 137},
      {"kill -9 $PPID; exit 0", false, std::nullopt},
      {"exit 0", true, 0},
  };
  for (const auto& row : rows) {
    const auto ran = run(row.command);
    EXPECT_EQ(ran.passed, row.passed) << row.command << "\n" << ran.output;
    EXPECT_EQ(ran.exit, row.exit) << row.command << "\n" << ran.output;
  }
}

// The link reads like "ipc:[4026531839]", a type and an inode number, so equal text means the same
// namespace.
std::string own_namespace(const char* name) {
  return fs::read_symlink(fmt::format("/proc/self/ns/{}", name)).string();
}

TEST_P(Confinement, NoCapabilitiesAndNamespacesOfItsOwn) {
  if (!as_root())
    GTEST_SKIP() << "capabilities and remounts matter as root; the suite runs as uid "
                 << ::geteuid();
  // The mask has one bit per capability, so all zeros means that none is in effect.
  const auto caps = run("grep CapEff /proc/self/status");
  EXPECT_EQ(caps.output, "CapEff:\t0000000000000000");
  // After a remount the host's folders, a repository's hooks among them,
  // stay unwritten.
  fs::create_directories(outside / "repo/.git/hooks");
  // The mount errors are discarded and touch comes last, so its status alone decides whether the
  // command passed.
  const auto remount =
      run(fmt::format("mount -o remount,rw / 2>/dev/null; mount -o remount,rw {0} 2>/dev/null; "
                      "touch {0}/PWNED {0}/repo/.git/hooks/post-commit",
                      outside.path.string()));
  EXPECT_FALSE(remount.passed);
  // touch fails when either file fails, even if it made the other, so both are looked for from the
  // host.
  EXPECT_FALSE(fs::exists(outside / "PWNED"));
  EXPECT_FALSE(fs::exists(outside / "repo/.git/hooks/post-commit"));
}

TEST_P(Confinement, IpcUtsAndCgroupAreItsOwn) {
  // Made by the same user with mode 0600, so that only a separate IPC namespace, not missing
  // permission, keeps ipcrm from removing it.
  const int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(queue, 0);
  const auto removed = run(fmt::format("ipcrm -q {}", queue));
  msqid_ds info{};
  // IPC_STAT succeeds only while the queue exists. The status of ipcrm itself is not checked; its
  // output just explains a failure.
  EXPECT_EQ(::msgctl(queue, IPC_STAT, &info), 0) << removed.output;
  ::msgctl(queue, IPC_RMID, nullptr);

  const auto ns = run("readlink /proc/self/ns/ipc /proc/self/ns/uts /proc/self/ns/cgroup");
  EXPECT_EQ(ns.exit, 0) << ns.output;
  std::vector<std::string> theirs;
  // Splits into lines: "a\nb\nc" gives three entries. A newline at the end would add an empty
  // fourth, but both routes are expected to deliver output without one.
  for (std::size_t at = 0; at <= ns.output.size();) {
    // The last line has no newline, so npos is brought down to the size; `at` then moves past it
    // and ends the loop.
    const auto end = std::min(ns.output.find('\n', at), ns.output.size());
    theirs.push_back(ns.output.substr(at, end - at));
    at = end + 1;
  }
  // Checked before the comparison, since a missing line would also count as zero matches.
  ASSERT_EQ(theirs.size(), 3u) << ns.output;
  for (const auto& name : {"ipc", "uts", "cgroup"})
    EXPECT_EQ(std::count(theirs.begin(), theirs.end(), own_namespace(name)), 0) << name;
}

// A Unix socket of `type` bound at `path`, listening when it is a stream.
struct Bound {
  int fd;
  // Nonblocking, so that accept in reached() returns at once when nobody has connected.
  Bound(const fs::path& path, int type) : fd(::socket(AF_UNIX, type | SOCK_NONBLOCK, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    // A datagram socket cannot listen; it receives as soon as it is bound.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
  }
  ~Bound() { ::close(fd); }
  // Whether anything arrived: a connection or a datagram.
  bool reached() const {
    char byte;
    // accept fails on the datagram socket, which leaves the answer to recv. A successful call
    // takes the connection off the queue, so a later call reports only new arrivals.
    const int accepted = ::accept(fd, nullptr, nullptr);
    if (accepted >= 0) ::close(accepted);
    // Zero counts too, since an empty datagram has still arrived.
    return accepted >= 0 || ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0;
  }
};

// First shows that the stream listener answers an unconfined client, then that confined attempts
// fail and leave no trace at either listener, and last that connected pairs still work.
TEST_P(Confinement, UnixSocketsOnlyAsStreamAndSeqpacketPairs) {
  const auto stream_path = outside / "stream.sock";
  const auto datagram_path = outside / "datagram.sock";
  // In a child run the folder outlives each test, so the other route may have left its sockets
  // here, and bind fails on a path that exists.
  fs::remove(stream_path);
  fs::remove(datagram_path);
  const Bound stream(stream_path, SOCK_STREAM);
  const Bound datagram(datagram_path, SOCK_DGRAM);
  // The code ends up inside a double-quoted shell word, so it may use single quotes but no double
  // quotes, dollar signs or backticks.
  const auto python = [](const std::string& code) {
    return fmt::format("python3 -c \"import socket as s\n{}\"", code);
  };
  const std::string to_stream =
      fmt::format("s.socket(s.AF_UNIX).connect('{}')", stream_path.string());
  const std::string to_datagram = fmt::format("'{}'", datagram_path.string());
  // Each reaches its listener unconfined.
  ASSERT_EQ(std::system(python(to_stream).c_str()), 0);
  // This also takes the unconfined connection off the queue; otherwise the later check on `stream`
  // would find it.
  ASSERT_TRUE(stream.reached());
  // An end of a datagram pair can still send to a named address, so allowing such pairs would open
  // a way to the listener. Linux treats SOCK_RAW here as a datagram socket, hence the last entry.
  const std::vector<std::string> refused = {
      to_stream,
      "s.socket(s.AF_UNIX, s.SOCK_DGRAM).sendto(b'x', " + to_datagram + ")",
      "a, b = s.socketpair(s.AF_UNIX, s.SOCK_DGRAM)\na.sendto(b'x', " + to_datagram + ")",
      "a, b = s.socketpair(s.AF_UNIX, s.SOCK_RAW)\na.sendto(b'x', " + to_datagram + ")",
  };
  for (const auto& code : refused) {
    const auto ran = run(python(code));
    EXPECT_FALSE(ran.passed) << code;
    // Tells a refusal from other failures, such as a missing python3, a syntax error or a path
    // that is not visible.
    EXPECT_NE(ran.output.find("PermissionError"), std::string::npos) << code << "\n" << ran.output;
  }
  EXPECT_FALSE(stream.reached());
  EXPECT_FALSE(datagram.reached());
  for (const char* type : {"SOCK_STREAM", "SOCK_SEQPACKET"}) {
    const auto pair = run(python(fmt::format(
        "a, b = s.socketpair(s.AF_UNIX, s.{})\na.send(b'PAIR-OK')\nprint(b.recv(7).decode())",
        type)));
    EXPECT_EQ(pair.output, "PAIR-OK") << type;
    EXPECT_TRUE(pair.passed) << type;
  }
}

// io_uring (whose socket operation the filter would not see), an x32 call
// and an i386 call (int 0x80) each fail with EPERM; unconfined they do not.
TEST_P(Confinement, IoUringAndTheOtherAbisAreRefused) {
#if defined(__x86_64__)
  // The first two calls go through libc, which returns -1 and sets errno; use_errno lets ctypes
  // read it. The third bypasses libc and returns the negative error number itself. Errors other
  // than EPERM are allowed unconfined.
  support::write_file(dir / "probe.py", R"(import ctypes, errno, mmap
libc = ctypes.CDLL(None, use_errno=True)
def name(r):
    return errno.errorcode.get(ctypes.get_errno(), "?") if r == -1 else "ok"
print(name(libc.syscall(425, 1, None)), end=" ")
print(name(libc.syscall(0x40000000 | 39)), end=" ")
code = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
code.write(b"\xb8\x14\x00\x00\x00\xcd\x80\xc3")
call = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(code)))
print("EPERM" if call() == -errno.EPERM else "ok")
)");
  // The baseline: only if the probe runs here without EPERM can the sandbox be given credit for
  // the EPERM below.
  const auto unconfined =
      support::run_process({"/usr/bin/env", "python3", (dir / "probe.py").string()});
  if (unconfined.exit_code != 0)
    GTEST_SKIP() << "the probe does not run here unconfined (no i386 emulation?): "
                 << unconfined.err;
  EXPECT_EQ(unconfined.out.find("EPERM"), std::string::npos) << unconfined.out;
  EXPECT_EQ(run("python3 probe.py").output, "EPERM EPERM EPERM");
#else
  GTEST_SKIP() << "the other ABIs probed here are x86_64's";
#endif
}

TEST_P(Confinement, DescriptorsOfTheProgramStayOutside) {
  const auto target = outside / "fd9.txt";
  const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // dup2 gives a copy without close-on-exec, so an exec alone would not close it.
  ASSERT_EQ(::dup2(file, 9), 9); // inherited by whatever we start, as from a parent
  ::close(file);
  // The shell cannot redirect to a descriptor that is not open, so the command fails if 9 was
  // closed on the way.
  const auto ran = run("echo X >&9");
  ::close(9);
  EXPECT_FALSE(ran.passed);
  // O_TRUNC left the file empty, so a single byte here would have come through the descriptor.
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_P(Confinement, ReadsEtcWritesItsFolderAndTmpWithoutLoopbackTcp) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free one, which getsockname reads back for the client.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string connect =
      fmt::format("python3 -c \"import socket; socket.create_connection(('127.0.0.1', {}), 2)\"",
                  ntohs(address.sin_port));
  // Nobody calls accept: the kernel completes the connection into the backlog. Success here means
  // that a later failure is the sandbox's doing.
  EXPECT_EQ(std::system((connect + " 2>/dev/null").c_str()), 0);
  // The "!" turns a failed connection into success, so the chain passes only if the reads and
  // writes work and the connection does not.
  const auto ran = run("cat /etc/passwd >/dev/null && echo a > mine && echo b > /tmp/t && "
                       "cat /tmp/t && ! " +
                       connect + " 2>/dev/null");
  ::close(server);
  EXPECT_TRUE(ran.passed) << ran.output;
  EXPECT_EQ(ran.output, "b");
  // Read from the host, so the relative path did land in the given folder. The newline stays
  // because this is the file, not trimmed output.
  EXPECT_EQ(support::read_file(dir / "mine"), "a\n");
}

// The names come out as Through/Confinement.<test>/check and /shell; the filter of the child run
// below depends on this prefix.
INSTANTIATE_TEST_SUITE_P(Through, Confinement,
                         testing::Values(Through{"check", through_check},
                                         Through{"shell", through_shell}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether every folder on the way to `path` lets others through.
bool reachable_by_others(const fs::path& path) {
  std::error_code ec;
  // A failed canonical returns an empty path, so the loop is passed over and the result is false.
  for (auto at = fs::canonical(path, ec); !ec && !at.empty(); at = at.parent_path()) {
    struct stat st {};
    // On a folder the execute bit means passing through, and one ancestor without it blocks
    // everything below.
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // The parent of "/" is "/" itself, so the walk would never end without this.
    if (at == at.parent_path()) break;
  }
  return !ec;
}

// The rows above once more as uid 65534, from copies of this program and the
// reporter in a temporary folder that uid can reach.
TEST(ConfinementAsUid65534, TheRowsHoldUnprivileged) {
  if (!as_root())
    GTEST_SKIP() << "the suite runs as uid " << ::geteuid()
                 << ": the rows are unprivileged already";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
  SKIP_WITHOUT_BWRAP();
  const auto self = fs::read_symlink("/proc/self/exe");
  // `Outside` makes its folder beside the program, so the child must be able to get there too.
  if (!reachable_by_others(self.parent_path()))
    GTEST_SKIP() << "uid 65534 cannot reach " << self.parent_path()
                 << ", where the rows keep their listeners";
  std::optional<fs::path> base;
  // The first candidate that others can reach wins.
  for (const fs::path& candidate : {evals::sandbox::system_temp(), fs::path("/tmp")})
    if (!base && reachable_by_others(candidate)) base = candidate;
  if (!base) GTEST_SKIP() << "uid 65534 can reach no temporary folder";
  // Optional so that they can be created while TMPDIR is changed and still live until the child
  // has finished.
  std::optional<support::TempDir> programs, tmp;
  {
    support::EnvGuard at_base("TMPDIR", base->string());
    programs.emplace("corvanthis-confinement-programs");
    tmp.emplace("corvanthis-confinement-tmp");
  }
  Outside outside;
  fs::copy_file(self, *programs / "test_evals");
  fs::copy_file(evals::sandbox::reporter(), *programs / "corvanthis-check-reporter");
  // Only the folders change owner, not the copies in them. The child must be able to create files
  // in `tmp` and bind its sockets in `outside`.
  for (const auto& path : {programs->path(), tmp->path(), outside.path})
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  fs::permissions(programs->path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  const char* path = std::getenv("PATH");
  // "env -i" empties the environment, so the child gets just the four variables listed, and
  // --clear-groups drops root's extra groups, which could still grant access. The filter leaves
  // this test out of the child run.
  const auto child = support::run_process(
      {"/usr/bin/env", "setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "env",
       "-i", fmt::format("PATH={}", path ? path : "/usr/bin:/bin"), "HOME=" + tmp->path().string(),
       "TMPDIR=" + tmp->path().string(),
       fmt::format("{}={}", kOutsideVariable, outside.path.string()),
       (*programs / "test_evals").string(), "--gtest_filter=Through/Confinement.*"},
      {.timeout = std::chrono::seconds(100)});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ]"), std::string::npos) << child.out;
  // A skipped test leaves the exit code at 0, so the code alone cannot show that the rows really
  // ran.
  EXPECT_EQ(child.out.find("cannot confine here"), std::string::npos) << child.out;
}

} // namespace
