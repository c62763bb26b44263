/*
 * Takes an arena from the request to the decision. prepare() checks the request, fixes the commit
 * to start from and makes a worktree for each contender; run_arena() then runs them in threads and
 * returns the finished record. While it runs, the record lives in a Shared behind a mutex, and
 * contenders change it through update(), which saves and sends a copy each time. accept() and
 * discard() come afterwards: through decide() they load the stored record, act on it and save it,
 * one decision at a time.
 */
#include "arena_agents/runner.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "arena_agents/git.h"
#include "arena_agents/store.h"
#include "bounded/bounded.h"
#include "evals/check.h"
#include "evals/sandbox.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"

namespace arena_agents::runner {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using types::Harness;

namespace {

namespace rec = types::record;

// Both keys may be missing, so an incomplete contender reaches validate(), which answers with a
// sentence that names its number.
constexpr auto kContenderReqFields = std::tuple{
    rec::with_default("harness", &ContenderReq::harness),
    rec::with_default("model", &ContenderReq::model),
};
constexpr auto kRequestFields = std::tuple{
    rec::required("project_path", &ArenaRequest::project_path),
    rec::required("objective", &ArenaRequest::objective),
    rec::nullable("verify", &ArenaRequest::verify),
    rec::nullable("timeout_min", &ArenaRequest::timeout_min),
    rec::required("contenders", &ArenaRequest::contenders),
};

// Follows the objective after a blank line. The changes are later read as a diff of the worktree
// against the base commit, which is why the agent is asked to leave history alone.
constexpr std::string_view kSuffix =
    "(This folder is a git worktree made so several agents can attempt the same task side by "
    "side. Work only inside it. Do not change git history or branches; your file changes are "
    "collected from the folder. Stop when the task is done.)";

std::string_view label(Harness harness) {
  switch (harness) {
  case Harness::Claude:
    return "Claude Code";
  case Harness::Codex:
    return "Codex";
  case Harness::Gemini:
    return "Gemini CLI";
  case Harness::Cursor:
    return "Cursor";
  case Harness::OpenCode:
    return "OpenCode";
  case Harness::Grok:
    return "Grok";
  case Harness::Antigravity:
    return "Antigravity";
  default:
    return "the built-in agent";
  }
}

std::string trim(std::string_view text) {
  return std::string(text::trim(text));
}

// A negative difference would turn into a huge number in the unsigned result, so it is given as 0.
std::uint64_t ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  return now < start
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Changes contender `index` under the lock, then saves and sends the copy.
template <class F>
void update(Shared& shared, std::size_t index, const Hooks& hooks, const Sink& sink, F&& change) {
  // The copy is made under the lock but saved and sent after it is released, so a slow database or
  // receiver does not hold up the other contenders. `change` runs inside the lock and must
  // therefore stay short and not call update() itself.
  Arena copy;
  {
    std::lock_guard lock(shared.mutex);
    change(shared.arena.contenders[index]);
    copy = shared.arena;
  }
  if (hooks.save) hooks.save(copy);
  if (sink) sink(copy);
}

// Resolves links as well as "..", and fails when the folder does not exist. Both git folders of a
// worktree pass through here, so remove_worktree() can later compare one with the other in the
// same form.
std::expected<fs::path, std::string> canonical_git_dir(const fs::path& worktree,
                                                       const std::vector<std::string>& args) {
  auto printed = git::text(worktree, args);
  if (!printed) return std::unexpected(std::move(printed.error()));
  std::error_code ec;
  auto canonical = fs::canonical(*printed, ec);
  if (ec) return std::unexpected(fmt::format("Could not open {}: {}", *printed, ec.message()));
  return canonical;
}

} // namespace

// Returns the first problem found, or nothing when the request may run. Contenders are numbered
// from 1 in the messages, as in the record.
std::optional<std::string> validate(const ArenaRequest& request) {
  if (request.contenders.size() < 2 || request.contenders.size() > 3)
    return fmt::format("Pick {} or {} contenders.", 2, 3);
  if (trim(request.objective).empty()) return std::string("Describe what the agents should do.");
  if (trim(request.project_path).empty()) return std::string("Choose a project first.");
  for (std::size_t i = 0; i < request.contenders.size(); ++i) {
    const auto& c = request.contenders[i];
    const std::string model = trim(c.model);
    // This harness needs a model and skips the rules below, so it may name one with a provider in
    // front, as "provider::model".
    if (c.harness == Harness::Vessric) {
      if (model.empty()) return fmt::format("Contender {}: choose a model first.", i + 1);
      continue;
    }
    if (c.harness == Harness::Gemini && !model.empty())
      return fmt::format("Contender {}: Gemini CLI runs on your signed-in Google account only; "
                         "leave its model empty.",
                         i + 1);
    // The other harnesses may leave the model empty or give a plain name. "name" passes,
    // "provider::name" does not. run_arena() relies on this when it takes a named model here as
    // local.
    if (c.model.find("::") != std::string::npos)
      return fmt::format(
          "Contender {}: {} can only be routed to a local Ollama model, not a cloud provider's "
          "model.",
          i + 1, label(c.harness));
  }
  return std::nullopt;
}

// Without a choice the limit is 20 minutes. A choice is brought into 5 to 60: 3 becomes 5 and 90
// becomes 60, so limit_seconds() is asked about 1200, 300 and 3600 seconds in these three cases.
std::chrono::seconds time_limit(std::optional<std::uint32_t> minutes) {
  const std::uint64_t chosen = minutes ? std::clamp<std::uint32_t>(*minutes, 5, 60) : 20;
  return std::chrono::duration_cast<std::chrono::seconds>(
      evals::runner::limit_seconds(chosen * 60));
}

namespace {

// The project a request names and the commit its worktrees start from.
struct Base {
  fs::path root;
  std::string head;
  std::string commit; // a stash commit of uncommitted tracked changes, else HEAD
  bool dirty = false;
};

// Each step has its own sentence, because the user can act on each cause: no folder, no git, no
// repository, no commit.
std::expected<Base, std::string> find_base(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::unexpected(fmt::format("{} is not a folder.", path));
  auto top = git::text(path, {"rev-parse", "--show-toplevel"});
  // A git that could not be started is told from a folder without a repository by the opening
  // words of git::spawn_err().
  if (!top && (top.error().starts_with("Git is not installed") ||
               top.error().starts_with("Could not run git")))
    return std::unexpected(std::move(top.error()));
  if (!top || top->empty())
    return std::unexpected(fmt::format(
        "{} is not inside a git repository. The Agent Arena needs a git project.", path));
  // The request may name a subfolder: /p/src leads to /p. The resolved root is what the record
  // keeps and what later commands run in.
  Base base{.root = fs::canonical(*top, ec)};
  if (ec)
    return std::unexpected(
        fmt::format("Could not open the repo folder {}: {}", *top, ec.message()));
  auto head = git::text(base.root, {"rev-parse", "--verify", "HEAD"});
  if (!head)
    return std::unexpected(
        std::string("This repository has no commits yet. Make a first commit, then try again."));
  // Makes a commit of the uncommitted tracked changes and leaves the project as it is, so that the
  // contenders start from what the user sees. Untracked files are not in it. A clean project
  // prints nothing, and HEAD serves as the base.
  auto stash = git::text(base.root, {"stash", "create"});
  if (!stash) return std::unexpected(std::move(stash.error()));
  base.head = *head;
  base.dirty = !stash->empty();
  base.commit = base.dirty ? *stash : *head;
  return base;
}

// A detached worktree of `commit` at `worktree`, with its git folders.
std::expected<git::WtInfo, std::string> add_worktree(const fs::path& root,
                                                     const fs::path& arena_dir,
                                                     const fs::path& worktree,
                                                     const std::string& commit) {
  std::error_code ec;
  fs::create_directories(arena_dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not create {}: {}", arena_dir.string(), ec.message()));
  // A detached worktree needs no branch. That leaves the user's branch list alone and lets several
  // worktrees stand on the same commit.
  if (auto added = git::run(root, {"worktree", "add", "--detach", worktree.string(), commit});
      !added)
    return std::unexpected(std::move(added.error()));
  // Both folders are asked for now, while the worktree is fresh, and stored. Later commands name
  // them instead of finding them through the worktree.
  auto admin = canonical_git_dir(worktree, {"rev-parse", "--absolute-git-dir"});
  if (!admin) return std::unexpected(std::move(admin.error()));
  // Without the absolute format git may print this path relative to its own folder, and
  // canonical() would resolve it against the program's.
  auto common =
      canonical_git_dir(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::unexpected(std::move(common.error()));
  return git::WtInfo{.admin_dir = admin->string(), .common_dir = common->string()};
}

} // namespace

// Either every contender gets a worktree or none is left behind. Nothing is saved here; the first
// save is run_arena()'s.
std::expected<Arena, std::string> prepare(const ArenaRequest& request, const std::string& id,
                                          const fs::path& arena_folder) {
  if (auto invalid = validate(request)) return std::unexpected(std::move(*invalid));
  auto base = find_base(trim(request.project_path));
  if (!base) return std::unexpected(std::move(base.error()));
  const fs::path& root = base->root;
  Arena arena{.id = id,
              .project_root = text::valid_utf8(root.string()),
              .objective = trim(request.objective),
              .base_commit = base->commit,
              .head_at_start = base->head,
              .dirty_at_start = base->dirty,
              .created_at = store::now_rfc3339(),
              .state = "running"};
  // A blank check command counts as none, so run_contender() can test the optional alone.
  if (request.verify && !trim(*request.verify).empty()) arena.verify = trim(*request.verify);
  const fs::path arena_dir = arena_folder / id;
  std::vector<std::pair<fs::path, git::WtInfo>> made;
  // Takes the failed worktree too, because add_worktree() can fail after git has created it; its
  // git folders are not known then, hence the empty info. The arena's folder goes last, since git
  // can drop its records properly only while the worktrees still exist.
  const auto undo = [&](const fs::path& failed) {
    (void)git::remove_worktree(root, failed, arena_folder, {});
    for (const auto& [worktree, info] : made)
      (void)git::remove_worktree(root, worktree, arena_folder, info);
    (void)git::remove_inside(arena_dir, arena_folder);
  };
  for (std::size_t i = 0; i < request.contenders.size(); ++i) {
    // Numbers start at 1 and name the folder: the second contender of arena `id` works in <arena
    // folder>/<id>/2.
    const std::uint64_t n = i + 1;
    const fs::path worktree = arena_dir / std::to_string(n);
    auto info = add_worktree(root, arena_dir, worktree, base->commit);
    if (!info) {
      undo(worktree);
      return std::unexpected(
          fmt::format("Could not create a worktree for contender {}: {}", n, info.error()));
    }
    made.emplace_back(worktree, *info);
    const auto& req = request.contenders[i];
    arena.contenders.push_back(Contender{.n = n,
                                         .harness = req.harness,
                                         .model = trim(req.model),
                                         .worktree = text::valid_utf8(worktree.string()),
                                         .admin_dir = info->admin_dir,
                                         .common_dir = info->common_dir,
                                         .status = "waiting"});
  }
  return arena;
}

namespace {

// What a contender's run reads of the shared record.
struct Job {
  // A copy, so the contender's thread can read it without the lock. `me` shows the contender
  // before the run; later changes to the shared record do not appear in it.
  std::string id, base, objective;
  std::optional<std::string> verify;
  Contender me;
};

Job job_of(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.mutex);
  return Job{.id = shared.arena.id,
             .base = shared.arena.base_commit,
             .objective = shared.arena.objective,
             .verify = shared.arena.verify,
             .me = shared.arena.contenders[index]};
}

// `status` also decides what follows: run_contender() runs the check only after "done" and
// "failed".
struct Verdict {
  std::string status;
  std::optional<std::string> error;
};

// The contender's status words and error for how its session ended.
Verdict verdict_of(const evals::runner::RunEnd& end, const Hooks& hooks) {
  using evals::runner::Ending;
  // A stop is the user's wish and carries no error. A session that never ended or broke off early
  // is an "error", one that ran and did not succeed is "failed".
  switch (end.ending) {
  case Ending::Stopped:
    return {"stopped", std::nullopt};
  case Ending::TimedOut:
    // Whole minutes, rounded down: a limit of 1200 seconds reads "20 min."
    return {
        "timeout",
        fmt::format("Stopped after {} min.",
                    std::chrono::duration_cast<std::chrono::minutes>(hooks.time_limit).count())};
  case Ending::NotEnded:
  case Ending::FailedEarly:
    return {"error", end.error};
  case Ending::Failed:
    return {"failed", end.error};
  case Ending::Finished:
    break;
  }
  return {"done", std::nullopt};
}

// The patch of what the contender changed, saved beside the arena.
void capture_changes(const fs::path& arena_folder, const Sink& sink, std::size_t index,
                     const Hooks& hooks, Shared& shared, const Job& job) {
  // Starts out as an error, so a hook that did not run the work shows up as a failure rather than
  // as an empty diff.
  std::expected<git::Diff, std::string> captured = std::unexpected(std::string("not run"));
  // The lambda writes to a local by reference and the result is read on the next line, so
  // hooks.blocking must have finished the work when it returns.
  hooks.blocking([&] { captured = git::diff(job.me.worktree, job.base, job.me.admin_dir); });
  if (!captured) {
    update(shared, index, hooks, sink, [&](Contender& c) {
      // An error from the session itself stays; it came first and says more about the result.
      if (!c.error) c.error = fmt::format("Could not read the changes: {}", captured.error());
    });
    return;
  }
  std::optional<std::string> write_error;
  // The same path that accept() computes later from the arena's id and the contender's number.
  const fs::path patch = patch_path(arena_folder, job.id, job.me.n);
  {
    std::ofstream out(patch, std::ios::binary | std::ios::trunc);
    out.write(captured->patch.data(), static_cast<std::streamsize>(captured->patch.size()));
    // Closing before the test writes out what is still buffered, so a full disk shows in the
    // stream's state.
    out.close();
    if (!out)
      write_error = fmt::format("Could not save the patch: {}",
                                std::error_code(errno, std::generic_category()).message());
  }
  // The statistics are kept even when the patch could not be written; they come from the diff, not
  // from the file.
  update(shared, index, hooks, sink, [&](Contender& c) {
    c.diff_stats = captured->summary;
    c.patch_truncated = captured->cut_short;
    c.nested_repos = captured->nested;
    c.filtered_paths = captured->filtered;
    if (write_error && !c.error) c.error = write_error;
  });
}

// Drives the session, sending its stage and steps every `progress`.
evals::runner::DriveReport drive(evals::runner::Driven& live, Clock::time_point started,
                                 const Sink& sink, std::size_t index, const Hooks& hooks,
                                 Shared& shared, const std::atomic<bool>& stop) {
  auto last_progress = Clock::now();
  const auto tick = [&] {
    // drive_session() may call this far more often than a receiver needs. Every update saves and
    // sends the whole record, so calls within `progress` of the last one do nothing.
    if (Clock::now() - last_progress < hooks.progress) return;
    last_progress = Clock::now();
    const auto summary = live.summary();
    update(shared, index, hooks, sink, [&](Contender& c) {
      c.stage = summary.stage;
      // A session that counts no steps is shown by its tool calls: 0 steps and 7 calls give 7.
      c.steps = summary.steps != 0 ? summary.steps : summary.tool_calls;
      c.duration_ms = ms_since(started);
    });
  };
  return evals::runner::drive_session(live, started, hooks.time_limit, hooks.stop_grace, stop, tick,
                                      hooks.poll);
}

} // namespace

void run_contender(const fs::path& arena_folder, const Sink& sink, std::size_t index,
                   const Hooks& hooks, Shared& shared, const std::atomic<bool>& stop) {
  // The order for one contender: start the session, drive it to its end, store the verdict, save
  // the patch, run the check. Every way out leaves a final status in the record.
  const Job job = job_of(shared, index);
  // Local contenders wait their turn, so a stop may arrive before one has begun. It then ends
  // without a session.
  if (stop.load()) {
    update(shared, index, hooks, sink, [](Contender& c) { c.status = "stopped"; });
    return;
  }
  // Held in a local for the whole function, so it lasts through the session and the check.
  const auto registered = evals::sandbox::register_root(job.me.worktree);
  // Taken before the session starts, so the start-up counts towards both the duration and the time
  // limit.
  const auto started = Clock::now();
  // The agent is given the worktree as its project; the user's own folder is not mentioned.
  types::AgentConfig config{.project_path = job.me.worktree,
                            .model = job.me.model,
                            .objective = fmt::format("{}\n\n{}", trim(job.objective), kSuffix),
                            .access = types::Access::Auto,
                            .max_steps = 40,
                            .harness = job.me.harness};
  auto session = hooks.start_session(std::move(config));
  if (!session) {
    update(shared, index, hooks, sink, [&](Contender& c) {
      c.status = "error";
      c.error = session.error();
    });
    return;
  }
  auto live = *session;
  update(shared, index, hooks, sink, [&](Contender& c) {
    c.status = "running";
    c.run_id = live->id();
  });
  const auto report = drive(*live, started, sink, index, hooks, shared, stop);
  // Measured before the usage is read and the changes are saved, so it covers the session only.
  const std::uint64_t duration = ms_since(started);
  const auto summary = live->summary();
  const auto rows = hooks.usage_rows(live->id());
  const auto usage = evals::runner::usage_totals(rows);
  // One row without a price makes the total incomplete. With rows of 0.02 and no cost, a total of
  // 0.02 is marked as partial; when there is no total at all, the mark stays off.
  bool partial = false;
  for (const auto& row : rows)
    partial = partial || !row.cost || row.unpriced;
  const Verdict verdict = verdict_of(evals::runner::classify(report, summary, *live), hooks);
  // The status is final from here on, while the changes and the check follow in updates of their
  // own. A receiver can therefore see "done" before the statistics arrive.
  update(shared, index, hooks, sink, [&](Contender& c) {
    c.status = verdict.status;
    c.error = verdict.error;
    c.duration_ms = duration;
    c.steps = summary.steps != 0 ? summary.steps : summary.tool_calls;
    c.input_tokens = usage.input;
    c.output_tokens = usage.output;
    c.cost = usage.cost;
    c.cost_partial = usage.cost.has_value() && partial;
    c.stage = summary.stage;
  });
  // An agent that has not ended may still write to the worktree, so neither a patch nor a check
  // would show a settled state.
  if (!report.ended) return;
  // Comes before the check, so files that the check itself creates, such as build output, do not
  // end up in the patch.
  capture_changes(arena_folder, sink, index, hooks, shared, job);
  if (job.verify && (verdict.status == "done" || verdict.status == "failed")) {
    evals::CheckOutcome outcome;
    hooks.blocking(
        [&] { outcome = evals::run_check(job.me.worktree, *job.verify, hooks.verify_limit); });
    update(shared, index, hooks, sink, [&](Contender& c) {
      c.verify = Verify{.ok = outcome.passed, .exit = outcome.exit, .output_tail = outcome.output};
    });
  }
}

Arena run_arena(Arena arena, const fs::path& arena_folder, const Hooks& hooks, const Sink& sink,
                const std::atomic<bool>& stop) {
  // Lives on this stack frame and is used by every thread through a reference, so all of them must
  // be joined before the function returns.
  Shared shared;
  std::vector<std::size_t> local, other;
  for (std::size_t i = 0; i < arena.contenders.size(); ++i) {
    auto& c = arena.contenders[i];
    const std::string model = trim(c.model);
    // Decides which queue a contender joins. For the other harnesses a named model is a local one.
    // For the built-in agent "p::m" asks the hook about "p" and counts as not local without a
    // hook, while a name without "::" is local.
    if (c.harness != Harness::Vessric)
      c.local = !model.empty();
    else if (auto cut = model.find("::"); cut != std::string::npos)
      c.local = hooks.provider_is_local && hooks.provider_is_local(model.substr(0, cut));
    else
      c.local = true;
    (c.local ? local : other).push_back(i);
  }
  Arena copy;
  {
    std::lock_guard lock(shared.mutex);
    shared.arena = std::move(arena);
    copy = shared.arena;
  }
  // The first save, made before any thread starts, so the record with its `local` marks is stored
  // before the first contender changes it.
  if (hooks.save) hooks.save(copy);
  if (sink) sink(copy);

  std::vector<std::thread> threads;
  // `i` is captured by value, because the loop variable changes while the threads are starting.
  for (std::size_t i : other)
    threads.emplace_back([&, i] { run_contender(arena_folder, sink, i, hooks, shared, stop); });
  // All local contenders share this one thread and run in order, so that two local models do not
  // compete for the same machine. It starts even when the list is empty and then ends at once.
  threads.emplace_back([&] {
    for (std::size_t i : local)
      run_contender(arena_folder, sink, i, hooks, shared, stop);
  });
  for (auto& t : threads)
    t.join();

  {
    std::lock_guard lock(shared.mutex);
    // One word for the whole arena: after a stop it is "stopped", even when some contenders had
    // finished; their own status tells them apart.
    shared.arena.state = stop.load() ? "stopped" : "done";
    copy = shared.arena;
  }
  if (hooks.save) hooks.save(copy);
  if (sink) sink(copy);
  std::lock_guard lock(shared.mutex);
  return shared.arena;
}

// Nothing returned means that the arena may be decided, which leaves "done" and "stopped".
std::optional<std::string> check_decidable(const Arena& arena,
                                           const std::function<bool(const std::string&)>& live) {
  if (arena.state == "accepted")
    return std::string("A contender was already accepted from this arena.");
  if (arena.state == "running")
    return std::string("The arena is still running. Stop it or wait for it to finish.");
  if (arena.state == "discarded") return std::string("This arena was discarded.");
  // A finished arena is not enough: a session that did not end in time may still be writing to its
  // worktree. Contenders that never started have no run id and are passed over.
  for (const auto& c : arena.contenders)
    if (c.run_id && live && live(*c.run_id))
      return fmt::format("Contender {}'s agent is still shutting down. Try again in a moment.",
                         c.n);
  return std::nullopt;
}

namespace {

// The frame around both decisions: load, act, save, log. `action` changes the loaded copy, so when
// it fails the stored record stays as it was.
std::expected<Arena, std::string>
decide(const Decider& decider, const std::string& id,
       const std::function<std::expected<void, std::string>(Arena&, const fs::path&)>& action) {
  // Held to the end. A second decision waits, then loads what the first one saved and is judged by
  // that state.
  std::lock_guard decision(decider.state.decision);
  auto folder = work_dir(decider.data_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::optional<Arena> arena;
  {
    // The database is locked only for the load and again for the save. `action` can take long with
    // git, and projects() takes the same lock within it.
    auto db = decider.db.lock();
    arena = get_arena(db.conn(), id);
  }
  if (!arena) return std::unexpected(fmt::format("No arena with id {}.", text::short_quote(id)));
  if (auto done = action(*arena, *folder); !done) return std::unexpected(std::move(done.error()));
  {
    auto db = decider.db.lock();
    if (auto saved = save_arena(db.conn(), *arena); !saved) {
      // In the accepted state the project already holds the patch, so the message has to say so; a
      // plain save error would suggest that nothing had happened.
      if (arena->state == "accepted")
        return std::unexpected(fmt::format("Contender {}'s changes were applied to your project, "
                                           "but the arena could not be saved: {}",
                                           *arena->accepted, saved.error()));
      return std::unexpected(std::move(saved.error()));
    }
  }
  store::log(decider.db, "info", "arena", fmt::format("Agent arena {}", arena->state));
  return std::move(*arena);
}

// Reads the list under the lock and releases it on return, before the removal of the worktrees
// begins.
std::vector<fs::path> projects(const Decider& decider) {
  auto db = decider.db.lock();
  return project_folders(db.conn());
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

} // namespace

std::expected<Arena, std::string> accept(const Decider& decider, const std::string& id,
                                         std::uint64_t n) {
  // The order goes from cheap to final: refusals the record alone can give, then the saved patch,
  // then the project's state, then the apply. The worktrees are removed only after that, because
  // several refusals send the user to them.
  return decide(
      decider, id, [&](Arena& arena, const fs::path& folder) -> std::expected<void, std::string> {
        if (auto refused = check_decidable(arena, decider.live))
          return std::unexpected(std::move(*refused));
        const Contender* found = nullptr;
        // Looks for the contender's number, not its place in the list.
        for (const auto& c : arena.contenders)
          if (c.n == n) found = &c;
        if (!found) return std::unexpected(fmt::format("There is no contender {}.", n));
        const Contender& c = *found;
        const fs::path patch_file = patch_path(folder, arena.id, n);
        if (!c.nested_repos.empty())
          return std::unexpected(fmt::format("Contender {} contains a nested git repository at {}, "
                                             "which a patch cannot carry. Accept by hand from its "
                                             "worktree: {}",
                                             n, joined(c.nested_repos), c.worktree));
        if (!c.filtered_paths.empty())
          return std::unexpected(fmt::format(
              "Contender {} changed files that use a git filter (such as LFS): {}. A patch would "
              "write the wrong content. Accept by hand from its worktree: {}",
              n, joined(c.filtered_paths), c.worktree));
        if (c.patch_truncated)
          return std::unexpected(fmt::format("Contender {}'s changes are too large to apply from "
                                             "here (the saved patch is cut short). Review its "
                                             "worktree by hand: {}",
                                             n, c.worktree));
        // A file that is missing or cannot be read within the cap is refused here; an empty one is
        // told apart below, since it means that the contender changed nothing.
        auto read = bounded::read(patch_file, {.cap = bounded::kText});
        if (!read)
          return std::unexpected(fmt::format("Contender {} has no saved changes to apply.", n));
        const std::string patch = std::move(*read);
        if (patch.empty())
          return std::unexpected(
              fmt::format("Contender {} changed nothing, so there is nothing to apply.", n));
        const std::string hint =
            fmt::format("accept by hand: the patch is at {}", patch_file.string());
        // The patch was made against the base commit, so it is applied only where the tracked
        // files still match it. This runs directly before the apply to keep the time between the
        // two short.
        if (auto moved =
                git::check_start_state(arena.project_root, arena.base_commit, arena.head_at_start);
            !moved)
          return std::unexpected(fmt::format("Your project changed since the arena started ({}) "
                                             "Commit or undo those changes, or {}",
                                             moved.error(), hint));
        if (auto applied = git::apply_patch(arena.project_root, patch); !applied)
          return std::unexpected(fmt::format("Could not apply contender {}'s changes. Your project "
                                             "was not changed. ({}) You can {}",
                                             n, applied.error(), hint));
        // The changes are in the project by now, so a failed cleanup cannot undo the acceptance.
        // It is kept as a note in the record.
        arena.cleanup_error = remove_all_worktrees(arena, folder, projects(decider)).first();
        arena.state = "accepted";
        arena.accepted = n;
        return {};
      });
}

std::expected<Arena, std::string> discard(const Decider& decider, const std::string& id) {
  return decide(decider, id,
                [&](Arena& arena, const fs::path& folder) -> std::expected<void, std::string> {
                  // Repeating a discard, or discarding after an acceptance, succeeds without
                  // removing anything, and the state stays as it is.
                  if (arena.state == "discarded" || arena.state == "accepted") return {};
                  if (auto refused = check_decidable(arena, decider.live))
                    return std::unexpected(std::move(*refused));
                  auto cleanup = remove_all_worktrees(arena, folder, projects(decider));
                  // Unlike in accept(), a worktree left behind stops the decision. The stored
                  // state does not change, so the user can discard again.
                  if (!cleanup.failures.empty())
                    return std::unexpected(fmt::format("Could not remove every worktree: {}",
                                                       cleanup.failures.front()));
                  // A git record found nowhere is a note; the worktree itself is gone.
                  arena.cleanup_error = cleanup.first();
                  arena.state = "discarded";
                  return {};
                });
}

} // namespace arena_agents::runner

namespace types {
// Reads one entry of the request's contender list. Both readers use tables with internal linkage
// and so belong in this file.
template <> std::expected<arena_agents::runner::ContenderReq, std::string> read(const Json& value) {
  return record::read<arena_agents::runner::ContenderReq>(
      value, {.name = "ContenderReq"}, arena_agents::runner::kContenderReqFields);
}
template <> std::expected<arena_agents::runner::ArenaRequest, std::string> read(const Json& value) {
  return record::read<arena_agents::runner::ArenaRequest>(
      value, {.name = "ArenaRequest", .positional_min = 5}, arena_agents::runner::kRequestFields);
}
} // namespace types
