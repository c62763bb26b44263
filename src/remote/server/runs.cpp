// Deleting runs and clearing finished ones from the phone, a run's work
// thread, the review of its changes, and its newest screenshot.
#include <fmt/format.h>

#include <filesystem>
#include <unordered_set>

#include "core/state.h"
#include "preview/shot/shot.h"
#include "remote/server/agents.h"
#include "remote/server/folders.h"
#include "remote/server/router.h"
#include "runs/deletion/deletion.h"
#include "ship/inspect.h"
#include "threads/review.h"
#include "threads/thread.h"
#include "types/record.h"

namespace remote::server {
namespace {

namespace rec = types::record;
// Field tables for the request bodies, used by the `read` specializations at the end. A required
// field that is absent fails the read, while one with a default may be left out.
constexpr auto kClearFields = std::tuple{rec::required("ids", &ClearReq::ids)};
constexpr auto kUndoFields = std::tuple{
    rec::required("file", &UndoReq::file),
    rec::required("hunk_id", &UndoReq::hunk_id),
    rec::required("hunk_hash", &UndoReq::hunk_hash),
    rec::with_default("confirm_delete", &UndoReq::confirm_delete),
};
constexpr auto kRemoveFields = std::tuple{rec::with_default("force", &RemoveReq::force)};

} // namespace

// Checks come cheapest first: the query, then whether the phone may see the run, then the deletion
// itself.
http::Response agents_delete(const Ctx& ctx, const http::Routed& routed) {
  auto query = http::Query::of(routed);
  if (!query) return std::move(query.error());
  // Two layers: a malformed value is answered as an error, while an absent one is an empty
  // optional and counts as false below.
  auto remove_copy = query->opt_bool("remove_copy");
  if (!remove_copy) return std::move(remove_copy.error());
  const std::string id(routed.param("id"));
  if (auto run = phone_run(*ctx.host, id); !run) return error_response(run.error());
  // `blocking` carries a JSON value or a sentence out of the work, and its failure comes back as
  // an `ApiError`. A deletion has nothing to report, so null stands for success.
  auto deleted = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto done =
        runs::deletion::delete_in(ctx.host->state(), nullptr, id, remove_copy->value_or(false));
    if (!done) return std::unexpected(done.error());
    return types::Json(nullptr);
  });
  if (!deleted) return error_response(deleted.error());
  // Logged after the deletion has succeeded, so the log names no attempt that failed.
  log_phone(ctx, device_of(routed).name, "deleted an agent run");
  return json_response(200, {{"ok", true}});
}

http::Response agents_clear_finished(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<ClearReq>(routed);
  if (!body) return std::move(body.error());
  // Counts the ids as sent, duplicates included: 201 copies of one id are refused.
  if (body->ids.size() > 200)
    return error_response(ApiError::make(400, "That is too many runs at once."));
  // One run's failure doesn't stop the rest. Each is recorded in `skipped` with its reason, and
  // the answer is 200 even when nothing was deleted.
  auto cleared = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto& app = ctx.host->state();
    runs::deletion::ClearResult result;
    std::unordered_set<std::string> seen;
    for (const auto& id : body->ids) {
      // A repeated id is dropped silently: for a, a, b the second a is neither counted nor
      // reported. Without this it would be looked up again after its own deletion and listed as
      // skipped.
      if (!seen.insert(id).second) continue;
      // Looked up here, inside the loop, so that the state tested below is read just before the
      // run's own deletion and not when the request began.
      auto run = phone_run(*ctx.host, id);
      if (!run) {
        result.skipped.push_back({.id = id, .reason = "Not available from the phone."});
      } else if (!final_state(run->state)) {
        // Runs that haven't reached a final state are left alone; this request never stops one.
        result.skipped.push_back({.id = id, .reason = "This run is still working."});
      } else if (auto done = runs::deletion::delete_in(app, nullptr, id, false)) {
        ++result.deleted;
      } else {
        // The sentences may carry git output and folders: cleaned as errors are.
        result.skipped.push_back({.id = id, .reason = ApiError::make(400, done.error()).message});
      }
    }
    return to_json(result);
  });
  if (!cleared) return error_response(cleared.error());
  // Read back from the JSON, since `result` lives inside the work. The log says "cleared 1
  // finished run", but "cleared 0 finished runs".
  const auto n = (*cleared)["deleted"].get<std::uint64_t>();
  log_phone(ctx, device_of(routed).name,
            fmt::format("cleared {} finished run{}", n, n == 1 ? "" : "s"));
  return json_response(200, *cleared);
}

http::Response agents_thread(const Ctx& ctx, const http::Routed& routed) {
  const std::string id(routed.param("id"));
  auto run = phone_run(*ctx.host, id);
  if (!run) return error_response(run.error());
  auto info = threads::info_in(ctx.host->state(), id);
  // A run without a work thread is an ordinary case, so the answer is 200 with null and not an
  // error.
  if (!info) return json_response(200, nullptr);
  // The phone sees the project by its saved name and the copy by its folder's name.
  const std::string copy = std::filesystem::path(info->thread.path).filename().string();
  // The whole record is converted first and its folder entries are then overwritten, so these
  // assignments must stay after it. A new field that holds a path needs the same treatment here.
  types::Json answer = to_json(*info);
  // Empty when the project isn't among the saved ones.
  answer["repo_root"] = run_folders(ctx.host->state(), *run).name;
  answer["path"] = copy;
  // With the copy at "/w/copies/t1" and the subdir "app", "path" is "t1" and "root" is "t1/app";
  // without a subdir both are "t1".
  answer["root"] = info->thread.subdir.empty() ? copy : copy + "/" + info->thread.subdir;
  return json_response(200, answer);
}

