/*
 * Keeps the open terminals by id and ties each entry to the life of its shell. Opening picks a
 * shell, starts it on a pseudo-terminal and registers the session, with a callback that turns
 * output into events and drops the entry once the shell has exited. Closing first takes the
 * entries out of both maps under the lock, then kills the sessions without it. The two maps share
 * one mutex and are changed together, so a run's entry does not outlast its terminal's.
 */
#include "terminal/state.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/updater.h"
#include "store/clock.h"
#include "text/text.h"
#include "types/paths.h"

namespace terminal {
namespace fs = std::filesystem;
namespace {

std::string new_id() {
  std::string id = store::new_uuid();
  std::erase(id, '-');
  return id;
}

void kill_all(const std::vector<std::shared_ptr<Session>>& sessions) {
  for (const auto& session : sessions)
    session->kill();
}

} // namespace

std::string choose_shell() {
  std::vector<std::string> candidates;
  // A SHELL that is unset, empty, relative or not UTF-8 is passed over, and the fixed candidates
  // decide.
  if (const char* shell = std::getenv("SHELL"); shell && shell[0] == '/') {
    std::string text(shell);
    if (text::is_utf8(text)) candidates.push_back(std::move(text));
  }
  for (const char* fallback : {"/bin/zsh", "/bin/bash", "/bin/sh"})
    candidates.emplace_back(fallback);
  for (const auto& candidate : candidates) {
    // The error code form makes a missing or unreachable candidate count as no regular file
    // instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return "/bin/sh";
}

std::expected<Opened, std::string> State::open(const fs::path& cwd, std::uint64_t rows,
                                               std::uint64_t cols, EventSender events,
                                               std::optional<std::string> run_id) {
  const std::string shell = choose_shell();
  pty::Spec spec{.program = shell,
                 .args = {shell, "-l"},
                 .env = pty::environment_with({"TERM=xterm-256color", "COLORTERM=truecolor"}),
                 .cwd = cwd,
                 .rows = clamp_size(rows),
                 .cols = clamp_size(cols)};

  // Held until the session is registered, so two opens cannot both pass the limit check with 11
  // terminals open, and a shell that ends at once finds its entry already there when the callback
  // removes it.
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= kLimit)
    return std::unexpected(fmt::format("{} terminals are open. Close one first.", kLimit));
  const std::string id = new_id();
  auto child = pty::spawn(spec);
  if (!child) {
    if (child.error().stage == pty::Stage::Open)
      return std::unexpected(fmt::format("Could not open a terminal: {}", child.error().cause));
    return std::unexpected(fmt::format("Could not start {}: {}", shell, child.error().cause));
  }
  // Weak, so the callback does not keep the registry alive; when it is gone, the exit event is
  // still sent and only the removal is skipped. The State must be owned by a shared_ptr, or this
  // pointer is empty from the start.
  std::weak_ptr<State> registry = weak_from_this();
  auto output = [events = std::move(events), id, registry](Out out) {
    if (auto* bytes = std::get_if<std::string>(&out)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      types::Json event = types::Json::object();
      event["type"] = "data";
      // Shell output may be any bytes, and a batch may end inside a UTF-8 sequence, while a JSON
      // string must be valid text; base64 carries the bytes unchanged.
      event["data"] = platform::updater::base64_encode({data, bytes->size()});
      events(event);
      return;
    }
    types::Json event = types::Json::object();
    event["type"] = "exit";
    event["code"] = std::get<std::int32_t>(out);
    events(event);
    if (auto state = registry.lock()) {
      // Runs on the emitter's thread, after the event is sent. For a terminal that was closed
      // before its shell ended, both erases find nothing and do nothing.
      std::lock_guard relock(state->mutex_);
      state->sessions_.erase(id);
      state->runs_.erase(id);
    }
  };
  auto session = Session::spawn(*child, cwd, std::move(output));
  if (!session) return std::unexpected(std::move(session.error()));
  sessions_.insert_or_assign(id, std::move(*session));
  if (run_id) runs_.insert_or_assign(id, std::move(*run_id));
  return Opened{.id = id, .cwd = text::valid_utf8(cwd.string())};
}

std::expected<std::shared_ptr<Session>, std::string> State::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(std::string("That terminal is closed."));
  // The copy shares ownership, so a close on another thread does not destroy the session while the
  // caller uses it.
  return it->second;
}

void State::close(std::string_view id) {
  std::shared_ptr<Session> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      // Moving the pointer out keeps the session alive past the erase, for the kill below. A
      // second close of the same id finds no entry and kills nothing.
      removed = std::move(it->second);
      sessions_.erase(it);
    }
    runs_.erase(std::string(id));
  }
  if (removed) removed->kill();
}

void State::close_under(const fs::path& folder) {
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (types::lies_under(it->second->cwd(), folder)) {
        removed.push_back(std::move(it->second));
        // Must come before the erase of the session, which destroys the key that `it->first`
        // refers to.
        runs_.erase(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  kill_all(removed);
}

void State::close_run(std::string_view run_id) {
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (it->second != run_id) {
        ++it;
        continue;
      }
      // Walks the runs and looks up each terminal by its id; an id without a session just loses
      // its run entry.
      if (auto found = sessions_.find(it->first); found != sessions_.end()) {
        removed.push_back(std::move(found->second));
        sessions_.erase(found);
      }
      it = runs_.erase(it);
    }
  }
  kill_all(removed);
}

void State::close_all() {
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_)
      removed.push_back(std::move(session));
    sessions_.clear();
    runs_.clear();
  }
  kill_all(removed);
}

std::size_t State::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

} // namespace terminal
