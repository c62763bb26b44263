// The registry of terminal sessions by id, a managed state of its own. A
// session may belong to an agent run. The registry lock guards the map only;
// sessions are killed after it is released.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace terminal {

// One open terminal: its working folder, the run it belongs to, and how to
// end its processes.
class Session {
public:
  virtual ~Session() = default;
  virtual const std::filesystem::path& cwd() const = 0;
  virtual const std::optional<std::string>& run_id() const = 0;
  virtual void kill() = 0;
};

class State {
public:
  void add(std::string id, std::shared_ptr<Session> session);
  std::shared_ptr<Session> remove(const std::string& id);
  // Closes every session whose folder is `folder` or lies inside it, by
  // whole path components.
  void close_under(const std::filesystem::path& folder);
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

} // namespace terminal
