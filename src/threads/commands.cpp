/*
 * Registers five shell commands and leaves the work to the thread and review functions: a handler
 * reads its named arguments, makes one call and turns the value into JSON or the error string into
 * a failed result. Four set `.runs` to Blocking, while thread_info leaves it at its default.
 * thread_remove is the one with an order of its own: it looks the thread up, removes it, and then
 * shuts down what was still open in its folder.
 */
#include "threads/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "preview/state.h"
#include "ship/inspect.h"
#include "store/db.h"
#include "terminal/state.h"
#include "threads/review.h"
#include "threads/thread.h"

namespace threads {

// Answers in the order the checks depend on each other: a repository root first, then a first
// commit, then local changes. Each refusal carries its reason; an allowed probe has none.
Probe probe(const std::string& git, std::string_view project) {
  auto top = ship::core::repo_root(git, project);
  if (!top) return Probe{.allowed = false, .dirty = false, .reason = std::move(top.error())};
  // A new repository has a root but no commit, so HEAD does not resolve and there is nothing a
  // work thread could take as its base.
  if (!ship::core::git_ok(git, *top, {"rev-parse", "--verify", "HEAD"}))
    return Probe{.allowed = false, .dirty = false, .reason = std::string(ship::core::kNoCommits)};
  // A failed change listing does not refuse the thread: it only leaves `dirty` false.
  auto changed = ship::core::changes(git, *top);
  return Probe{.allowed = true, .dirty = changed && !changed->empty(), .reason = std::nullopt};
}

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  const auto app = shell::state_param<state::AppState>();
  dispatcher.add({.name = "thread_probe",
                  .runs = shell::Runs::Blocking,
                  .params = {app, {.key = "projectPath"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    return to_json(probe("git", ctx.args.text("projectPath")));
                  }});
  dispatcher.add({.name = "thread_info",
                  .params = {app, {.key = "runId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto info = info_in(ctx.app(), ctx.args.text("runId"));
                    // An unknown run is not an error here; the caller gets JSON null.
                    return info ? to_json(*info) : shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "thread_remove",
                  .runs = shell::Runs::Blocking,
                  .params = {app, {.key = "runId"}, {.key = "force", .kind = Kind::Boolean}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto& state = ctx.app();
                    const std::string& run_id = ctx.args.text("runId");
                    std::optional<std::string> path;
                    std::optional<std::filesystem::path> root;
                    {
                      // Path and root are copied out before the removal, and the lock ends with
                      // this block, so it is not held during remove_in.
                      auto db = state.db->lock();
                      if (auto thread = get(db.conn(), run_id)) {
                        path = thread->path;
                        root = thread->root();
                      }
                    }
                    // The preview registry knows the folder by its canonical
                    // form, which only a folder that still exists has.
                    if (root) {
                      std::error_code ec;
                      // This must come before remove_in, since canonical() fails on a missing
                      // folder. On failure the stored form of the root is kept.
                      if (auto canonical = std::filesystem::canonical(*root, ec); !ec)
                        root = std::move(canonical);
                    }
                    auto outcome = remove_in(state, run_id, ctx.args.boolean("force"));
                    if (!outcome) return std::unexpected(std::move(outcome.error()));
                    // Previews and terminals are stopped only after a removal that took place; a
                    // refused one leaves them running.
                    if (outcome->removed && root && state.preview) state.preview->stop(*root);
                    if (outcome->removed && path)
                      if (auto* terminals = ctx.registry.try_get<terminal::State>())
                        terminals->close_under(*path);
                    return to_json(*outcome);
                  }});
  dispatcher.add({.name = "review_hunks",
                  .runs = shell::Runs::Blocking,
                  .params = {app, {.key = "runId"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto review = review::review_in(ctx.app(), ctx.args.text("runId"));
                    if (!review) return std::unexpected(std::move(review.error()));
                    return review::to_json(*review);
                  }});
  dispatcher.add({.name = "review_undo_hunk",
                  .runs = shell::Runs::Blocking,
                  .params = {app,
                             {.key = "runId"},
                             {.key = "file"},
                             {.key = "hunkId", .kind = Kind::Uint64},
                             {.key = "hunkHash"},
                             {.key = "confirmDelete", .kind = Kind::Boolean, .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The hunk is named by both index and hash, so that undo_in can tell when the
                    // diff has changed. An absent confirmDelete counts as false.
                    auto undone =
                        review::undo_in(ctx.app(), ctx.args.text("runId"), ctx.args.text("file"),
                                        ctx.args.uint64("hunkId"), ctx.args.text("hunkHash"),
                                        ctx.args.opt_boolean("confirmDelete").value_or(false));
                    if (!undone) return std::unexpected(std::move(undone.error()));
                    return review::to_json(*undone);
                  }});
}

} // namespace threads
