// A project's own development server ("npm run dev" or "start") as a
// supervised child: its recent output, the local address it announces, and
// how it ended.
//
// A `Dev` is shared by the registry, the two output readers and the exit
// watcher, which run on the runtime's blocking pool. Its locks: `lines` (with
// `dropped`), `url`, `pid`, `exit`; `status` takes `exit` and then `url`
// while it holds `lines`; no other nesting.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace rt {
class Runtime;
}

namespace preview::dev {

inline constexpr std::size_t kMaxLines = 1000;
inline constexpr std::size_t kMaxLineChars = 400;
// Longer output lines are cut here by the readers, the rest dropped.
inline constexpr std::size_t kMaxReadLine = 64 * 1024;

struct DevStatus {
  bool running = true;
  std::string command;
  std::optional<std::string> url;
  std::vector<std::string> lines; // from the requested index on
  std::uint64_t next = 0;         // the index of the next line
  std::optional<std::int32_t> exit_code;
  bool exited = false;
};
types::Json to_json(const DevStatus& status);

// The text without terminal control sequences and operating-system commands.
std::string strip_ansi(std::string_view text);
// The first local address in the line ("http://127.0.0.1:5173/"), with
// 0.0.0.0 and the IPv6 loopback forms as 127.0.0.1; never port 1420.
std::optional<std::string> detect_url(std::string_view line);
// SIGKILL to every process of the group `pid`; returns once it is sent.
void kill_group(std::uint32_t pid);

class Dev {
public:
  explicit Dev(std::string command) : command_(std::move(command)) {}

  const std::string& command() const { return command_; }
  // Stores one output line, cleaned and cut; blank lines are not stored.
  void push(std::string_view line);
  DevStatus status(std::uint64_t since) const;
  // Kills the server's group unless it has ended; marks the end as a stop.
  void kill_now();
  bool running() const;

private:
  friend struct Watcher;
  friend std::expected<std::shared_ptr<Dev>, std::string>
  spawn(rt::Runtime& runtime, const std::filesystem::path& folder, const std::string& script);
  const std::string command_;
  mutable std::mutex lines_mutex_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_ = 0;
  mutable std::mutex url_mutex_;
  std::optional<std::string> url_;
  std::mutex pid_mutex_;
  std::optional<std::uint32_t> pid_; // cleared once the child is reaped
  mutable std::mutex exit_mutex_;
  bool ended_ = false;
  std::optional<std::int32_t> exit_code_;
  std::atomic<bool> stopping_{false};
};

// Starts "npm run {script}" in the folder (npm found on the tool search
// path, BROWSER=none, FORCE_COLOR=0, CI empty, its own process group) with
// its readers and exit watcher. The error is the user's sentence.
std::expected<std::shared_ptr<Dev>, std::string>
spawn(rt::Runtime& runtime, const std::filesystem::path& folder, const std::string& script);

} // namespace preview::dev
