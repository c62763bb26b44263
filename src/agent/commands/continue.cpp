/*
 * Continues an earlier run as a new session, either resuming it or following it up with an
 * instruction. The public functions take the RESUME lock and pack their arguments into a
 * ContinueRequest for continue_locked. That gathers the earlier run from memory or the database,
 * builds a configuration, applies the requested access, phone limits and harness switch in that
 * order, and starts the session with the old checkpoints. Last, the earlier run is linked to the
 * new one, so a refusal or failed start leaves it as it was.
 */
#include "agent/commands/continue.h"

#include <fmt/format.h>

#include "agent/cli/catalogue.h"
#include "agent/harness.h"
#include "agent/registry.h"
#include "agent/runner/runner.h"
#include "core/state.h"
#include "runs/continuation.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "text/text.h"

namespace agent {
namespace {

using types::Harness;

// Gives a run held in memory and one loaded from the database the same shape, so the code after
// source_of need not know which it was.
struct Source {
  types::AgentConfig config;
  types::AgentSessionSummary summary;
  std::vector<types::AgentEventRecord> events;
  std::vector<types::Checkpoint> checkpoints;
};

// The earlier run's configuration, summary, events and checkpoints, from its
// finished session or from the store.
std::expected<Source, std::string> source_of(state::AppState& app, const ContinueRequest& request) {
  // The registry is asked first, and a session found there must have finished, since its events
  // and checkpoints could still grow. The database is read only when the registry has no such
  // session.
  if (auto session = app.agents->get(request.id)) {
    if (!(*session)->finished.load())
      return std::unexpected(std::string(
          request.instruction ? "Wait for this run to finish before asking for changes."
                              : "This run is still shutting down. Try again in a moment."));
    auto snapshot = (*session)->snapshot();
    return Source{.config = (*session)->config(),
                  .summary = std::move(snapshot.summary),
                  .events = std::move(snapshot.events),
                  .checkpoints = (*session)->checkpoints()};
  }
  // The lock is held across all three loads, so they read through one connection without another
  // holder of the lock writing in between.
  auto db = app.db->lock();
  auto loaded = runs::load_run(db.conn(), request.id);
  if (!loaded) return std::unexpected(no_session(request.id));
  return Source{.config = std::move(loaded->config),
                .summary = std::move(loaded->summary),
                .events = runs::load_events(db.conn(), request.id),
                .checkpoints = runs::load_checkpoints(db.conn(), request.id)};
}

bool external(Harness harness) {
  return harness != Harness::Vessric;
}

// Applies a change of harness or model; the switch note, or nothing when the
// run stays as it was.
std::expected<std::optional<std::string>, std::string>
switch_harness(types::AgentConfig& config, const ContinueRequest& request) {
  // A new harness without a model gets an empty model, because the old name may mean nothing to
  // it. With the harness unchanged and model "x", a request for " x " trims to the same name and
  // counts as no switch.
  const Harness before = config.harness;
  const Harness after = request.harness.value_or(before);
  std::string model;
  if (request.model)
    model = std::string(text::trim(*request.model));
  else if (after == before)
    model = config.model;
  if (after == before && model == config.model) return std::nullopt;

  const bool access_given = request.access.has_value();
  // Moving to either harness below with more than Read only needs an access level in the request
  // itself. An inherited level would quietly grant more than it did before. A model change within
  // the same harness is not stopped.
  if (!access_given && config.access != types::Access::ReadOnly) {
    if (after == Harness::Cursor && before != Harness::Cursor)
      return std::unexpected(std::string(
          "Cursor's Auto mode also runs shell commands without asking (no sandbox). Choose its "
          "access level yourself: Read only, or Auto: edits + commands."));
    if (after == Harness::Antigravity && before != Harness::Antigravity)
      return std::unexpected(std::string(
          "Antigravity's Auto mode approves everything, including shell commands (the sandbox is "
          "not enforced). Choose its access level yourself: Read only, or Auto: edits + "
          "commands."));
  }
  config.harness = after;
  config.model = model;
  config.auto_free = false;
  if (external(after)) {
    // Ask is replaced by Auto for external harnesses and remembered. For example, Ask on Vessric
    // becomes Auto on an external harness, stays Auto across further external ones, and returns to
    // Ask on the way back, when the memory is cleared. An access level given in the request skips
    // both steps.
    if (!access_given && config.access == types::Access::Ask) {
      if (!config.access_before_switch) config.access_before_switch = types::Access::Ask;
      config.access = types::Access::Auto;
    }
    // Settings an external harness does not take over are dropped for good: switching back later
    // does not restore them, unlike the access level.
    config.skills.clear();
    config.image_model.reset();
    if (!cli::offers_library(after)) config.library.reset();
  } else if (!access_given) {
    if (config.access_before_switch) config.access = *config.access_before_switch;
    config.access_before_switch.reset();
  }
  std::optional<std::string_view> web_off;
  if (config.web) {
    // A reason means that this harness and model pair cannot have web access. It is kept so the
    // note can tell the user why the setting changed.
    web_off = web_reason(after, model);
    if (web_off) config.web = false;
  }
  std::string note =
      fmt::format("Switched to {} · {} · access: {}", harness_name(after),
                  text::trim(model).empty() ? std::string("signed-in account") : model,
                  access_label(config.access, after));
  if (external(after) && before == Harness::Vessric)
    note += ". Approvals and checkpoints are Corvanthis features: earlier checkpoints still work "
            "for UNDO ALL, but what this harness changes is not checkpointed (use git to undo it).";
  if (web_off) note += fmt::format(". Web access is off: {}.", *web_off);
  return note;
}

} // namespace

// The caller must hold RESUME. Returns the new run's id; errors before the start leave the earlier
// run untouched.
std::expected<std::string, std::string> continue_locked(state::StateRegistry& registry,
                                                        rt::Runtime& runtime,
                                                        const ContinueRequest& request) {
  auto& app = registry.get<state::AppState>();
  // Looked up now and used at the end, where it decides whether the link is made through the
  // session or in the database.
  auto earlier = app.agents->get(request.id);
  auto source = source_of(app, request);
  if (!source) return std::unexpected(std::move(source.error()));

  std::expected<types::AgentConfig, std::string> built;
  // The presence of an instruction, even an empty one, is what makes this a follow-up and not a
  // resume.
  if (request.instruction) {
    std::vector<std::string> rels;
    for (const auto& checkpoint : source->checkpoints)
      rels.push_back(checkpoint.rel);
    built = runs::follow_up_config(source->config, source->summary, source->events, rels,
                                   *request.instruction);
  } else {
    built = runs::resume_config(source->config, source->summary, source->events);
  }
  if (!built) return std::unexpected(std::move(built.error()));
  // A ready configuration replaces the built one, but only after the build has succeeded, so it
  // cannot bypass a refusal from the resume or follow-up rules.
  types::AgentConfig config = request.ready ? *request.ready : std::move(*built);
  // Set before switch_harness, which then sees the requested level and leaves it alone.
  if (request.access) config.access = *request.access;
  // Applied after a ready configuration as well, so a request from the phone has these features
  // off whatever the earlier run had. max_steps is read only here and is ignored for other
  // callers.
  if (request.from_phone) {
    config.skills.clear();
    config.mcp = false;
    config.library.reset();
    config.image_model.reset();
    config.think = false;
    config.claude_setup = false;
    config.max_steps = request.max_steps;
  }
  // Two layers: an error refuses the switch before anything starts, while an empty note means that
  // harness and model stay the same.
  auto note = switch_harness(config, request);
  if (!note) return std::unexpected(std::move(note.error()));

  // The sink discards events, as no channel is attached here. The checkpoints are moved out of
  // source, so it must not be read for them afterwards.
  auto id = start_session_from(
      registry, runtime, std::move(config), [](types::AgentEvent) {},
      Session::CarryOver{.from = request.id, .checkpoints = std::move(source->checkpoints)});
  if (!id) return std::unexpected(std::move(id.error()));
  // The note needs the new session to exist, so the run's own first events may come before it.
  if (*note)
    if (auto started = app.agents->get(*id))
      (*started)->emit(types::AgentEvent::Note{.text = std::move(**note)});

  if (earlier) {
    (*earlier)->hand_over(*id);
  } else {
    auto db = app.db->lock();
    // The new run is already working; a failure to link is dropped.
    (void)runs::apply(db.conn(), runs::Op::ClearCheckpoints{.run_id = request.id, .into = *id});
  }
  return id;
}

std::expected<std::string, std::string> resume_run(state::StateRegistry& registry,
                                                   rt::Runtime& runtime, std::string_view id,
                                                   std::optional<types::AgentConfig> ready) {
  // Held until the new run is linked, so two requests cannot both continue the same run from the
  // same state at once.
  std::lock_guard lock(RESUME);
  return continue_locked(registry, runtime,
                         ContinueRequest{.id = std::string(id), .ready = std::move(ready)});
}

std::expected<std::string, std::string>
follow_up_run(state::StateRegistry& registry, rt::Runtime& runtime, std::string_view id,
              std::string instruction, std::optional<types::Access> access,
              std::optional<types::Harness> harness, std::optional<std::string> model,
              bool from_phone, std::uint32_t max_steps) {
  std::lock_guard lock(RESUME);
  return continue_locked(registry, runtime,
                         ContinueRequest{.id = std::string(id),
                                         .ready = std::nullopt,
                                         .instruction = std::move(instruction),
                                         .access = access,
                                         .from_phone = from_phone,
                                         .max_steps = max_steps,
                                         .harness = harness,
                                         .model = std::move(model)});
}

std::expected<std::string, std::string>
agent_follow_up(state::StateRegistry& registry, rt::Runtime& runtime, std::string_view id,
                std::string instruction, std::optional<types::Access> access,
                std::optional<types::Harness> harness, std::optional<std::string> model) {
  // Follow-ups from the command are not phone requests, so the step limit of 0 has no effect.
  return follow_up_run(registry, runtime, id, std::move(instruction), access, harness,
                       std::move(model), false, 0);
}

} // namespace agent
