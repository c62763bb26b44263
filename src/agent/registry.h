// Every live session of the process, by run id, held in the application
// state. The registry lock guards the map only: operations that visit
// sessions copy the handles out first, so it is never held with a
// session's own lock.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/session.h"

namespace agent {

// "No agent session with id {id}."
std::string no_session(std::string_view id);

class Registry {
public:
  std::expected<std::shared_ptr<Session>, std::string> get(std::string_view id) const;
  // Replaces any session held under the same id.
  void insert(std::shared_ptr<Session> session);
  void remove(std::string_view id);
  // Closes every live session (the program is exiting).
  void close_all();

  // The summaries, newest `started_at` first.
  std::vector<types::AgentSessionSummary> list() const;

  struct Waiting {
    std::string session_id;
    std::string objective;
    std::vector<PendingInfo> approvals;
  };
  // Sessions with at least one open approval.
  std::vector<Waiting> pending() const;
  // The folders of the sessions that are "running" or "waiting_approval".
  std::vector<std::string> active_roots() const;

private:
  std::vector<std::shared_ptr<Session>> handles() const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

} // namespace agent
