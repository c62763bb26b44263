/*
 * Carries out a plan: execute makes the commit, pushes it and opens or updates the pull request,
 * noting each step in an Outcome and returning at the first failure. For the commit, make_commit
 * saves the index as a tree, has stage_and_commit stage and commit the files, and on failure puts
 * the index and the branch back. Later failures undo nothing: the commit and its record stay, and
 * push consults that record to skip a commit that already went. The database lock is taken for
 * single record calls and not held while git or gh run.
 */
#include "ship/execute.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "ship/inspect.h"
#include "ship/remote.h"
#include "ship/store.h"
#include "text/text.h"
#include "types/record.h"

namespace ship::core {
namespace fs = std::filesystem;
namespace record = types::record;
namespace {

constexpr auto kStepFields =
    std::tuple{record::required("name", &Step::name), record::required("state", &Step::state),
               record::required("detail", &Step::detail)};

// After a failed commit on a new branch: HEAD back on the branch it was on
// (or the plan's head when it was detached) and the new branch deleted, only
// while that branch still points at the plan's head. The working tree and the
// index are not touched.
void leave_new_branch(const std::string& git, const fs::path& dir, const Plan& plan,
                      const std::optional<std::string>& left) {
  const std::string ref = fmt::format("refs/heads/{}", plan.branch);
  auto at = core::git(git, dir, {"rev-parse", "--verify", "-q", ref});
  // A branch that has moved on holds a commit that deleting the branch could lose.
  if (!at || *at != plan.head) return;
  // HEAD leaves the new branch before that branch is deleted, or it would name a missing ref.
  // Rewriting HEAD alone is enough, because the new branch started at the commit HEAD was on.
  // --no-deref writes the id into HEAD itself; without it the update would go through HEAD to the
  // new branch. The delete passes the plan's head as the expected old value, so git refuses it if
  // the branch moved after the test above.
  if (left)
    (void)core::git(git, dir, {"symbolic-ref", "HEAD", *left});
  else
    (void)core::git(git, dir, {"update-ref", "--no-deref", "HEAD", plan.head});
  (void)core::git(git, dir, {"update-ref", "-d", ref, plan.head});
}

} // namespace

types::Json to_json(const Step& step) {
  return record::write(step, kStepFields);
}

void Outcome::step(std::string name, std::string state, std::string detail) {
  steps.push_back({std::move(name), std::move(state), std::move(detail)});
}

Outcome& Outcome::fail(std::string name, const std::string& text) {
  step(std::move(name), "failed", text);
  error = text;
  return *this;
}

// Absent values are written as null rather than left out, so a reader finds all four keys in every
// outcome.
types::Json to_json(const Outcome& outcome) {
  types::Json value = types::Json::object();
  value["steps"] = record::write_value(outcome.steps);
  value["commit_sha"] =
      outcome.commit_sha ? types::Json(*outcome.commit_sha) : types::Json(nullptr);
  value["pr"] = outcome.pr ? to_json(*outcome.pr) : types::Json(nullptr);
  value["error"] = outcome.error ? types::Json(*outcome.error) : types::Json(nullptr);
  return value;
}

void restore_index(const std::string& git, const fs::path& dir, const std::string& head,
                   const std::optional<std::string>& tree, const std::vector<std::string>& before,
                   const std::vector<std::string>& selected) {
  // Once HEAD has moved on, the index belongs to whatever moved it.
  if (auto now = core::git(git, dir, {"rev-parse", "--verify", "-q", "HEAD"}); !now || *now != head)
    return;
  // This replaces the whole index, so a path that was partly staged before gets that staged
  // content back. Without -u, read-tree leaves the working tree alone.
  if (tree) {
    (void)core::git(git, dir, {"read-tree", *tree});
    return;
  }
  // Without a tree, the earlier staged content of a path cannot be brought back, so paths in
  // `before` are left as they are. With `before` holding a and `selected` holding a and b, only b
  // is unstaged.
  const std::unordered_set<std::string_view> staged(before.begin(), before.end());
  std::vector<std::string> unstage;
  for (const auto& path : selected)
    if (!staged.contains(path)) unstage.push_back(path);
  for (const auto& [first, end] : chunks(unstage)) {
    std::vector<std::string> args = {"restore", "--staged", "--"};
    args.insert(args.end(), unstage.begin() + first, unstage.begin() + end);
    (void)core::git(git, dir, args);
  }
}

std::expected<void, std::string> stage(const std::string& git, const fs::path& dir,
                                       const std::vector<std::string>& files, Staging from) {
  // --replace: a path that became a folder, or a file where a folder was,
  // displaces the index entries in its way, as `git add` does.
  const std::vector<std::string> update = {"update-index", "--add", "--remove", "--replace"};
  const auto run = [&](auto first, auto end) {
    if (from == Staging::Stdin) {
      std::string input;
      for (auto file = first; file != end; ++file) {
        input += *file;
        input += '\0';
      }
      std::vector<std::string> args = update;
      // With -z git ends each path at the NUL added above, so line feeds and quotes in names need
      // no quoting.
      args.insert(args.end(), {"-z", "--stdin"});
      return core::git_raw(git, dir, args, std::move(input));
    }
    std::vector<std::string> args = update;
    args.emplace_back("--");
    args.insert(args.end(), first, end);
    return core::git_raw(git, dir, args);
  };
  for (const auto& [first, end] : chunks(files)) {
    // Say the second of three paths is bad: the run fails, the loop stages the first path, returns
    // the error of the second and never tries the third. The first stays staged, which is why the
    // caller has to restore the index. If every path succeeds on its own, the failed run is
    // forgotten and the next one follows.
    if (from != Staging::OneByOne && run(files.begin() + first, files.begin() + end)) continue;
    // A failed run changes nothing; path by path, the error names the first bad one.
    for (auto file = files.begin() + first; file != files.begin() + end; ++file) {
      std::vector<std::string> args = update;
      args.emplace_back("--");
      args.push_back(*file);
      if (auto one = core::git_raw(git, dir, args); !one)
        return std::unexpected(std::move(one.error()));
    }
  }
  return {};
}

namespace {

// A path staged because a selected one displaced it: a folder above a
// selected path, or a path inside a selected one.
bool displaced(std::string_view path, const std::vector<std::string>& files) {
  // The slash test keeps siblings apart. With a/b selected, a staged a or a/b/c counts as
  // displaced, but a/bc does not. An equal path does not count either; the caller looks for that
  // first. The size test comes before the index, which keeps it in range.
  return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
    const auto below = [](std::string_view inner, std::string_view outer) {
      return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
    };
    return below(file, path) || below(path, file);
  });
}

} // namespace

