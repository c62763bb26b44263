// The application handle of the desktop integration: the host, the tray slot
// and what the tray, its watcher and the quit request read of the modules
// above the platform (live runs, open approvals, settings, the activity log).
// The shell fills in `Work`; a missing reader counts as nothing there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "types/agent_config.h"
#include "types/json.h"

namespace platform {

namespace tray {
struct Slot;
}

// One open approval as the watcher reads it.
struct Approval {
  std::string id;
  std::string source;
  std::string summary;
  std::optional<std::string> session_id; // none for a flow's decision
};

struct Work {
  // Summaries of every live agent session.
  std::function<std::vector<types::AgentSessionSummary>()> live_runs;
  // Flows, evaluation runs and agent arenas in progress.
  std::function<std::size_t()> other_busy;
  // The open approvals of agents and flows, in the queue's order.
  std::function<std::vector<Approval>()> approvals;
  // A run's state: the live session's, else the stored run's; nullopt when
  // neither can be read.
  std::function<std::optional<std::string>(std::string_view run_id)> final_state;
  std::function<std::optional<types::Json>(std::string_view key)> get_setting;
  std::function<void(std::string_view key, const types::Json& value)> set_setting;
  std::function<void(std::string_view level, std::string_view source, std::string_view text)> log;
};

struct App {
  Host& host;
  Work work;
  // The tray record of the application state; null until start-up hands it over.
  std::shared_ptr<tray::Slot> tray;
  // The approvals watcher; stopped and joined with the handle.
  std::jthread watcher;

  void log(std::string_view level, std::string_view source, std::string_view text) const {
    if (work.log) work.log(level, source, text);
  }
};

} // namespace platform