http::Response agents_thread_remove(const Ctx& ctx, const http::Routed& routed) {
  RemoveReq request;
  // Without a content type there is no body.
  const auto& in = routed.in.request;
  if (in.find(boost::beast::http::field::content_type) != in.end()) {
    auto body = http::json_body<RemoveReq>(routed);
    if (!body) return std::move(body.error());
    request = *body;
  }
  // Refused before the run is even looked up, and the removal below passes false in any case, so a
  // forced removal can't be started from here.
  if (request.force) return error_response(ApiError::make(400, "Do this on your computer."));
  const std::string id(routed.param("id"));
  if (auto run = phone_run(*ctx.host, id); !run) return error_response(run.error());
  auto outcome = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto removed = threads::remove_in(ctx.host->state(), id, false);
    if (!removed) return std::unexpected(removed.error());
    return to_json(*removed);
  });
  if (!outcome) return error_response(outcome.error());
  // The removal can succeed as a call and still report that nothing was removed. The phone gets
  // that report with a 200, but the log stays silent.
  if ((*outcome)["removed"] == true)
    log_phone(ctx, device_of(routed).name, "removed an agent's working copy");
  return json_response(200, *outcome);
}

http::Response agents_review(const Ctx& ctx, const http::Routed& routed) {
  const std::string id(routed.param("id"));
  // The run must be one that the phone may see; its id alone is not enough to read changes.
  if (auto run = phone_run(*ctx.host, id); !run) return error_response(run.error());
  return result_response(blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto review = threads::review::review_in(ctx.host->state(), id);
    if (!review) return std::unexpected(review.error());
    // Keys and .env files are listed without their contents, as Ship does.
    for (auto& file : review->files)
      if (ship::core::sensitive(file.path)) file.hunks.clear();
    // Converted after the hunks are cleared, so the withheld contents don't enter the JSON.
    return to_json(*review);
  }));
}

http::Response agents_review_undo(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<UndoReq>(routed);
  if (!body) return std::move(body.error());
  const std::string id(routed.param("id"));
  if (auto run = phone_run(*ctx.host, id); !run) return error_response(run.error());
  // The same test that empties the hunks in `agents_review`, so a file whose changes are withheld
  // can't be undone either. The two must stay in step.
  if (ship::core::sensitive(body->file)) return error_response(ApiError::make(400, kWithheld));
  auto undone = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    // File, hunk id and hash are passed on as the phone sent them; `undo_in` decides whether they
    // still fit, and its refusal is answered as an error.
    auto done = threads::review::undo_in(ctx.host->state(), id, body->file, body->hunk_id,
                                         body->hunk_hash, body->confirm_delete);
    if (!done) return std::unexpected(done.error());
    return to_json(*done);
  });
  if (!undone) return error_response(undone.error());
  log_phone(ctx, device_of(routed).name,
            fmt::format("undid a change in {}", plain(body->file, 120)));
  return json_response(200, *undone);
}

http::Response agents_screenshot(const Ctx& ctx, const http::Routed& routed) {
  const std::string id(routed.param("id"));
  if (auto run = phone_run(*ctx.host, id); !run) return error_response(run.error());
  // Three outcomes pass through one JSON value: a failed lookup is the error, no picture yet is
  // null and becomes the 404 below, and a picture travels as a binary value.
  auto found = blocking(ctx, [&]() -> std::expected<types::Json, std::string> {
    auto png = preview::shot::latest_png(ctx.host->state().data_dir, id);
    if (!png) return std::unexpected(png.error());
    if (!*png) return types::Json(nullptr);
    return types::Json::binary(std::vector<std::uint8_t>((*png)->begin(), (*png)->end()));
  });
  if (!found) return error_response(found.error());
  if (found->is_null()) return error_response(ApiError::make(404, "No screenshot yet."));
  const auto& bytes = found->get_binary();
  auto response = http::text_response(200, "image/png", std::string(bytes.begin(), bytes.end()));
  // The same address answers with a newer picture later, so a cached one would be stale.
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::ClearReq, std::string>
read<remote::server::ClearReq>(const Json& value) {
  return types::record::read<remote::server::ClearReq>(
      value, {.name = "ClearReq", .positional_min = 1}, remote::server::kClearFields);
}
template <>
std::expected<remote::server::RemoveReq, std::string>
read<remote::server::RemoveReq>(const Json& value) {
  // No position is required, so an empty array reads as a request with the defaults.
  return types::record::read<remote::server::RemoveReq>(
      value, {.name = "RemoveReq", .positional_min = 0}, remote::server::kRemoveFields);
}
template <>
std::expected<remote::server::UndoReq, std::string>
read<remote::server::UndoReq>(const Json& value) {
  // Three positions for the three required fields; `confirm_delete` comes last and may be left
  // off.
  return types::record::read<remote::server::UndoReq>(
      value, {.name = "UndoReq", .positional_min = 3}, remote::server::kUndoFields);
}
} // namespace types
