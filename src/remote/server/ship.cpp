/*
 * Serves the ship sheet on the phone. A handler parses its query or body, finds the saved run with
 * phone_run, and in most routes passes the git and store work to blocking, whose lambda yields
 * JSON or an error text for result_response. Project folders are taken from the saved run, and
 * full roots are cut to a name just before the answer is built. Execution goes the other way: it
 * puts the real root back into the plan before running it, then logs what happened.
 */
#include "remote/server/ship.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/state.h"
#include "remote/server/agents.h"
#include "remote/server/router.h"
#include "ship/commands/diff.h"
#include "ship/commands/draft.h"
#include "ship/commands/execute_in.h"
#include "ship/commands/info.h"
#include "ship/inspect.h"
#include "ship/store.h"
#include "store/db.h"
#include "text/text.h"
#include "threads/thread.h"
#include "types/record.h"

namespace remote::server {
namespace {

using Work = std::expected<types::Json, std::string>;

namespace rec = types::record;
constexpr auto kDraftFields = std::tuple{
    rec::required("run_id", &DraftReq::run_id),
    rec::with_default("files", &DraftReq::files),
    rec::nullable("branch", &DraftReq::branch),
};
constexpr auto kExecFields = std::tuple{
    rec::required("req", &ExecReq::req),
    rec::required("plan", &ExecReq::plan),
    rec::required("shown_hash", &ExecReq::shown_hash),
};

// Shared by the GET handlers. The error is already a complete response, so callers return it
// unchanged. Branch and path are parsed for every one of these routes, also where the handler then
// ignores them.
std::expected<ShipQ, http::Response> ship_query(const http::Routed& routed) {
  auto query = http::Query::of(routed);
  if (!query) return std::unexpected(std::move(query.error()));
  auto run_id = query->text("run_id");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  auto branch = query->opt_text("branch");
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto path = query->opt_text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return ShipQ{
      .run_id = std::move(*run_id), .branch = std::move(*branch), .path = std::move(*path)};
}

// Changes the records in place, so call it only on a list that is about to be sent and no longer
// needed with its full roots.
void cut_roots(std::vector<ship::store::Record>& records) {
  for (auto& record : records)
    record.root = folder_name(record.root);
}

// "committed, pushed, opened a pull request" for the steps done, in order.
std::string done_list(const ship::core::Outcome& outcome) {
  std::string list;
  for (const auto& step : outcome.steps) {
    // Steps in another state are left out, so commit and push done with a failed third step gives
    // "committed, pushed".
    if (step.state != "done") continue;
    if (!list.empty()) list += ", ";
    // The last wording is the fallback for every name other than commit and push; a new kind of
    // step needs its own case here.
    list += step.name == "commit" ? "committed"
            : step.name == "push" ? "pushed"
                                  : "opened a pull request";
  }
  return list;
}

} // namespace

// Walks the components and keeps the last one that counts. "/home/me/app/" splits into "/",
// "home", "me", "app" and an empty part for the trailing slash, and gives "app".
std::string folder_name(std::string_view path) {
  std::string last;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  // A final ".." names some other folder, and "/" is still the last part only when nothing
  // followed it; neither is a name that can be shown.
  if (last == ".." || last == "/") return "";
  return text::valid_utf8(last);
}

std::string remote_address(std::string_view url) {
  if (!url.starts_with('/') && !url.starts_with("file://")) return std::string(url);
  // A loop, so that a repeated prefix is removed completely before the path is split.
  while (url.starts_with("file://"))
    url.remove_prefix(7);
  return folder_name(url);
}

// An unknown run fails here with phone_run's error, before any work is queued on a blocking
// thread.
std::expected<ship::Source, ApiError> ship_source(Host& host, std::string_view run_id,
                                                  std::optional<std::string> branch) {
  auto run = phone_run(host, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return ship::Source{.project_path = std::move(run->project_path),
                      .run_id = std::string(run_id),
                      .hint_paths = {},
                      .task = std::nullopt,
                      .branch = std::move(branch)};
}

// Overwrites project_path and via whatever the body held, so neither can be chosen by the sender.
// ship_plan passes no via; ship_execute passes the device's name.
std::expected<ship::core::Req, ApiError> ship_req(Host& host, ship::core::Req req,
                                                  std::optional<std::string> via) {
  // An empty id counts as missing. The check must stay first, because the next line dereferences
  // run_id.
  if (!req.run_id || req.run_id->empty()) return std::unexpected(ApiError::make(400, "Which run?"));
  auto run = phone_run(host, *req.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  req.project_path = std::move(run->project_path);
  req.via = std::move(via);
  return req;
}

http::Response ship_info(const Ctx& ctx, const http::Routed& routed) {
  auto query = ship_query(routed);
  if (!query) return std::move(query.error());
  auto source = ship_source(*ctx.host, query->run_id, query->branch);
  if (!source) return error_response(source.error());
  // The lambda captures locals by reference. That holds because blocking hands back the lambda's
  // result before this function returns.
  return result_response(blocking(ctx, [&]() -> Work {
    auto info = ship::info_in(ctx.host->state(), ctx.host->ship_tools(), std::move(*source));
    if (!info) return std::unexpected(std::move(info.error()));
    // Cut only now: info_in needed the full project path to do its work.
    info->root = folder_name(info->root);
    // A folder without a remote has nothing to rewrite. Both fields are treated, since the display
    // text can hold a local path just as the url can.
    if (info->remote) {
      info->remote->url = remote_address(info->remote->url);
      info->remote->display = remote_address(info->remote->display);
    }
    cut_roots(info->records);
    return to_json(*info);
  }));
}

http::Response ship_diff(const Ctx& ctx, const http::Routed& routed) {
  auto query = ship_query(routed);
  if (!query) return std::move(query.error());
  // The query parser accepts a request without a path because the other routes share it, so this
  // route has to insist on one itself.
  if (!query->path || query->path->empty())
    return error_response(ApiError::make(400, "Which file?"));
  auto run = phone_run(*ctx.host, query->run_id);
  if (!run) return error_response(run.error());
  const std::string& path = *query->path;
  const std::string& id = query->run_id;
  return result_response(blocking(ctx, [&]() -> Work {
    // Withheld before the file system or git is asked anything.
    if (ship::core::sensitive(path)) return std::unexpected(std::string(kWithheld));
    auto& app = ctx.host->state();
    const auto git = ctx.host->ship_tools().git;
    auto folder = threads::effective_path(app, id, run->project_path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto root = ship::core::repo_root(git, *folder);
    if (!root) return std::unexpected(std::move(root.error()));
    auto changes = ship::core::changes(git, *root);
    if (!changes) return std::unexpected(std::move(changes.error()));
    // The match is exact: the path must be spelled as the change list spells it. Only a listed
    // path gets as far as diff_at, so an unchanged file is refused even if it exists.
    if (std::none_of(changes->begin(), changes->end(),
                     [&](const auto& change) { return change.path == path; }))
      return std::unexpected(std::string("That file is not one of the changed files."));
    auto diff = ship::diff_at(git, *root, path);
    if (!diff) return std::unexpected(std::move(diff.error()));
    return types::Json(std::move(*diff));
  }));
}

http::Response ship_is_repo(const Ctx& ctx, const http::Routed& routed) {
  auto query = ship_query(routed);
  if (!query) return std::move(query.error());
  auto run = phone_run(*ctx.host, query->run_id);
  if (!run) return error_response(run.error());
  return result_response(blocking(ctx, [&]() -> Work {
    return types::Json(ship::is_repo_in(ctx.host->state(), ctx.host->ship_tools().git,
                                        run->project_path, query->run_id));
  }));
}

http::Response ship_records(const Ctx& ctx, const http::Routed& routed) {
  auto query = ship_query(routed);
  if (!query) return std::move(query.error());
  // Only the error matters here: the run must be known before its records are read, but its folder
  // is not used.
  if (auto run = phone_run(*ctx.host, query->run_id); !run) return error_response(run.error());
  // The inner block limits the database lock to the query; cutting the roots and building the JSON
  // happen after it is released.
  std::vector<ship::store::Record> records;
  {
    auto db = ctx.host->state().db->lock();
    records = ship::store::for_run(db.conn(), query->run_id);
  }
  cut_roots(records);
  return json_response(200, ship::store::to_json(records));
}

http::Response ship_draft(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<DraftReq>(routed);
  if (!body) return std::move(body.error());
  // The branch is moved out of the body here, while run_id and files stay intact; files is still
  // read inside the lambda.
  auto source = ship_source(*ctx.host, body->run_id, std::move(body->branch));
  if (!source) return error_response(source.error());
  return result_response(blocking(ctx, [&]() -> Work {
    // The phone never asks a model: the texts come from the template.
    auto gathered = ship::draft_input(ctx.host->state(), ctx.host->ship_tools().git, *source,
                                      body->files, false);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    // The phone's answer has its keys in alphabetical order.
    const auto draft = ship::text::from_template(gathered->input, std::nullopt);
    types::Json answer = types::Json::object();
    // The assignments follow the alphabetical order themselves, so a new key belongs at its sorted
    // place and not at the end.
    answer["commit_message"] = draft.commit_message;
    answer["note"] = nullptr;
    answer["pr_body"] = draft.pr_body;
    answer["pr_title"] = draft.pr_title;
    answer["source"] = draft.source;
    return answer;
  }));
}

http::Response ship_plan(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<ship::core::Req>(routed);
  if (!body) return std::move(body.error());
  auto req = ship_req(*ctx.host, std::move(*body), std::nullopt);
  if (!req) return error_response(req.error());
  return result_response(blocking(ctx, [&]() -> Work {
    auto plan = ship::plan_in(ctx.host->state(), ctx.host->ship_tools(), std::move(*req));
    if (!plan) return std::unexpected(std::move(plan.error()));
    // From here on the phone holds a plan whose root is only a name, such as "app" for
    // "/home/me/app". ship_execute must put the full path back before the plan can match its hash.
    plan->root = folder_name(plan->root);
    return to_json(*plan);
  }));
}

// Runs a plan the phone has seen. A malformed body or an unknown run returns early without a log
// entry; from the blocking call on, every result is logged, refusals included.
http::Response ship_execute(const Ctx& ctx, const http::Routed& routed) {
  const auto& device = device_of(routed);
  auto body = http::json_body<ExecReq>(routed);
  if (!body) return std::move(body.error());
  auto req = ship_req(*ctx.host, std::move(body->req), plain(device.name, 60));
  if (!req) return error_response(req.error());
  // Copied now because the plan is moved into execute_in, and the log text needs the branch
  // afterwards.
  const std::string branch = plain(body->plan.branch, 120);
  // Kept outside the lambda so that the log can tell the steps apart after the JSON has been
  // built. It is set whenever done holds a value, which the dereferences below rely on.
  std::optional<ship::core::Outcome> outcome;
  auto done = blocking(ctx, [&]() -> Work {
    auto& app = ctx.host->state();
    const auto tools = ctx.host->ship_tools();
    auto folder = threads::effective_path(app, req->run_id, req->project_path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto root = ship::core::repo_root(tools.git, *folder);
    if (!root) return std::unexpected(std::move(root.error()));
    // The phone was shown the root's name: the hash covers the real root.
    body->plan.root = text::valid_utf8(root->native());
    auto executed =
        ship::execute_in(app, tools, std::move(*req), std::move(body->plan), body->shown_hash);
    if (!executed) return std::unexpected(std::move(executed.error()));
    outcome = std::move(*executed);
    return to_json(*outcome);
  });
  std::string what;
  // A step that failed is not a refusal: done then holds the outcome with its error. If the commit
  // succeeded and the push failed on main, the log says "ship on main stopped after: committed";
  // with no step done it says that nothing was changed.
  if (!done)
    what = fmt::format("ship on {} was refused: {}", branch, plain(done.error().message, 160));
  else if (!outcome->error)
    what = fmt::format("shipped on {}: {}", branch, done_list(*outcome));
  else if (auto list = done_list(*outcome); !list.empty())
    what = fmt::format("ship on {} stopped after: {}", branch, list);
  else
    what = fmt::format("tried to ship on {}; nothing was changed", branch);
  log_phone(ctx, device.name, what);
  return result_response(done);
}

} // namespace remote::server

namespace types {
// An explicit specialization has to sit in the template's own namespace, so it is defined here and
// reaches the field table by its qualified name.
template <>
std::expected<remote::server::DraftReq, std::string>
read<remote::server::DraftReq>(const Json& value) {
  return types::record::read<remote::server::DraftReq>(
      value, {.name = "DraftReq", .positional_min = 1}, remote::server::kDraftFields);
}
template <>
std::expected<remote::server::ExecReq, std::string>
read<remote::server::ExecReq>(const Json& value) {
  return types::record::read<remote::server::ExecReq>(
      value, {.name = "ExecReq", .positional_min = 3}, remote::server::kExecFields);
}
} // namespace types
