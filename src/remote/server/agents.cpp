#include "remote/server/agents.h"

#include <fmt/format.h>

#include <utf8.h>

#include <filesystem>

#include "agent/registry.h"
#include "agent/session.h"
#include "agent/view.h"
#include "core/rt.h"
#include "core/state.h"
#include "http/events.h"
#include "llm/text.h"
#include "providers/lists/models.h"
#include "remote/server/router.h"
#include "store/db.h"
#include "store/settings.h"
#include "usage/summary.h"

namespace remote::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCut = "\n… (cut for the phone)";
constexpr std::chrono::milliseconds kReadEvery = 400ms;

bool final_state(std::string_view state) {
  return state == "done" || state == "failed" || state == "stopped" || state == "interrupted";
}

std::string no_session(std::string_view id) {
  return fmt::format("No agent session with id {}.", id);
}

// The saved project's name for a folder, compared exactly; "" for none.
std::string project_name(const std::vector<store::Project>& projects, std::string_view path) {
  for (const auto& project : projects)
    if (project.path == path) return project.name;
  return "";
}

// One open event stream: reads the run at once, then 400 ms after the end of
// each read, and hands out what it read in order.
struct TailState : std::enable_shared_from_this<TailState> {
  std::shared_ptr<const Ctx> ctx;
  std::string run_id, device_id;
  std::deque<std::string> pending;
  std::uint64_t cursor = 0;
  bool finished = false, first_poll = true;

  using Ready = std::move_only_function<void(std::optional<std::string>)>;

  void next(Ready ready) {
    if (!pending.empty()) {
      auto event = std::move(pending.front());
      pending.pop_front();
      return ready(std::move(event));
    }
    if (finished) return ready(std::nullopt);
    auto shared = std::make_shared<Ready>(std::move(ready));
    std::weak_ptr<TailState> weak = weak_from_this();
    auto read = [weak, shared] {
      if (auto self = weak.lock()) self->read(std::move(*shared));
    };
    if (first_poll) {
      first_poll = false;
      if (!ctx->runtime->spawn(read)) (*shared)(std::nullopt);
      return;
    }
    auto& runtime = *ctx->runtime;
    runtime.after(kReadEvery, [&runtime, read] { runtime.spawn(read); });
  }

  void read(Ready ready) {
    if (!ctx->auth->is_paired(device_id)) return ready(std::nullopt);
    auto tail = agent::events_from(ctx->host->state(), run_id, cursor);
    if (!tail) return ready(std::nullopt);
    for (auto& record : tail->events) {
      std::string data;
      try {
        data = types::dump(to_json(trim_event(std::move(record.event))));
      } catch (const std::exception&) {
        data = "{}";
      }
      pending.push_back(std::move(data));
    }
    cursor = tail->length;
    if (final_state(tail->state)) finished = true;
    next(std::move(ready));
  }
};

class Tail final : public http::EventSource {
public:
  explicit Tail(std::shared_ptr<TailState> state) : state_(std::move(state)) {}
  void next(std::move_only_function<void(std::optional<std::string>)> ready) override {
    state_->next(std::move(ready));
  }

private:
  std::shared_ptr<TailState> state_;
};

} // namespace

std::optional<std::string> safe_id(std::string_view text) {
  const std::string_view trimmed = llm::trim(text);
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  for (char c : trimmed)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return std::nullopt;
  return std::string(trimmed);
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::error_code ec;
  const auto x = fs::canonical(fs::path(a), ec);
  if (ec) return false;
  const auto y = fs::canonical(fs::path(b), ec);
  if (ec) return false;
  return x == y;
}

std::string plain(std::string_view text, std::size_t limit) {
  const std::string valid = llm::valid_utf8(text);
  std::string kept;
  std::size_t count = 0;
  for (auto it = valid.begin(); it != valid.end() && count < limit;) {
    auto start = it;
    const char32_t c = utf8::unchecked::next(it);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    kept.append(start, it);
    ++count;
  }
  return kept;
}

std::expected<std::vector<store::Project>, std::string> project_list(state::AppState& app) {
  auto db = app.db->lock();
  return store::list_projects(db.conn());
}

std::expected<types::AgentSessionSummary, ApiError> phone_run(Host& host, std::string_view id) {
  auto safe = safe_id(id);
  if (!safe || *safe != id) return std::unexpected(ApiError::make(400, "That is not a run id."));
  auto& app = host.state();
  auto session = agent::get_session(app, id);
  if (!session) return std::unexpected(ApiError::make(404, no_session(id)));
  auto projects = project_list(app);
  if (!projects) return std::unexpected(ApiError::make(500, projects.error()));
  for (const auto& project : *projects)
    if (same_path(session->summary.project_path, project.path)) return std::move(session->summary);
  return std::unexpected(ApiError::make(404, "That project is not saved on the computer."));
}

