// The application's flow host: model calls with the automatic model choice
// and the busy fallback, built-in agent runs started as ordinary runs, and
// skills by name. One host per flow run or drafting request; it holds no
// state of its own beyond what it was made with.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flows/runner/env.h"
#include "ziruvevir/settings.h"

namespace net {
class Client;
}
namespace rt {
class Runtime;
}

namespace flows::host {

// Raised by `flow_describe_cancel`, cleared when a drafting request starts;
// only calls under the drafting limits watch it.
extern const std::shared_ptr<std::atomic<bool>> DESCRIBE_CANCEL;

inline constexpr std::string_view kDescribeSource = "flow_describe";

struct HostOptions {
  std::string run_id;
  std::string source = "flow"; // "flow" or "flow_describe"
  std::optional<ziruvevir::TaskKind> busy_task = std::nullopt;
};

class AppHost final : public runner::Host {
public:
  AppHost(state::StateRegistry& registry, rt::Runtime& runtime, HostOptions options);

  runner::Reply complete(std::string_view model, std::string_view prompt,
                         const runner::Progress& progress, std::stop_token stop) override;
  runner::Reply agent(const runner::AgentJob& job, const runner::AgentEvents& events,
                      std::stop_token stop) override;
  runner::Reply skill(std::string_view name) override;
  runner::AgentUndo undo_agent(const std::string& session_id) override;

  // One call to this model: no model choice, no fallback.
  runner::Reply complete_one(const std::string& model, std::string_view prompt,
                             const runner::Progress& progress, std::stop_token stop);

private:
  bool drafting() const { return options_.source == kDescribeSource; }

  state::StateRegistry& registry_;
  rt::Runtime& runtime_;
  HostOptions options_;
};

// The names the local model server lists; empty on any failure.
std::vector<std::string> installed(net::Client& client, const std::string& address);
// A model for a call that names none: a preferred installed quick model,
// else `default_model`, else the first installed one.
runner::Reply default_model(state::AppState& app);
runner::Reply default_agent_model(state::AppState& app);

} // namespace flows::host
