#include <cstdio>

#include <fmt/format.h>

#include "agent/registry.h"
#include "agent/runner/runner.h"
#include "core/rt.h"
#include "core/state.h"
#include "evals/commands/commands.h"
#include "store/db.h"
#include "store/settings.h"
#include "usage/by_ref.h"

namespace evals {
namespace {

// A live session of the agent runtime as the runner drives it.
class AgentSession final : public runner::Driven {
public:
  explicit AgentSession(std::shared_ptr<agent::Session> session) : session_(std::move(session)) {}
  std::string id() const override { return session_->id(); }
  std::vector<std::string> pending_approvals() const override {
    std::vector<std::string> ids;
    for (const auto& info : session_->pending_info())
      ids.push_back(info.id);
    return ids;
  }
  void approve(const std::string& approval_id) override {
    (void)session_->approve(approval_id, true);
  }
  void stop() override { session_->stop(); }
  bool finished() const override { return session_->finished.load(); }
  types::AgentSessionSummary summary() const override { return session_->summary(); }
  std::optional<std::string> last_error() const override {
    std::optional<std::string> message;
    session_->read_events(0, [&](std::size_t, types::AgentEventRecord record) {
      if (auto* error = std::get_if<types::AgentEvent::Error>(&record.event))
        message = std::move(error->message);
      return true;
    });
    return message;
  }

private:
  std::shared_ptr<agent::Session> session_;
};

} // namespace

runner::Hooks agent_hooks(state::StateRegistry& registry, rt::Runtime& runtime) {
  auto& app = registry.get<state::AppState>();
  runner::Hooks hooks;
  hooks.start = [&registry, &runtime, &app](types::AgentConfig config)
      -> std::expected<std::shared_ptr<runner::Driven>, std::string> {
    auto id = runtime.run_blocking([&] {
      return agent::start_session_from(registry, runtime, std::move(config),
                                       [](types::AgentEvent) {});
    });
    if (!id) return std::unexpected(std::move(id.error()));
    auto session = app.agents->get(*id);
    if (!session) return std::unexpected(std::move(session.error()));
    return std::make_shared<AgentSession>(std::move(*session));
  };
  hooks.usage = [&app](const std::string& run_id) {
    std::vector<runner::UsageRow> rows;
    auto db = app.db->lock();
    auto found = usage::for_ref(db.conn(), run_id);
    if (!found) return rows;
    for (const auto& row : *found)
      rows.push_back({.input = row.input,
                      .output = row.output,
                      .cost = row.cost,
                      .unpriced = row.cost_source == usage::CostSource::Unpriced});
    return rows;
  };
  hooks.save = [&app](const EvalRun& run) {
    auto db = app.db->lock();
    if (auto saved = save_run(db.conn(), run); !saved)
      std::fputs(
          fmt::format("[corvanthis] saving the eval run failed: {}\n", saved.error()).c_str(),
          stderr);
  };
  hooks.check = [&runtime](const std::filesystem::path& folder, const std::string& command,
                           std::chrono::milliseconds limit) {
    return runtime.run_blocking([&] { return run_check(folder, command, limit); });
  };
  hooks.log = [&app](std::string_view text) { store::log(*app.db, "info", "evals", text); };
  return hooks;
}

} // namespace evals
