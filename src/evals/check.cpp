/*
 * Runs one shell command in the sandbox and turns its end into a CheckOutcome. run_check opens a
 * log and a status pipe, spawns the sandbox in its own process group, then polls for the end, the
 * time limit and the log's size. However the polling ends, the group is killed before the child is
 * reaped, because the unreaped child keeps the group id from being reused. The verdict comes from
 * the status pipe and the text from the log's tail. sandbox_problem sends a trivial command down
 * the same path.
 */
#include "evals/check.h"

#include "bounded/bounded.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "evals/sandbox.h"
#include "proc/child.h"
#include "proc/temp.h"
#include "store/clock.h"
#include "text/text.h"

namespace evals {
namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two looks at the time limit and the log size; a check may overrun
// either by about this much.
constexpr auto kPoll = std::chrono::milliseconds(25);
// A UTF-8 character takes at most 4 bytes, so 8192 bytes can hold the 2048 characters that tail
// keeps.
constexpr std::size_t kTailBytes = 8192;
constexpr std::size_t kTailChars = 2048;
// Used when PATH is unset or is not valid UTF-8.
constexpr const char* kFallbackPath = "/usr/bin:/bin:/usr/sbin:/sbin";

std::string system_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A variable of this process when it is set and valid UTF-8.
std::optional<std::string> own_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (text::valid_utf8(text) != text) return std::nullopt;
  return text;
}

std::string read_tail(const std::filesystem::path& log) {
  auto bytes = bounded::read_tail(log, kTailBytes);
  if (!bytes) return {};
  // Reading from the middle of the log can cut a character in two, so the bytes are made valid
  // UTF-8 before characters are counted.
  return tail(text::valid_utf8(*bytes));
}

// Waits for the child's end without reaping it, so its group id stays its own
// until the group is killed. Interrupted waits are resumed.
int wait_ended(pid_t pid, siginfo_t& info) {
  while (true) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Owns what one check opened; closes and removes on every path.
struct Resources {
  proc::temp::Entry log;
  int out = -1; // the log's own descriptor
  int err = -1;
  int pidfd = -1;
  // Leaves out alone, since that descriptor belongs to log; only err and pidfd were opened
  // separately.
  ~Resources() {
    for (int fd : {err, pidfd})
      if (fd >= 0) ::close(fd);
  }
};

struct Spawned {
  pid_t pid = -1;
  std::string error; // set when the start failed
};

// The confinement's descriptors in the child.
const sandbox::Confinement kChildFds{.status_fd = 3, .json_status_fd = 4, .seccomp_fd = 5};

// The child gets the standard streams and the confinement's descriptors only.
Spawned spawn(const std::vector<std::string>& args, const std::filesystem::path& folder,
              const std::vector<std::string>& env, int out, int err,
              const sandbox::StatusPipe& status) {
  // These arrays only borrow the strings' memory, so args and env must stay unchanged until the
  // spawn call returns.
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  // The child's pid doubles as its group id, which is what run_check later passes to kill_group.
  proc::own_group(attr);
  // Standard input is empty, so a command that reads it gets end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_adddup2(&actions, status.write_fd(), kChildFds.status_fd);
  posix_spawn_file_actions_adddup2(&actions, status.json_fd(), kChildFds.json_status_fd);
  posix_spawn_file_actions_adddup2(&actions, status.filter_fd(), kChildFds.seccomp_fd);
  // Closes everything from descriptor 6 up. It has to follow the dup2 actions, whose source
  // descriptors must still be open when they run.
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildFds.seccomp_fd + 1);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The program is looked up on this process's PATH, which the check shares.
  pid_t pid = -1;
  // The call returns its error number directly and does not report through errno.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return {.pid = pid};
  if (rc == ENOENT && args.front() == "bwrap")
    return {.error = "bwrap is not installed (or is not on the PATH)."};
  return {.error = system_error(rc)};
}

CheckOutcome not_started(std::string why) {
  // The members are initialized in order, so output is formatted from why before start_error moves
  // it away.
  return {.output = fmt::format("could not start the check: {}", why),
          .start_error = std::move(why)};
}

} // namespace

types::Json to_json(const CheckOutcome& outcome) {
  types::Json value = types::Json::object();
  value["passed"] = outcome.passed;
  // The key is present even without an exit code; null then stands for a signal, a stop or a check
  // that did not start.
  value["exit"] = outcome.exit ? types::Json(*outcome.exit) : types::Json(nullptr);
  value["output"] = outcome.output;
  return value;
}

void kill_group(std::uint32_t group) {
  // Negating 0 would signal the caller's own group, and -1 would signal every process it may
  // reach, so both groups are refused.
  if (group > 1) ::kill(-static_cast<pid_t>(group), SIGKILL);
}

std::string tail(std::string_view text) {
  return std::string(text::tail_chars(text::trim(text), kTailChars));
}

