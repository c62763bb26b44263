// A run written straight into the main database, as a test or benchmark
// needs one that the runtime never ran. Header-only: a user links runs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "core/state.h"
#include "runs/store.h"
#include "store/db.h"

namespace support {

// The run `id` with `config`, in `state`, started now.
inline std::expected<void, std::string> store_run(state::AppState& app, const std::string& id,
                                                  types::AgentConfig config,
                                                  const std::string& state) {
  types::AgentSessionSummary summary{.id = id,
                                     .objective = config.objective,
                                     .model = config.model,
                                     .project_path = config.project_path,
                                     .access = config.access,
                                     .state = state,
                                     .started_at = runs::now()};
  auto db = app.db->lock();
  return runs::apply(db.conn(), runs::Op::Create{.config = std::move(config), .summary = summary});
}

// A finished run of `events` events in `project` (tool calls reading files,
// each followed by its result of 300 characters), written in one
// transaction; the caller holds the connection.
inline std::expected<void, std::string> store_long_run(store::sqlite::Connection& db,
                                                       const std::string& id,
                                                       const std::string& project,
                                                       std::size_t events) {
  runs::Op::Whole whole{.config = {.project_path = project, .model = "m", .objective = "o"},
                        .summary = {.id = id,
                                    .objective = "o",
                                    .model = "m",
                                    .project_path = project,
                                    .state = "done",
                                    .started_at = "2026-01-01T00:00:00+00:00"}};
  const std::string output(300, 'o');
  for (std::size_t i = 0; i < events; ++i) {
    const std::string call = fmt::format("c{}", i / 2);
    types::AgentEvent event =
        i % 2 == 0 ? types::AgentEvent{types::AgentEvent::ToolCall{
                         .call_id = call,
                         .name = "read_file",
                         .args = {{"path", fmt::format("src/f{}.txt", i)}},
                         .summary = "src"}}
                   : types::AgentEvent{types::AgentEvent::ToolResult{
                         .call_id = call, .ok = true, .summary = "read", .output = output}};
    whole.events.push_back({.seq = static_cast<std::int64_t>(i),
                            .record = {.at = "2026-01-01T00:00:01+00:00", .event = event}});
  }
  return runs::apply(db, std::move(whole));
}

} // namespace support
