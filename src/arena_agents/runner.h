// The agent arena's runner: the request and its checks, preparing the
// project's worktrees, the contender runs (each an agent session in its own
// worktree, driven like an evaluation task), the arena task that schedules
// them, and the decisions that end an arena: accept one contender's patch or
// discard them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arena_agents/record.h"
#include "core/state.h"
#include "evals/runner.h"

namespace store {
class Db;
}

namespace arena_agents::runner {

// Running arenas by id, and the lock every decision holds.
struct State {
  std::shared_ptr<evals::runner::BusyMap> busy = std::make_shared<evals::runner::BusyMap>();
  std::mutex decision;
};

struct ContenderReq {
  types::Harness harness = types::Harness::Vessric;
  std::string model;
};

struct ArenaRequest {
  std::string project_path;
  std::string objective;
  std::optional<std::string> verify;
  std::optional<std::uint32_t> timeout_min;
  std::vector<ContenderReq> contenders;
};

// The first rule the request breaks, if any.
std::optional<std::string> validate(const ArenaRequest& request);
// 20 minutes by default, else the minutes held between 5 and 60.
std::chrono::seconds time_limit(std::optional<std::uint32_t> minutes);

// Checks the project, makes one detached worktree per contender from the base
// (a stash commit of uncommitted tracked changes, else HEAD) and builds the
// new record. Blocks on git.
std::expected<Arena, std::string> prepare(const ArenaRequest& request, const std::string& id,
                                          const std::filesystem::path& arena_folder);

struct Hooks {
  std::function<std::expected<std::shared_ptr<evals::runner::Driven>, std::string>(
      types::AgentConfig)>
      start_session;
  std::function<std::vector<evals::runner::UsageRow>(const std::string&)> usage_rows;
  std::function<void(const Arena&)> save;
  std::function<bool(const std::string&)> provider_is_local;
  // Runs the work on the blocking pool and waits for it.
  std::function<void(const std::function<void()>&)> blocking;
  std::chrono::milliseconds stop_grace{30'000};
  std::chrono::milliseconds time_limit{1'200'000};
  std::chrono::milliseconds verify_limit{600'000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds progress{1'500};
};

// The arena record shared by the arena task and its contender runs.
struct Shared {
  std::mutex mutex;
  Arena arena;
};

using Sink = std::function<void(const Arena&)>;

void run_contender(const std::filesystem::path& arena_folder, const Sink& sink, std::size_t index,
                   const Hooks& hooks, Shared& shared, const std::atomic<bool>& stop);

// Local contenders one after another, the others alongside; the final record.
Arena run_arena(Arena arena, const std::filesystem::path& arena_folder, const Hooks& hooks,
                const Sink& sink, const std::atomic<bool>& stop);

// The arena may be accepted or discarded now.
std::optional<std::string> check_decidable(const Arena& arena,
                                           const std::function<bool(const std::string&)>& live);

struct Decider {
  State& state;
  store::Db& db;
  std::filesystem::path data_dir;
  std::function<bool(const std::string&)> live; // a run's agent is still working
};
std::expected<Arena, std::string> accept(const Decider& decider, const std::string& id,
                                         std::uint64_t n);
std::expected<Arena, std::string> discard(const Decider& decider, const std::string& id);

} // namespace arena_agents::runner

namespace types {
template <> std::expected<arena_agents::runner::ContenderReq, std::string> read(const Json& value);
template <> std::expected<arena_agents::runner::ArenaRequest, std::string> read(const Json& value);
} // namespace types
