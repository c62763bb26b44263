// The phone API for agent runs and the read routes: the helpers every phone
// handler shares (run-id checks, folder comparison, log texts, the saved
// projects, blocking work), event trimming, the live event stream, the run
// list and detail, stopping, and the projects, models and usage.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.h"
#include "presets/presets.h"
#include "remote/server/context.h"
#include "remote/server/error.h"
#include "remote/server/turns.h"
#include "store/chats.h"
#include "types/agent_session.h"

namespace remote::server {

// The refusal of a key or .env file's contents (`ship::core::sensitive`).
inline constexpr std::string_view kWithheld =
    "Keys and .env files are not shown on the phone. Open them on your computer.";

// done, failed, stopped or interrupted.
bool final_state(std::string_view state);
// The trimmed text when it is 1 to 64 of [A-Za-z0-9_-].
std::optional<std::string> safe_id(std::string_view text);
// Equal texts, or the same existing folder once both are made canonical.
bool same_path(std::string_view a, std::string_view b);
// Control characters dropped, at most `limit` characters kept.
std::string plain(std::string_view text, std::size_t limit);
// The saved projects, newest first, or the database's text.
std::expected<std::vector<store::Project>, std::string> project_list(state::AppState& app);
// A phone run id checked: its shape, the run, and its saved project.
std::expected<types::AgentSessionSummary, ApiError> phone_run(Host& host, std::string_view id);
// "{what} · from phone ({device name})" in the activity log.
void log_phone(const Ctx& ctx, std::string_view device_name, std::string_view what);
// `work` on the blocking pool: its sentence is a 400, a failure of the task a 500.
std::expected<types::Json, ApiError>
blocking(const Ctx& ctx, std::function<std::expected<types::Json, std::string>()> work);

// A text over `limit` characters: its first `limit`, a line feed and
// "… (cut for the phone)".
std::string clip(std::string_view text, std::size_t limit);
// Every text inside `value` clipped to 500 characters (keys stay).
void clip_values(types::Json& value);
// The event as a phone is sent it.
types::AgentEvent trim_event(types::AgentEvent event);

http::Response agents_events(std::shared_ptr<const Ctx> ctx, const http::Routed& routed);
http::Response agents_list(const Ctx& ctx, const http::Routed& routed);
// The run's detail: its head once the outline is read, then its events
// streamed a piece at a time, each piece on a turn of `detail_turns`.
void agents_get(std::shared_ptr<const Ctx> ctx, const http::Routed& routed, http::Respond respond);
// The turns of every run detail: 4 at once, a new detail waiting at most 10 s.
Turns& detail_turns();
http::Response agents_stop(const Ctx& ctx, const http::Routed& routed);
http::Response agents_resume(const Ctx& ctx, const http::Routed& routed);
http::Response harnesses(const Ctx& ctx, const http::Routed& routed);
// DELETE /api/agents/{id}?remove_copy=; POST /api/agents/clear-finished.
http::Response agents_delete(const Ctx& ctx, const http::Routed& routed);
http::Response agents_clear_finished(const Ctx& ctx, const http::Routed& routed);
// GET /api/agents/{id}/thread; POST /api/agents/{id}/thread/remove.
http::Response agents_thread(const Ctx& ctx, const http::Routed& routed);
http::Response agents_thread_remove(const Ctx& ctx, const http::Routed& routed);

// The optional body of POST /api/agents/{id}/thread/remove.
struct RemoveReq {
  bool force = false;
};

// GET /api/agents/{id}/review; POST /api/agents/{id}/review/undo.
http::Response agents_review(const Ctx& ctx, const http::Routed& routed);
http::Response agents_review_undo(const Ctx& ctx, const http::Routed& routed);

// The body of POST /api/agents/{id}/review/undo.
struct UndoReq {
  std::string file;
  std::uint64_t hunk_id = 0;
  std::string hunk_hash;
  bool confirm_delete = false;
};

// GET /api/agents/{id}/screenshot: the newest PNG of the run.
http::Response agents_screenshot(const Ctx& ctx, const http::Routed& routed);

// GET /api/approvals; POST /api/approvals/resolve.
http::Response approvals_list(const Ctx& ctx, const http::Routed& routed);
http::Response approvals_resolve(const Ctx& ctx, const http::Routed& routed);

// The body of POST /api/approvals/resolve.
struct ResolveReq {
  std::string id;
  bool allow = false;
};

// The body of POST /api/agents/clear-finished.
struct ClearReq {
  std::vector<std::string> ids;
};
http::Response projects(const Ctx& ctx, const http::Routed& routed);
http::Response presets_list(const Ctx& ctx, const http::Routed& routed);
http::Response agents_start(const Ctx& ctx, const http::Routed& routed);
http::Response agents_follow_up(const Ctx& ctx, const http::Routed& routed);

// The body of POST /api/agents/{id}/follow-up.
struct FollowReq {
  std::string instruction;
  std::optional<types::Access> access;
  std::optional<types::Harness> harness;
  std::optional<std::string> model;
};

// The access handed to the follow-up: cursor and antigravity read_only; else
// the requested level, or the lower of the run's and the ceiling, with ask
// becoming read_only for external harnesses; none when nothing was asked and
// the level is the run's own.
std::optional<types::Access> follow_up_access(std::optional<types::Access> requested,
                                              types::Access run_access, types::Access ceiling,
                                              types::Harness harness);

// The body of POST /api/agents.
struct StartReq {
  std::string project_id;
  std::string model;
  std::string objective;
  std::optional<types::Harness> harness;
  bool own_branch = false;
  bool web = false;
  std::optional<std::string> preset_id;
};

// The configuration of a run started from a preset, within the Agent
// defaults (the model is the preset's).
types::AgentConfig preset_start_config(const std::string& project_path,
                                       const presets::Preset& preset, const std::string& objective,
                                       types::Access defaults_access,
                                       std::uint32_t defaults_max_steps, bool own_branch);
http::Response models(const Ctx& ctx, const http::Routed& routed);
http::Response usage(const Ctx& ctx, const http::Routed& routed);

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::StartReq, std::string> read<remote::server::StartReq>(const Json&);
template <>
std::expected<remote::server::FollowReq, std::string> read<remote::server::FollowReq>(const Json&);
template <>
std::expected<remote::server::ClearReq, std::string> read<remote::server::ClearReq>(const Json&);
template <>
std::expected<remote::server::RemoveReq, std::string> read<remote::server::RemoveReq>(const Json&);
template <>
std::expected<remote::server::UndoReq, std::string> read<remote::server::UndoReq>(const Json&);
template <>
std::expected<remote::server::ResolveReq, std::string>
read<remote::server::ResolveReq>(const Json&);
} // namespace types
