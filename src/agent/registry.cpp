/*
 * Looks up, adds and drops sessions under one mutex, and answers questions that span sessions from
 * a copy of the map's pointers. The visiting methods (close_all, list, pending, active_roots) take
 * that copy from handles and call into each session with the mutex free, so a session removed
 * meanwhile is still visited and stays alive until the loop ends. Results come in the map's
 * unspecified order, except in list, which sorts them.
 */
#include "agent/registry.h"
#include "text/text.h"

#include <algorithm>

#include <fmt/format.h>

namespace agent {

std::string no_session(std::string_view id) {
  return fmt::format("No agent session with id {}.", text::short_quote(id));
}

std::expected<std::shared_ptr<Session>, std::string> Registry::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::unexpected(no_session(id));
  return it->second;
}

void Registry::insert(std::shared_ptr<Session> session) {
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(mutex_);
    // For a new id, operator[] creates a null slot, so replaced ends up null and nothing is
    // released.
    auto& slot = sessions_[session->id()];
    replaced = std::exchange(slot, std::move(session));
  }
  // `replaced` is released here, outside the lock.
}

void Registry::close_all() {
  for (const auto& session : handles())
    session->close();
}

void Registry::remove(std::string_view id) {
  // Declared before the lock, so it is destroyed after it: if this was the last reference, the
  // session's destructor runs with the mutex already free.
  std::shared_ptr<Session> removed;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

std::vector<std::shared_ptr<Session>> Registry::handles() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_)
    out.push_back(session);
  return out;
}

std::vector<types::AgentSessionSummary> Registry::list() const {
  std::vector<types::AgentSessionSummary> out;
  for (const auto& session : handles())
    out.push_back(session->summary());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return out;
}

std::vector<Registry::Waiting> Registry::pending() const {
  std::vector<Waiting> out;
  for (const auto& session : handles()) {
    auto approvals = session->pending_info();
    if (!approvals.empty())
      out.push_back({.session_id = session->id(),
                     .objective = session->config().objective,
                     .approvals = std::move(approvals)});
  }
  return out;
}

std::vector<std::string> Registry::active_roots() const {
  std::vector<std::string> out;
  for (const auto& session : handles()) {
    const std::string state = session->summary().state;
    if (state == "running" || state == "waiting_approval") out.push_back(session->root());
  }
  return out;
}

} // namespace agent
