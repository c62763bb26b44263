#include "terminal/state.h"

#include <vector>

namespace terminal {
namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    while (p != path.end() && p->empty())
      ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

} // namespace

void State::add(std::string id, std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  sessions_[std::move(id)] = std::move(session);
}

std::shared_ptr<Session> State::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

void State::close_under(const std::filesystem::path& folder) {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (inside(it->second->cwd(), folder)) {
        closing.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : closing)
    session->kill();
}

std::size_t State::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

} // namespace terminal
