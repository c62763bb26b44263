// The sandbox of shell commands run on behalf of a model or a task: the
// command may read the whole disk and run any program, but may write only
// below its root and the temporary folders, and has no network. On Linux the
// wrapper is bubblewrap: the file system bound read-only, the writable folders
// bound over it, a network namespace of its own.
//
// `ROOTS` lists the workspaces whose agent sessions must run their shell
// commands in the sandbox; an agent session asks once, when it starts.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

struct Roots {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths; // one entry per registration
};
// Process-wide, empty at start.
extern Roots ROOTS;

// Adds the path (canonical when it can be worked out) to `ROOTS`.
runner::Registered register_root(const std::filesystem::path& path);
// An entry equals the canonical form of the path, component by component.
bool is_registered(const std::filesystem::path& path);

// The system temporary folder: $TMPDIR when set and not empty, else /tmp;
// not made canonical.
std::filesystem::path system_temp();

// The temporary folders a wrapped command may write to: the system temporary
// folder made canonical; empty when it cannot be.
std::vector<std::filesystem::path> temp_dirs();

// The argument list that runs `sh <flag> <command>` confined to writes below
// `root` (canonical when possible), `extra`, /dev/null, /dev/tty and /dev/fd,
// without network (the namespace cuts abstract sockets too) and without the
// desktop's path sockets (the session bus in $XDG_RUNTIME_DIR, the X server's
// /tmp/.X11-unix, each hidden under an empty tmpfs when it exists):
//   bwrap --die-with-parent --unshare-net --ro-bind / / --dev /dev --proc /proc
//     --bind R R [--bind E E]... [--tmpfs D]... -- env -u PWD sh FLAG COMMAND
// No --new-session, so killing the caller's process group reaches everything
// inside. Always bubblewrap: a missing bwrap is the caller's start failure.
std::vector<std::string> argv(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& extra,
                              std::string_view flag, std::string_view command);

} // namespace evals::sandbox
