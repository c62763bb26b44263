/*
 * Creates, records and removes the git worktree copies that runs work in. `prepare` either takes
 * over an earlier run's copy or checks the repository and has `add_copy` make a new branch and
 * worktree; it returns the thread without writing a row, which is the job of `insert`. `remove_in`
 * reads the row, refuses while a run is active in the copy, calls `remove`, and then marks the
 * rows that share the path. Functions here that take the database lock release it before they run
 * git, so a slow command does not block other users of the database.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/registry.h"
#include "core/state.h"
#include "proc/temp.h"
#include "runs/store.h"
#include "ship/inspect.h"
#include "store/clock.h"
#include "store/db.h"
#include "text/text.h"
#include "threads/thread.h"

namespace threads {
namespace fs = std::filesystem;
namespace {

// Applies to the commands that add, clean up or remove a worktree; the `ship::core` queries in
// this code are not given it.
constexpr std::uint64_t kWorktreeLimit = 120;

// `check_removable` compares this with a canonical path, so links in the data folder must be
// resolved here too. If the folder cannot be resolved, for instance because it does not exist yet,
// the plain path is used.
fs::path copies_root(const fs::path& data_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(data_dir / "threads", ec);
  return ec ? data_dir / "threads" : root;
}

// The first six ASCII letters or digits of the run id.
std::string id_suffix(std::string_view run_id) {
  // "3f2a-9c71-55" gives "3f2a9c"; an id with fewer than six letters or digits gives a shorter
  // suffix.
  std::string out;
  for (char c : run_id)
    if (out.size() < 6 && std::isalnum(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The id becomes a folder name in `prepare`. Allowing just letters, digits and hyphens keeps out
// separators and dots, so "a/b" or ".." cannot move the copy away from the single level that
// `check_removable` accepts.
bool usable_run_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// One lock per repository, so `git worktree add` never races itself there.
std::shared_ptr<std::mutex> repo_lock(const fs::path& top) {
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  const fs::path key = fs::canonical(top, ec);
  // This mutex guards the map alone and is released on return; the caller then locks the
  // repository's own mutex. The canonical key makes two spellings of one folder share a lock.
  std::lock_guard guard(map_mutex);
  auto& lock = locks[(ec ? top : key).string()];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

std::expected<ship::proc::Out, std::string> git_run(const std::string& git, const fs::path& dir,
                                                    const std::vector<std::string>& args) {
  return ship::proc::run(git, dir, args, ship::core::kGitEnv, kWorktreeLimit);
}

// `git worktree add -b <branch> <path> HEAD`, retried while git's own locks
// are busy.
std::expected<ship::proc::Out, std::string> add_worktree(const std::string& git,
                                                         const fs::path& top,
                                                         const std::string& branch,
                                                         const fs::path& path) {
  // Held through all retries and pauses, so another start in the same repository waits. It covers
  // this process only; git run by other processes is what the retries are for.
  auto lock = repo_lock(top);
  std::lock_guard guard(*lock);
  // At most five tries (`retry` 0 to 4), with pauses of 150, 300, 450 and 600 ms between them. A
  // failure other than a busy lock returns at once.
  for (int retry = 0;; ++retry) {
    auto added = git_run(git, top, {"worktree", "add", "-b", branch, path.string(), "HEAD"});
    if (!added || added->ok) return added;
    const bool busy = added->std_err.find(".lock': File exists") != std::string::npos ||
                      added->std_err.find("cannot lock ref") != std::string::npos;
    if (!busy || retry == 4) return added;
    // A failed try may leave a folder, a worktree entry and the branch behind, and the next `-b`
    // would then fail on them. The order matters: prune drops only entries whose folder is gone,
    // and git will not delete a branch that a worktree still has checked out. Since the branch is
    // deleted here, the caller must have checked beforehand that it did not exist.
    proc::temp::remove_tree(path);
    (void)git_run(git, top, {"worktree", "prune"});
    (void)git_run(git, top, {"branch", "-D", branch});
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * (retry + 1)));
  }
}

} // namespace

std::string fresh_suffix() {
  std::string hex;
  for (char c : store::new_uuid())
    if (c != '-') hex += c;
  return hex.substr(0, 6);
}

namespace {

// The thread of the run `continues` names, taken over by `run_id`; a refusal
// when its copy was removed; nothing when there is no such thread.
std::optional<std::expected<Prepared, std::string>>
continued(store::Db& db, const std::string& run_id, const std::string& continues) {
  std::optional<Thread> earlier;
  {
    // The lock covers just this lookup and ends with the block.
    auto guard = db.lock();
    earlier = get(guard.conn(), continues);
  }
  if (!earlier) return std::nullopt;
  if (!earlier->removed_at) {
    // Only the run id changes: path, branch, base commit and creation time stay those of the
    // earlier run. Several rows can therefore share one path. `created` is false so that `discard`
    // leaves the shared copy alone if this start fails.
    earlier->run_id = run_id;
    return Prepared{.thread = std::move(*earlier), .created = false};
  }
  return std::unexpected(fmt::format("This run's copy was removed, so it cannot continue. Its "
                                     "branch {} is still in your repository.",
                                     earlier->branch));
}

// The project's folder relative to the repository's top ("" at the top),
// once the last commit holds it.
std::expected<std::string, std::string>
committed_subdir(const std::string& git, const fs::path& top, std::string_view project) {
  std::error_code ec;
  const fs::path folder = fs::canonical(std::string(text::trim(project)), ec);
  if (ec) return std::unexpected(ec.message());
  std::string subdir;
  // For a top of "/repo", the project "/repo/apps/web" gives "apps/web", while "/repo" itself
  // leaves `subdir` empty. Backslashes become "/" because that is the form git and the `subdir`
  // column use.
  if (agent::paths::within(folder, top) && !agent::paths::same(folder, top)) {
    subdir = agent::paths::text(folder.lexically_relative(top));
    std::replace(subdir.begin(), subdir.end(), '\\', '/');
  }
  if (!subdir.empty()) {
    // `ls-tree` succeeds with empty output when HEAD has no such folder, so empty output counts as
    // missing. Without this check the worktree would be made without the folder the run is meant
    // to work in.
    auto listed = ship::core::git(git, top, {"ls-tree", "-d", "HEAD", "--", subdir});
    if (!listed || listed->empty())
      return std::unexpected(fmt::format(
          "The folder {} is not in your last commit, so a branch copy would not contain it. "
          "Commit it first, or launch without OWN BRANCH.",
          subdir));
  }
  return subdir;
}

// Where a new copy goes and what its thread records.
struct Copy {
  // Everything but `path` is a reference to the caller's data, so a Copy must not outlive the
  // `prepare` call that builds it.
  const std::string& git;
  const fs::path& data_dir;
  const std::string& run_id;
  const fs::path& top;
  const std::string& subdir;
  const std::string& base;
  fs::path path;
};

// Adds the copy on a new branch named after the objective, trying a fresh
// suffix while the name is taken.
std::expected<Prepared, std::string> add_copy(const Copy& copy, std::string_view objective) {
  const std::string& git = copy.git;
  const std::string slug = ship::core::slug(objective);
  // The first name is derived from the run id; later attempts use random suffixes.
  std::string suffix = id_suffix(copy.run_id);
  std::error_code ec;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const std::string branch = fmt::format("zq/{}-{}", slug, suffix);
    // Success means the branch already exists. A taken name uses up one of the four attempts.
    if (ship::core::git_ok(git, copy.top,
                           {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})) {
      suffix = fresh_suffix();
      continue;
    }
    if (auto usable = ship::core::check_branch(git, copy.top, branch); !usable)
      return std::unexpected(std::move(usable.error()));
    auto added = add_worktree(git, copy.top, branch, copy.path);
    if (!added) return std::unexpected(std::move(added.error()));
    if (added->ok)
      return Prepared{.thread = {.run_id = copy.run_id,
                                 .repo_root = agent::paths::text(copy.top),
                                 .subdir = copy.subdir,
                                 .path = agent::paths::text(copy.path),
                                 .branch = branch,
                                 .base_sha = copy.base,
                                 .created_at = runs::now(),
                                 .removed_at = std::nullopt},
                      .created = true};
    const std::string error = ship::core::tail(added->std_err);
    // Clears what the failed command left, but only if the path passes the same check as an
    // ordinary removal.
    if (fs::exists(copy.path, ec) && check_removable(copy.data_dir, copy.path.string()))
      proc::temp::remove_tree(copy.path);
    // A new suffix helps only when the branch name was the obstacle, for example when it was
    // created after the check above. The folder name is fixed by the run id, so a folder that is
    // still there would make each further attempt fail too.
    if (attempt == 4 || error.find("already exists") == std::string::npos ||
        fs::exists(copy.path, ec))
      return std::unexpected(fmt::format("Could not make the branch copy: {}", error));
    suffix = fresh_suffix();
  }
  return std::unexpected(std::string("Could not find a free branch name for the copy."));
}

} // namespace

std::expected<Prepared, std::string> prepare(const std::string& git, store::Db& db,
                                             const fs::path& data_dir, const std::string& run_id,
                                             std::string_view project, std::string_view objective,
                                             const std::optional<std::string>& continues) {
  // Comes first because a continued run needs no new folder, branch or base commit. If the earlier
  // run has no thread, the code goes on to make a fresh copy.
  if (continues)
    if (auto earlier = continued(db, run_id, *continues)) return std::move(*earlier);
  if (!usable_run_id(run_id)) return std::unexpected(std::string("Not a usable run id."));
  auto top = ship::core::repo_root(git, project);
  if (!top) {
    if (top.error().find("not a git repository") != std::string::npos)
      return std::unexpected(std::string("OWN BRANCH needs a git repository."));
    return std::unexpected(std::move(top.error()));
  }
  auto base = ship::core::git(git, *top, {"rev-parse", "--verify", "HEAD"});
  if (!base) return std::unexpected(std::string(ship::core::kNoCommits));
  auto subdir = committed_subdir(git, *top, project);
  if (!subdir) return std::unexpected(std::move(subdir.error()));

  std::error_code ec;
  fs::create_directories(data_dir / "threads", ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create the copies folder: {}", ec.message()));
  // The folder has to exist before it can be made canonical, hence the creation above. The stored
  // path is built on this form, which lets `check_removable` match it later.
  const fs::path root = fs::canonical(data_dir / "threads", ec);
  if (ec) return std::unexpected(ec.message());
  return add_copy({.git = git,
                   .data_dir = data_dir,
                   .run_id = run_id,
                   .top = *top,
                   .subdir = *subdir,
                   .base = *base,
                   .path = root / run_id},
                  objective);
}

std::expected<void, std::string> insert(store::sqlite::Connection& db, const Thread& t) {
  auto stmt = db.cached("INSERT OR REPLACE INTO threads(run_id, repo_root, subdir, path, branch, "
                        "base_sha, created_at, removed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(t.run_id, t.repo_root, t.subdir, t.path, t.branch, t.base_sha,
                                  t.created_at, t.removed_at);
      !bound)
    return bound;
  return stmt->run();
}

// Matching by path marks every run that shared the copy through continuation. Rows already marked
// keep their first removal time. The comparison is on exact text, so pass the path as stored in
// the row.
void mark_removed(store::sqlite::Connection& db, std::string_view path) {
  auto stmt =
      db.cached("UPDATE threads SET removed_at = ?1 WHERE path = ?2 AND removed_at IS NULL");
  if (stmt && stmt->bind_all(runs::now(), path)) (void)stmt->run();
}

// A reused copy belongs to an earlier run and may hold its work, so nothing is done unless this
// start created it.
void discard(state::AppState& app, const Thread& thread, bool created) {
  if (!created) return;
  (void)remove("git", app.data_dir, thread, true);
  auto db = app.db->lock();
  mark_removed(db.conn(), thread.path);
}

std::expected<fs::path, std::string> check_removable(const fs::path& data_dir,
                                                     std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("Refusing to remove {}: it is not a copy made by Corvanthis.", path));
  };
  const fs::path given{std::string(path)};
  if (path.empty() || !given.is_absolute()) return refuse();
  // Checked before resolving, while the dots are still visible in the path as given.
  for (const auto& part : given)
    if (part == "." || part == "..") return refuse();
  std::error_code ec;
  // Resolving links means a link inside the copies folder is judged by its target. A path that
  // cannot be resolved is used as given, so that a copy whose folder has vanished can still pass
  // and `remove` can report it as gone.
  fs::path canonical = fs::canonical(given, ec);
  if (ec) canonical = given;
  const fs::path root = copies_root(data_dir);
  if (!agent::paths::within(canonical, root)) return refuse();
  const fs::path rest = canonical.lexically_relative(root);
  // Exactly one component may remain below the root: "r1" passes, "r1/src" counts two and is
  // refused, and the root itself gives "." and counts none. Empty components from a trailing
  // separator are skipped.
  int parts = 0;
  for (const auto& part : rest)
    if (!part.empty() && part != ".") ++parts;
  if (parts != 1 || rest == ".") return refuse();
  return canonical;
}

std::expected<RemoveOutcome, std::string> remove(const std::string& git, const fs::path& data_dir,
                                                 const Thread& thread, bool force) {
  auto copy = check_removable(data_dir, thread.path);
  if (!copy) return std::unexpected(std::move(copy.error()));
  std::error_code ec;
  // Reported as removed, so that `remove_in` still marks the rows.
  if (!fs::exists(*copy, ec))
    return RemoveOutcome{
        .removed = true, .dirty = false, .message = "The copy's folder was already gone."};
  // A listing's limit, not the runner's: a copy with a large untracked tree
  // is still removable.
  auto status = ship::core::git_raw(git, *copy, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return std::unexpected(std::move(status.error()));
  // `force` skips only this refusal; a failing status command ends the removal even when forced.
  if (!force && !text::trim(*status).empty())
    return RemoveOutcome{.removed = false,
                         .dirty = true,
                         .message =
                             "This copy has unshipped changes: ship them or undo them first."};
  if (!fs::is_directory(thread.repo_root, ec))
    return std::unexpected(
        std::string("The original repository folder is gone, so git cannot remove its copy."));
  std::vector<std::string> args = {"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back("--");
  args.push_back(copy->string());
  // Runs from the original repository rather than from inside the folder being deleted.
  auto removed = ship::proc::run(git, thread.repo_root, args, ship::core::kGitEnv, kWorktreeLimit);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (removed->ok)
    return RemoveOutcome{
        .removed = true,
        .dirty = false,
        .message =
            fmt::format("Copy removed. The branch {} is still in your repository.", thread.branch)};
  const std::string error = ship::core::tail(removed->std_err);
  // A refusal by git is returned as an outcome with `removed` false, not as an error, so callers
  // must test both. Without `force`, files that appear after the status check can still make git
  // refuse, and its wording then sets `dirty`.
  return RemoveOutcome{.removed = false,
                       .dirty = error.find("modified or untracked") != std::string::npos ||
                                error.find("contains") != std::string::npos,
                       .message = error.empty() ? "git could not remove the copy." : error};
}

std::expected<RemoveOutcome, std::string> remove_in(state::AppState& app, std::string_view run_id,
                                                    bool force) {
  std::optional<Thread> thread;
  {
    auto db = app.db->lock();
    thread = get(db.conn(), run_id);
  }
  if (!thread) return std::unexpected(std::string("This run has no branch copy."));
  if (thread->removed_at) return std::unexpected(std::string("This copy was already removed."));
  // Uses the copy's top folder rather than the run's subfolder, so a run in any part of the copy
  // blocks the removal.
  if (busy_in(*app.agents, thread->path))
    return std::unexpected(std::string("A run is still working in this copy. Stop it first."));
  auto outcome = remove("git", app.data_dir, *thread, force);
  if (!outcome) return outcome;
  // Rows are marked only after the folder is gone; after a refusal they stay live and the removal
  // can be tried again.
  if (outcome->removed) {
    auto db = app.db->lock();
    mark_removed(db.conn(), thread->path);
  }
  return outcome;
}

std::optional<ThreadInfo> info_in(state::AppState& app, std::string_view run_id) {
  std::optional<Thread> thread;
  {
    auto db = app.db->lock();
    thread = get(db.conn(), run_id);
  }
  if (!thread) return std::nullopt;
  // The root must be computed before the thread is moved into `info`, which empties its strings.
  ThreadInfo info{.root = agent::paths::text(thread->root()),
                  .removed = thread->removed_at.has_value()};
  info.thread = std::move(*thread);
  return info;
}

std::expected<std::string, std::string> effective_path(state::AppState& app,
                                                       std::optional<std::string_view> run_id,
                                                       std::string_view project) {
  if (!run_id || run_id->empty() || run_id->starts_with("arena:")) return std::string(project);
  auto db = app.db->lock();
  // Without this lookup a run that has no row would get the project path in canonical form instead
  // of unchanged. Both lookups run under one lock, so they see the same row.
  if (!get(db.conn(), *run_id)) return std::string(project);
  auto root = effective_root(db.conn(), *run_id, project);
  if (!root) return std::unexpected(std::move(root.error()));
  return agent::paths::text(*root);
}

bool busy_in(const agent::Registry& registry, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  // Tested in both directions: for the folder "/c/r1", a run in "/c/r1/apps" counts as busy, and
  // so does one in "/c".
  for (const auto& root : registry.active_roots())
    if (agent::paths::within(root, canonical) || agent::paths::within(canonical, root)) return true;
  return false;
}

} // namespace threads