std::expected<void, std::string> stage_and_commit(const Tools& tools, const fs::path& dir,
                                                  const std::vector<std::string>& files,
                                                  std::string_view message, bool amend) {
  const std::string& git = tools.git;
  if (auto staged = stage(git, dir, files); !staged) return staged;
  // git commit takes the whole index, so it is read back after staging: anything staged since the
  // plan was made would otherwise end up in this commit.
  auto staged = staged_paths(git, dir);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const std::unordered_set<std::string_view> selected(files.begin(), files.end());
  for (const auto& path : *staged)
    if (!selected.contains(path) && !displaced(path, files))
      return std::unexpected(
          fmt::format("{} is staged but was not selected. Nothing was committed.", path));
  auto file = temp_file(message);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::string> args = {"commit", "-q", "-F", file->path().string()};
  if (amend) args.emplace_back("--amend");
  auto run = proc::run(git, dir, args, kGitEnv, 60, {}, proc::Hooks::user);
  file->remove();
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->ok) return {};
  // git commit explains some failures on standard output, such as having nothing to commit, so
  // both streams go into the error.
  return std::unexpected(
      tail(fmt::format("{}\n{}", tail(run->std_err), ::text::valid_utf8(run->std_out))));
}

std::expected<Pr, std::string> ship_pr(const Tools& tools, const fs::path& dir, const Plan& plan) {
  auto body = temp_file(plan.pr_body);
  if (!body) return std::unexpected(std::move(body.error()));
  {
    if (plan.pr == "update") {
      const std::string number = fmt::format("{}", plan.pr_number.value_or(0));
      std::vector<std::string> edit = {"pr",          "edit",        number,
                                       "--repo",      plan.repo,     "--title",
                                       plan.pr_title, "--body-file", body->path().string()};
      if (plan.pr_set_base) {
        edit.emplace_back("--base");
        edit.push_back(*plan.pr_set_base);
      }
      if (auto done = gh(tools.gh, dir, edit); !done)
        return std::unexpected(std::move(done.error()));
      // This is a second gh call after the edit, so a failure here leaves the new title, body and
      // base in place. An unset value skips it; false adds --undo, which makes the pull request a
      // draft again.
      if (plan.pr_ready) {
        std::vector<std::string> ready = {"pr", "ready", number, "--repo", plan.repo};
        if (!*plan.pr_ready) ready.emplace_back("--undo");
        if (auto done = gh(tools.gh, dir, ready); !done)
          return std::unexpected(std::move(done.error()));
      }
    } else {
      // Naming the branch with --head keeps gh from pushing it itself; execute has run the plan's
      // push by now.
      std::vector<std::string> create = {
          "pr",     "create",    "--repo",  plan.repo,     "--base",      plan.base,
          "--head", plan.branch, "--title", plan.pr_title, "--body-file", body->path().string()};
      if (plan.draft) create.emplace_back("--draft");
      if (auto done = gh(tools.gh, dir, create); !done)
        return std::unexpected(std::move(done.error()));
    }
  }
  body->remove();
  auto read = open_pr(tools.gh, dir, plan.repo, plan.branch);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read)
    return std::unexpected(std::string("The pull request was made but gh could not read it back."));
  return std::move(**read);
}

