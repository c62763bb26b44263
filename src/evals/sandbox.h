// The sandbox of shell commands run on behalf of a model or a task: the
// command may read the disk and run any program, but may write only below its
// root and a private temporary folder, sees no process of the user's, has no
// network, no session sockets, no Unix-domain sockets but stream and
// seqpacket pairs, IPC of its own and no capabilities, also when we run as
// root. On Linux the wrapper is bubblewrap: the file system bound read-only,
// the writable folders bound over it, PID, network, IPC, UTS and cgroup
// namespaces of its own, every capability dropped, a system-call filter and a
// new session without the terminal.
//
// How the command ended is told from outside its reach: bwrap's JSON status
// (a descriptor only bwrap and we hold) gives the exit code, and the
// reporter, which the command can neither trace nor reopen the descriptors
// of, only refines it into a signal.
//
// `ROOTS` lists the workspaces whose agent sessions must run their shell
// commands in the sandbox; an agent session asks once, when it starts. Each
// registration owns one private temporary folder for as long as it lasts.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/temp.h"

namespace evals::runner {

// Holds one registration of a workspace root; dropping it removes that entry.
class Registered {
public:
  explicit Registered(std::filesystem::path path) : path_(std::move(path)) {}
  Registered(Registered&& other) noexcept;
  Registered& operator=(Registered&& other) noexcept;
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered();

  const std::filesystem::path& path() const { return path_; }

private:
  void release();
  std::filesystem::path path_;
  bool held_ = true;
};

} // namespace evals::runner

namespace evals::sandbox {

// A folder of its own in the system temporary folder, removed with everything
// inside when the last holder drops it. Its path is empty when it could not
// be made.
class PrivateTemp {
public:
  PrivateTemp();
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  ~PrivateTemp();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  std::optional<proc::temp::Entry> entry_;
};

struct Roots {
  struct Entry {
    std::filesystem::path path;
    std::shared_ptr<const PrivateTemp> temp; // the registration's private folder
  };
  std::mutex mutex;
  std::vector<Entry> entries; // one per registration
};
// Process-wide, empty at start.
extern Roots ROOTS;

// Adds the path (canonical when it can be worked out) to `ROOTS`.
runner::Registered register_root(const std::filesystem::path& path);
// An entry equals the canonical form of the path, component by component.
bool is_registered(const std::filesystem::path& path);

// The private temporary folder of commands run in `root`: the registration's
// own while the root is registered, else a fresh one.
std::shared_ptr<const PrivateTemp> private_temp(const std::filesystem::path& root);

// The system temporary folder: $TMPDIR when set and not empty, else /tmp;
// not made canonical.
std::filesystem::path system_temp();

// The temporary folders a wrapped command may write to: the system temporary
// folder made canonical; empty when it cannot be.
std::vector<std::filesystem::path> temp_dirs();

// What a confined command gets besides its root.
struct Confinement {
  // Bound at /tmp, /var/tmp and $TMPDIR; empty: each is an empty tmpfs.
  std::filesystem::path private_temp;
  // The descriptor the reporter writes "exited N" or "signalled N" to.
  int status_fd = 3;
  // bwrap's JSON status lines ("child-pid", then "exit-code").
  int json_status_fd = 4;
  // The system-call filter bwrap reads and installs (`filter_fd`).
  int seccomp_fd = 5;
};

// The reporter helper: next to the running program, else where the build
// put it.
std::filesystem::path reporter();

// The argument list that runs `sh <flag> <command>` under the reporter,
// confined to writes below `root` (canonical when possible), the extra folders
// that are not temporary folders and the private temporary folder:
//   bwrap --die-with-parent --unshare-pid --new-session --unshare-net
//     --unshare-ipc --unshare-uts --unshare-cgroup-try --cap-drop ALL
//     --json-status-fd J --seccomp S
//     --ro-bind / / --dev /dev --proc /proc --unsetenv DBUS_SESSION_BUS_ADDRESS
//     [--tmpfs T]... [--bind P D]... [--bind E E]... --bind R R
//     -- REPORTER FD sh FLAG COMMAND
// T: /tmp, /var/tmp, /run, $XDG_RUNTIME_DIR and $TMPDIR (those that exist,
// parents first); D: /tmp, /var/tmp and $TMPDIR. The root comes last, so a
// root under /tmp stays visible. Killing bwrap ends the whole namespace.
// Always bubblewrap: a missing bwrap is the caller's start failure.
std::vector<std::string> argv(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& extra,
                              std::string_view flag, std::string_view command,
                              const Confinement& confinement = {});

// How the reporter saw the command end.
struct Status {
  bool signalled = false;
  int number = 0; // the exit code, or the signal
};
std::optional<Status> parse_status(std::string_view line);

// How a confined command ended, from bwrap's JSON status lines and the
// reporter's text.
struct Ended {
  bool started = false; // bwrap named the command's pid ("child-pid")
  // Set when bwrap's "exit-code" and the reporter's single line agree:
  // "exited N" with code N, "signalled S" with 128+S. Anything else (no
  // line, a second one, a mismatch) is tampering or a kill: nothing.
  std::optional<Status> status;
};
Ended judge(std::string_view json_lines, std::string_view reporter_text);

// The system-call filter as a BPF program, built once; the error is a
// sentence.
const std::expected<std::string, std::string>& filter_program();
// A fresh descriptor (close-on-exec) holding the filter from its start, for
// one bwrap's --seccomp.
std::expected<int, std::string> filter_fd();

// What one confined command is started with besides its streams: the
// reporter's pipe, bwrap's JSON status pipe and the filter. The read ends are
// ours; the child's ends are close-on-exec here (the child keeps them open)
// and closed once it has started.
class StatusPipe {
public:
  StatusPipe();
  StatusPipe(const StatusPipe&) = delete;
  StatusPipe& operator=(const StatusPipe&) = delete;
  ~StatusPipe();
  bool ok() const { return error_.empty(); }
  // Why the descriptors could not be made, as a sentence.
  const std::string& error() const { return error_; }
  int write_fd() const { return write_; }
  int json_fd() const { return json_write_; }
  int filter_fd() const { return filter_; }
  // The three descriptors for the child.
  std::vector<int> child_fds() const { return {write_, json_write_, filter_}; }
  // Our copies of the child's ends, once the child has started.
  void close_write();
  // Once the command and bwrap have ended: what both said.
  Ended ended();

private:
  int read_ = -1, write_ = -1;
  int json_read_ = -1, json_write_ = -1;
  int filter_ = -1;
  std::string error_;
};

// A sandbox that could not start, said from bwrap's error output: its first
// line, ending in a full stop.
std::string start_failure(std::string_view errors);

} // namespace evals::sandbox