CheckOutcome run_check(const std::filesystem::path& folder, std::string_view command,
                       std::chrono::milliseconds limit) {
  const auto temp = sandbox::system_temp();
  auto log = proc::temp::Entry::make(proc::temp::kCheckLog, temp);
  if (!log) return {.output = log.error()};
  Resources res{.log = std::move(*log)};
  res.out = res.log.fd();
  // Duplicates share one file offset, so standard output and standard error follow each other in
  // the log instead of overwriting. The minimum of 3 keeps the copy clear of the standard streams.
  res.err = ::fcntl(res.out, F_DUPFD_CLOEXEC, 3);
  if (res.err < 0) return {.output = system_error(errno)};

  const std::string tmpdir = own_variable("TMPDIR").value_or(text::valid_utf8(temp.string()));
  // This is the whole environment handed to the spawn; no other variable of this process is passed
  // on. HOME points at the check's own folder.
  const std::vector<std::string> env = {
      "PATH=" + own_variable("PATH").value_or(kFallbackPath),
      "HOME=" + folder.string(),
      "TMPDIR=" + tmpdir,
      "LANG=en_US.UTF-8",
      "LC_ALL=en_US.UTF-8",
      "PYTHONDONTWRITEBYTECODE=1",
  };
  sandbox::StatusPipe status;
  if (!status.ok()) return {.output = status.error()};
  const auto temp_folder = sandbox::private_temp(folder);
  auto confinement = kChildFds;
  confinement.private_temp = temp_folder->path();
  const auto args = sandbox::argv(folder, {}, "-c", command, confinement);
  const Spawned child = spawn(args, folder, env, res.out, res.err, status);
  // Comes after the spawn, which still needs the write ends. A pipe reader sees end of file only
  // when every writer has closed, this process included.
  status.close_write();
  if (child.pid < 0) return not_started(child.error);
  const auto group = static_cast<std::uint32_t>(child.pid);
  const auto started = Clock::now();
  res.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));

  std::optional<std::string> stopped; // the runner's message when it stopped the check
  std::optional<std::string> failure;
  siginfo_t info{};
  while (true) {
    // With WNOHANG a running child also returns 0, so si_pid tells the cases apart: zero while it
    // runs, the child's pid once it has ended. Clearing info first keeps that test valid.
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      failure = system_error(errno);
      kill_group(group);
      reap(child.pid);
      return {.output = *failure};
    }
    if (info.si_pid == child.pid) break;
    if (Clock::now() - started >= limit) {
      // The cast drops fractions: a limit of 1500 ms is reported as 1 s.
      stopped = fmt::format("[the check ran longer than {} s and was stopped]",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else {
      struct stat st {};
      // The log's size stands for the output so far. Exactly 10485760 bytes is still allowed; one
      // more stops the check.
      if (::fstat(res.out, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kOutputCap)
        stopped = "[the check printed too much output and was stopped; output truncated]";
    }
    if (stopped) {
      kill_group(group);
      // The child is only waited for here, not reaped, so the kill and reap after the loop still
      // refer to the same process.
      if (const int error = wait_ended(child.pid, info); error != 0) {
        reap(child.pid);
        return {.output = system_error(error)};
      }
      break;
    }
    // The end wakes the poll at once; without a pidfd, plain sleeps.
    if (res.pidfd >= 0) {
      pollfd fd{.fd = res.pidfd, .events = POLLIN, .revents = 0};
      ::poll(&fd, 1, static_cast<int>(kPoll.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kPoll).count()));
    }
  }
  // What the check left running in its group ends with it.
  kill_group(group);
  reap(child.pid);

  std::string text = read_tail(res.log.path());
  // The message goes last because tail keeps the end: with a full 2048 characters of text, the
  // oldest ones give way to it. Exit stays unset and passed stays false.
  if (stopped) return {.output = tail(fmt::format("{}\n{}", text, *stopped))};
  // bwrap named no pid: the sandbox never started, and its log holds only
  // bwrap's complaint.
  const auto ended = status.ended();
  if (!ended.started) return not_started(sandbox::start_failure(text));
  CheckOutcome outcome{.output = std::move(text)};
  // A shell ended by a signal keeps its output but gets no exit code and does not pass.
  if (ended.status && !ended.status->signalled) {
    outcome.exit = ended.status->number;
    outcome.passed = ended.status->number == 0;
  }
  return outcome;
}

std::optional<std::string> sandbox_problem() {
  const sandbox::PrivateTemp folder;
  if (folder.path().empty()) return system_error(errno);
  const auto outcome = run_check(folder.path(), "true", std::chrono::seconds(5));
  if (outcome.passed) return std::nullopt;
  // A sandbox that started but did not pass, for instance by reaching the 5 s limit, has no
  // start_error, so its output explains the problem.
  return outcome.start_error.value_or(outcome.output);
}

} // namespace evals