namespace {

// The plan's commit, on a new branch when it asks for one: its sha, or the
// error once the index and HEAD are back as they were.
std::expected<std::string, std::string> make_commit(const Tools& tools, const fs::path& dir,
                                                    const Plan& plan) {
  const std::string& git = tools.git;
  // The branch checked out before the switch; none when HEAD is detached.
  std::optional<std::string> left;
  if (plan.new_branch) {
    // This fails on a detached HEAD and leaves `left` empty. Otherwise it gives the full name,
    // such as refs/heads/main, which leave_new_branch can hand back to symbolic-ref.
    if (auto name = core::git(git, dir, {"symbolic-ref", "-q", "HEAD"}); name && !name->empty())
      left = *name;
    // The new branch starts at the current commit, so the index and the changed files carry over.
    // A failure returns before anything is staged.
    if (auto switched = core::git(git, dir, {"switch", "-c", plan.branch}); !switched)
      return std::unexpected(switched.error());
  }
  std::optional<std::string> tree;
  // Stores the index as a tree object and moves no ref. It has to happen before staging to be of
  // use to restore_index.
  if (auto written = core::git(git, dir, {"write-tree"})) tree = *written;
  // The paths staged now matter only to a restore without a tree.
  std::vector<std::string> before;
  if (!tree)
    if (auto staged = staged_paths(git, dir)) before = std::move(*staged);
  // Both undo steps compare against the plan's head, HEAD in one and the new branch in the other.
  // If the commit landed and an error was reported all the same, neither of them undoes it.
  if (auto made = stage_and_commit(tools, dir, plan.files, plan.message, plan.amend); !made) {
    restore_index(git, dir, plan.head, tree, before, plan.files);
    if (plan.new_branch) leave_new_branch(git, dir, plan, left);
    return std::unexpected(made.error());
  }
  return head_sha(git, dir);
}

// The ship record of a new commit; an amend keeps the pull request of the
// commit it replaced.
void record_commit(::store::Db& db, const Plan& plan, const std::string& run_key,
                   const std::optional<std::string>& via, const std::string& sha) {
  std::optional<store::Record> started;
  {
    auto guard = lock(db);
    started = store::by_commit(guard.conn(), plan.root, plan.head);
  }
  store::Record record{.run_key = run_key,
                       .root = plan.root,
                       .branch = plan.branch,
                       .commit_sha = sha,
                       .files = plan.files,
                       .message = plan.message,
                       .via = via.value_or("desktop")};
  // `started` is the record of the replaced commit; without this copy the new commit's record
  // would not know its pull request. A plain commit starts without one.
  if (plan.amend && started) {
    record.pr_url = started->pr_url;
    record.pr_number = started->pr_number;
    record.pr_draft = started->pr_draft;
  }
  auto guard = lock(db);
  store::insert(guard.conn(), record);
}

// Pushes `current` to origin unless its record says it already went.
std::expected<void, std::string> push(const Tools& tools, ::store::Db& db, const fs::path& dir,
                                      const Plan& plan, const std::string& current,
                                      Outcome& outcome) {
  std::optional<store::Record> shipped;
  {
    auto guard = lock(db);
    shipped = store::by_commit(guard.conn(), plan.root, current);
  }
  // This is the case when an earlier run pushed and then failed at the pull request: the retry
  // goes straight on to that step.
  if (shipped && shipped->pushed_sha == current) {
    outcome.step("push", "skipped", "already pushed");
    return {};
  }
  const std::string ref = fmt::format("refs/heads/{}", plan.branch);
  std::vector<std::string> args = {"push"};
  // The lease has the form refs/heads/topic:sha, and git rejects the push unless the remote branch
  // is still at that sha; an empty sha requires that the branch does not exist there. A plain push
  // uses -u instead, which sets the upstream that earlier_commits reads for an existing branch.
  args.push_back(plan.force_with_lease
                     ? fmt::format("--force-with-lease={}:{}", ref, plan.expected_sha.value_or(""))
                     : std::string("-u"));
  args.emplace_back("origin");
  args.push_back(fmt::format("{}:{}", ref, ref));
  auto pushed = git_out(tools.git, dir, args, proc::Hooks::user);
  if (!pushed) return std::unexpected(pushed.error());
  if (!pushed->ok) return std::unexpected(tail(pushed->std_err));
  {
    // Marked only once git has succeeded, since this mark is what makes a later run skip the push.
    auto guard = lock(db);
    store::set_pushed(guard.conn(), plan.root, current);
  }
  outcome.step("push", "done", fmt::format("{}/{}", "origin", plan.branch));
  return {};
}

} // namespace