void log_phone(const Ctx& ctx, std::string_view device_name, std::string_view what) {
  store::log(*ctx.host->state().db, "info", "remote",
             fmt::format("{} · from phone ({})", what, plain(device_name, 60)));
}

std::expected<types::Json, ApiError>
blocking(const Ctx& ctx, std::function<std::expected<types::Json, std::string>()> work) {
  std::expected<types::Json, std::string> result;
  try {
    result = ctx.runtime->run_blocking(std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(ApiError::make(500, e.what()));
  }
  if (!result) return std::unexpected(ApiError::make(400, result.error()));
  return std::move(*result);
}

std::string clip(std::string_view text, std::size_t limit) {
  const std::string_view head = llm::first_chars(text, limit);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += kCut;
  return out;
}

void clip_values(types::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (llm::first_chars(text, 500).size() != text.size()) value = clip(text, 500);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      clip_values(element);
  }
}

types::AgentEvent trim_event(types::AgentEvent event) {
  using E = types::AgentEvent;
  if (auto* call = std::get_if<E::ToolCall>(&event)) {
    clip_values(call->args);
  } else if (auto* result = std::get_if<E::ToolResult>(&event)) {
    result->output = clip(result->output, 4000);
  } else if (auto* request = std::get_if<E::ApprovalRequest>(&event)) {
    request->preview = clip(request->preview, 4000);
  } else if (auto* context = std::get_if<E::Context>(&event)) {
    context->note = clip(context->note, 500);
    for (auto& item : context->items) {
      item.name = clip(item.name, 500);
      item.detail = clip(item.detail, 500);
    }
  }
  return event;
}

http::Response agents_events(std::shared_ptr<const Ctx> ctx, const http::Routed& routed) {
  auto query = http::Query::of(routed);
  if (!query) return std::move(query.error());
  auto from = query->opt_u64("from");
  if (!from) return std::move(from.error());
  const std::string id(routed.param("id"));
  if (!agent::get_session(ctx->host->state(), id))
    return error_response(ApiError::make(404, no_session(id)));
  auto state = std::make_shared<TailState>();
  state->ctx = ctx;
  state->run_id = id;
  state->device_id = device_of(routed).id;
  state->cursor = from->value_or(0);
  http::Response response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}};
  response.body = http::event_stream(*ctx->runtime, std::make_unique<Tail>(std::move(state)));
  return response;
}

http::Response agents_list(const Ctx& ctx, const http::Routed&) {
  auto& app = ctx.host->state();
  const auto projects = project_list(app).value_or(std::vector<store::Project>{});
  auto all = agent::list_all(app);
  if (all.size() > 50) all.resize(50);
  types::Json list = types::Json::array();
  for (auto& summary : all) {
    summary.project_path = project_name(projects, summary.project_path);
    list.push_back(to_json(summary));
  }
  return json_response(200, list);
}

http::Response agents_get(const Ctx& ctx, const http::Routed& routed) {
  auto& app = ctx.host->state();
  const auto projects = project_list(app).value_or(std::vector<store::Project>{});
  const std::string_view id = routed.param("id");
  auto session = agent::get_session(app, id);
  if (!session) return error_response(ApiError::make(404, no_session(id)));
  session->summary.project_path = project_name(projects, session->summary.project_path);
  for (auto& record : session->events)
    record.event = trim_event(std::move(record.event));
  return json_response(200, to_json(*session));
}

http::Response agents_stop(const Ctx& ctx, const http::Routed& routed) {
  auto& app = ctx.host->state();
  auto session = app.agents->get(routed.param("id"));
  if (!session) return error_response(ApiError::make(404, session.error()));
  (*session)->stop();
  store::log(*app.db, "info", "remote",
             fmt::format("[{}] stopped an agent", device_of(routed).name));
  return json_response(200, {{"ok", true}});
}

http::Response projects(const Ctx& ctx, const http::Routed&) {
  auto list = project_list(ctx.host->state());
  if (!list) return error_response(ApiError::make(500, list.error()));
  types::Json out = types::Json::array();
  for (const auto& project : *list) {
    types::Json row = types::Json::object();
    row["added_at"] = project.added_at;
    row["id"] = project.id;
    row["name"] = project.name;
    row["path"] = "";
    out.push_back(std::move(row));
  }
  return json_response(200, out);
}

http::Response models(const Ctx& ctx, const http::Routed&) {
  types::Json out = types::Json::array();
  for (const auto& model : providers::list_all_models_core(ctx.host->state()))
    out.push_back(to_json(model));
  return json_response(200, out);
}

http::Response usage(const Ctx& ctx, const http::Routed&) {
  auto& app = ctx.host->state();
  auto db = app.db->lock();
  auto summary = usage::summary_db(db.conn(), usage::local_now());
  if (!summary) return error_response(ApiError::make(500, summary.error()));
  return json_response(200, to_json(*summary));
}

} // namespace remote::server
