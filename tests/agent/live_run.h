// A built-in run against the fake local model server in a real temporary
// repository, with its events collected. Header-only.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/registry.h"
#include "agent/runner/runner.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/git_repo.h"

namespace agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::AgentEvent;
using types::Json;

// Opens in binary mode so the bytes come back unchanged, line endings included. A file that can't
// be opened reads as an empty string, so a missing file and an empty one look alike here.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A local-server reply with one structured call per entry of `calls`.
inline Json call_reply(std::vector<std::pair<std::string, Json>> calls, std::string content = "") {
  Json list = Json::array();
  for (auto& [name, args] : calls)
    list.push_back({{"function", {{"name", name}, {"arguments", args}}}});
  return {{"message", {{"role", "assistant"}, {"content", content}, {"tool_calls", list}}},
          {"done", true},
          {"prompt_eval_count", 10},
          {"eval_count", 5}};
}
// Carries no tool_calls key at all, unlike call_reply, whose list is present even when `calls` is
// empty.
inline Json text_reply(std::string content) {
  return {{"message", {{"role", "assistant"}, {"content", content}}},
          {"done", true},
          {"prompt_eval_count", 10},
          {"eval_count", 5}};
}

// Call start(), then finish(), before reading what the run left behind. The event callback holds
// `this`, so the object must outlive the run's last event; the mutex member also keeps it from
// being copied or moved.
struct LiveRun {
  support::AppEnv env;
  support::FakeOllama local;
  support::GitRepo repo;
  std::mutex mutex;
  std::vector<Json> events;
  // Null until start() succeeds, so finish() may only be called after that.
  std::shared_ptr<agent::Session> session;

  LiveRun() {
    env.app.agents = std::make_shared<agent::Registry>();
    env.set("endpoint", local.url());
  }

  types::AgentConfig config(types::Access access = types::Access::Auto) const {
    return {.project_path = repo.path().string(),
            .model = "tiny:1b",
            .objective = "write the notes",
            .access = access};
  }
  std::expected<std::string, std::string> start(types::AgentConfig config) {
    auto id = agent::start_session_from(env.registry, env.runtime, std::move(config),
                                        [this](AgentEvent event) {
                                          // Events are stored under the lock, since a test may
                                          // read the list while the run is still emitting.
                                          std::lock_guard lock(mutex);
                                          events.push_back(types::to_json(event));
                                        });
    // Looks the run up in the registry set by the constructor. On failure `session` stays as it
    // was and the caller gets the error.
    if (id) session = *env.app.agents->get(*id);
    return id;
  }
  // Waits for the run's task to finish.
  bool finish(std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!session->finished.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // Read once more after the loop, so false means the limit ran out with the task still going.
    return session->finished.load();
  }
  std::vector<Json> of_type(const std::string& type) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["type"].get<std::string>());
    return out;
  }
  // Takes no lock itself: of_type() does, and a std::mutex can't be locked twice by one thread.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& e : of_type("note"))
      out.push_back(e["text"].get<std::string>());
    return out;
  }
  // Gives the first column of the rows as text. An empty `arg` binds nothing, which suits SQL
  // without a parameter but means an empty string can't be passed as one.
  std::vector<std::string> column(const std::string& sql, const std::string& arg = "") {
    auto db = env.app.db->lock();
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt);
    if (!arg.empty()) (void)stmt->bind(1, arg);
    std::vector<std::string> out;
    while (*stmt->step())
      out.push_back(*stmt->text(0));
    return out;
  }
};

} // namespace agent_test
