/*
 * Registers the commands through which runs cut off by a quit are listed, resumed and dismissed.
 * Each body takes the application state from its context, calls the cut-off functions or the
 * settings store, and packs the result as JSON. Listing and dismissal meet in a stored setting: a
 * dismissal writes a time that later listings compare against.
 */
#include "platform/background/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "platform/background/cut_off.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"

namespace platform::background {

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "background_cut_off",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    shell::Json runs = shell::Json::array();
                    // Read once, so that the list and the flag in one answer agree. While the
                    // launch auto-resume is pending the list stays empty, as some of those runs
                    // may be about to resume.
                    const bool pending = AUTO_PENDING.load();
                    if (!pending)
                      for (const auto& run : cut_off_now(ctx.app()))
                        runs.push_back(to_json(run));
                    shell::Json out = shell::Json::object();
                    out["runs"] = std::move(runs);
                    out["pending"] = pending;
                    return out;
                  }});
  dispatcher.add(
      {.name = "background_resume_all",
       .runs = shell::Runs::Task,
       .params = {shell::state_param<state::AppState>(), shell::state_param<Resumer>("resumer"),
                  shell::state_param<Jobs>("jobs")},
       .body = [](shell::Context& ctx) -> shell::Result {
         auto done = background_resume_all(ctx.app(), ctx.state<Resumer>(), ctx.state<Jobs>());
         shell::Json out = shell::Json::object();
         out["resumed"] = done.first.resumed;
         out["failed"] = done.first.failed;
         out["queued"] = done.queued;
         return out;
       }});
  dispatcher.add({.name = "background_dismiss_cut_off",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The present time is stored, not the runs' ids: cut_off_now leaves out runs
                    // last active at or before it, while a run cut off later is listed again.
                    auto stored = store::set_setting_value(
                        *ctx.app().db, "background_banner_dismissed_at",
                        store::rfc3339_offset(std::chrono::system_clock::now()));
                    if (!stored) return std::unexpected(std::move(stored.error()));
                    return shell::Json(nullptr);
                  }});
}

} // namespace platform::background