Outcome execute(const Tools& tools, ::store::Db& db, const Plan& plan, const std::string& run_key,
                const std::optional<std::string>& via) {
  const fs::path dir = plan.root;
  Outcome outcome;
  std::string current = plan.head;

  if (plan.commit) {
    auto sha = make_commit(tools, dir, plan);
    if (!sha) return outcome.fail("commit", sha.error());
    current = *sha;
    // Recorded before the push, so that if the push fails, decide_commit finds HEAD among the
    // ships and the next try needs no second commit.
    record_commit(db, plan, run_key, via, current);
    outcome.step("commit", "done",
                 fmt::format("{}{}", plan.amend ? "amended " : "", current.substr(0, 8)));
  } else {
    outcome.step("commit", "skipped", "already committed");
  }
  // Set before the later steps, so an outcome that fails there still tells which commit exists.
  outcome.commit_sha = current;

  if (plan.push)
    if (auto pushed = push(tools, db, dir, plan, current, outcome); !pushed)
      return outcome.fail("push", pushed.error());

  if (plan.pr != "none") {
    auto pr = ship_pr(tools, dir, plan);
    if (!pr) return outcome.fail("pr", pr.error());
    {
      auto guard = lock(db);
      store::set_pr(guard.conn(), plan.root, current, *pr);
    }
    outcome.step("pr", "done", fmt::format("#{} {}", pr->number, pr->url));
    outcome.pr = std::move(*pr);
  }
  return outcome;
}

} // namespace ship::core
