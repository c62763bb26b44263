// The registry of open terminals, a managed state: at most 12, by id (32
// lower-case hexadecimal digits). Its lock is held by an open from the limit
// check through registration, and briefly by lookups and removals; kills
// always run after it is released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/session.h"
#include "types/json.h"

namespace terminal {

inline constexpr std::size_t kLimit = 12;

// Sends one terminal event ({"type":"data",...} or {"type":"exit",...}).
using EventSender = std::function<void(const types::Json& event)>;

struct Opened {
  std::string id;
  std::string cwd; // the folder as text, invalid UTF-8 replaced
};

class State : public std::enable_shared_from_this<State> {
public:
  // Starts a login shell in `cwd` (already resolved) and registers it, as a
  // terminal of the agent run `run_id` when one is given.
  std::expected<Opened, std::string> open(const std::filesystem::path& cwd, std::uint64_t rows,
                                          std::uint64_t cols, EventSender events,
                                          std::optional<std::string> run_id = std::nullopt);

  // The session of `id`, or "That terminal is closed.".
  std::expected<std::shared_ptr<Session>, std::string> get(std::string_view id) const;

  // Removes `id` and kills its session; an unknown id does nothing.
  void close(std::string_view id);

  // Closes every terminal whose folder is `folder` or lies under it (whole
  // path components).
  void close_under(const std::filesystem::path& folder);

  // Closes every terminal opened for the run.
  void close_run(std::string_view run_id);

  // Closes every terminal (the program's exit).
  void close_all();

  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::map<std::string, std::string, std::less<>> runs_; // terminal id to its run's id
};

// The login shell: SHELL when it is absolute and names a regular file, else
// the first of /bin/zsh, /bin/bash and /bin/sh that does.
std::string choose_shell();

} // namespace terminal
