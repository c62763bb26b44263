/*
 * Builds a plan by running a fixed chain of steps over one shared Derivation; derive stops at the
 * first refusal text a step returns. The order matters: decide_commit compares the head, branch,
 * files and changes found before it, check_commit runs only on its verdict, and plan_pr needs the
 * base that derive fills in just ahead of it. Meanwhile the files' content ids are computed on
 * another thread from the same Derivation, so its file list must stay as it is until they are in.
 * finish then moves the results into the plan and hashes it last.
 */
#include "ship/derive.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "ship/inspect.h"
#include "ship/remote.h"
#include "ship/store.h"
#include "text/text.h"

namespace ship::core {
namespace fs = std::filesystem;
namespace {

using Step = std::expected<void, std::string>;

bool branch_exists(const std::string& git, const fs::path& root, std::string_view ref) {
  return git_ok(git, root, {"rev-parse", "--verify", "--quiet", std::string(ref)});
}

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// What the checks have learnt so far; each step reads what earlier ones set.
struct Derivation {
  const Tools& tools;
  ::store::Db& db;
  const Req& req;
  const std::string& git = tools.git;
  fs::path root;
  std::string root_text;
  std::string head;
  std::string branch;
  bool new_branch = false;
  std::vector<std::string> files;
  // Views of `files`, which never grows past its reserve.
  std::unordered_set<std::string_view> selected;
  StatusListing changed;
  std::unordered_set<std::string_view> changed_paths; // views of `changed`
  std::unordered_set<std::string_view> replaced_paths; // the ones not UTF-8 in git
  // Empty when no amend was asked for; else the record or the refusal of amend_check, kept so that
  // check_commit can report it in its turn.
  std::optional<std::expected<store::Record, std::string>> amend_result;
  bool commit = false;
  bool amend = false;
  std::string message;
  std::string base;
  Plan plan;

  bool is_changed(std::string_view path) const { return changed_paths.contains(path); }
};

// The repository, its HEAD and the branch to ship on.
Step locate(Derivation& d) {
  auto start = repo_start(d.git, d.req.project_path);
  if (!start) return refuse(std::move(start.error()));
  d.root = std::move(start->root);
  d.root_text = ::text::valid_utf8(d.root.native());
  d.head = std::move(start->head);
  const std::optional<std::string>& current = start->branch;

  d.branch = std::string(::text::trim(d.req.branch));
  if (auto ok = check_branch(d.git, d.root, d.branch); !ok) return refuse(std::move(ok.error()));

  // A detached HEAD has no current branch, so every name counts as a switch there. On main, asking
  // for main passes straight through, asking for an unused name sets new_branch, and asking for
  // another existing branch is refused.
  if (!(current && *current == d.branch)) {
    if (branch_exists(d.git, d.root, "refs/heads/" + d.branch))
      return refuse(fmt::format(
          "A branch named {} already exists. Pick another name, or switch to it first.", d.branch));
    d.new_branch = true;
  }
  return {};
}

// A name git holds that a text cannot: the page shows it replaced.
std::unexpected<std::string> not_utf8(std::string_view file) {
  return refuse(fmt::format("The name of {} is not valid UTF-8, so Ship cannot commit it. Rename "
                            "the file, or commit it with git.",
                            ::text::valid_utf8(file)));
}

// The ticked files, checked and without repeats.
Step read_files(Derivation& d) {
  for (const auto& file : d.req.files)
    if (!::text::is_utf8(file)) return not_utf8(file);
  auto checked = check_paths(d.git, d.root, d.req.files);
  if (!checked) return refuse(std::move(checked.error()));
  // The reserve must cover every insertion below: a short string keeps its characters inside the
  // string object, so a reallocation would leave the views in `selected` dangling.
  d.files.reserve(checked->size());
  d.selected.reserve(checked->size());
  // Repeats are found after cleaning, since a/b.txt and ./a/b.txt become the same path. The view
  // is taken from the string in `files`, not from `clean`.
  for (auto& clean : *checked)
    if (!d.selected.contains(clean)) d.selected.insert(d.files.emplace_back(std::move(clean)));
  return {};
}

// What git sees changed; a merge conflict anywhere refuses.
Step read_changes(Derivation& d) {
  auto changed = status_listing(d.git, d.root);
  if (!changed) return refuse(std::move(changed.error()));
  for (const auto& change : changed->entries)
    if (change.kind == "conflict")
      return refuse(
          fmt::format("{} has an unresolved merge conflict. Resolve it first.", change.path));
  d.changed = std::move(*changed);
  d.changed_paths.reserve(d.changed.entries.size());
  for (const auto& change : d.changed.entries) {
    d.changed_paths.insert(change.path);
    // Such a path is listed under its replaced spelling, so a ticked file can match it without
    // being the name git holds. check_commit refuses that match.
    if (change.replaced) d.replaced_paths.insert(change.path);
  }
  return {};
}

// Whether a new commit is needed: not when HEAD is an earlier ship of this
// branch and none of its files changed since.
void decide_commit(Derivation& d) {
  std::optional<store::Record> earlier_ship;
  {
    auto guard = lock(d.db);
    earlier_ship = store::by_commit(guard.conn(), d.root_text, d.head);
  }
  if (earlier_ship && earlier_ship->branch != d.branch) earlier_ship.reset();

  // No commit is made only if the branch is the current one, files are ticked, HEAD is a ship of
  // this branch and none of the files changed. Example: the commit went through but the push
  // failed; asking again with the same files gives false and goes on to the push. An empty tick
  // list gives true, so check_commit either refuses it or lets it through as an amend of the
  // message.
  d.commit = !(!d.new_branch && !d.files.empty() && earlier_ship &&
               std::none_of(d.files.begin(), d.files.end(),
                            [&](const std::string& file) { return d.is_changed(file); }));

  // Asked even when no commit is needed: after an amended commit whose push failed, plan_push
  // still reads this result to decide on a forced push.
  if (d.req.amend) d.amend_result = amend_check(d.git, d.root, d.db, d.branch);
  d.amend = d.req.amend && d.commit;
}

Step check_commit(const Derivation& d) {
  if (d.files.empty() && !d.amend) return refuse("Tick at least one file to ship.");
  if (d.message.empty()) return refuse("The commit message is empty.");
  for (const auto& file : d.files) {
    if (d.replaced_paths.contains(file)) return not_utf8(file);
    if (!d.is_changed(file)) return refuse(fmt::format("{} has no changes to commit.", file));
  }
  auto staged = staged_paths(d.git, d.root);
  if (!staged) return refuse(std::move(staged.error()));
  std::vector<std::string> stray;
  // staged_paths lists a rename as a deletion and an addition, so a staged move from a.txt to
  // b.txt with only b.txt ticked leaves a.txt as stray.
  for (const auto& path : *staged)
    if (!d.selected.contains(path)) stray.push_back(path);
  if (!stray.empty()) {
    stray.resize(std::min<std::size_t>(stray.size(), 5));
    return refuse(fmt::format(
        "You already have staged changes that are not part of this ship ({}). Unstage them "
        "(git restore --staged) or tick them, so Ship never commits someone else's staged work.",
        fmt::join(stray, ", ")));
  }
  for (const char* ident : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"})
    if (!git_ok(d.git, d.root, {"var", ident}))
      return refuse(
          "Git does not know who you are, so it cannot commit. Set user.name and user.email "
          "(git config --global user.name \"Your Name\" and git config --global user.email "
          "\"you@example.com\"), then try again.");
  if (d.amend) {
    if (d.new_branch) return refuse("Amending needs the branch the last commit is on.");
    // The optional is set here: `amend` is true only if the request asked for it, and
    // decide_commit then fills the result.
    if (!*d.amend_result) return refuse(d.amend_result->error());
  }
  return {};
}

// Where a push goes, and the lease an amended push is forced with.
Step plan_push(Derivation& d) {
  auto fetch = remote_url(d.git, d.root);
  if (!fetch) return refuse(std::move(fetch.error()));
  auto pushes = push_urls(d.git, d.root);
  if (!pushes) return refuse(std::move(pushes.error()));
  Plan& plan = d.plan;
  plan.push = true;
  plan.remote_url = sanitize_url(*fetch);
  for (const auto& url : *pushes)
    plan.push_urls.push_back(sanitize_url(url));
  // Taken over the addresses as they were read, not the sanitized ones, so a difference that
  // sanitizing removes still changes the fingerprint.
  plan.remote_fp = sha(fmt::format("{}\n{}", *fetch, fmt::join(*pushes, "\n")));
  if (d.req.amend && d.amend_result && *d.amend_result) {
    plan.force_with_lease = true;
    // With no tracking ref the lease stays empty, which git takes to mean that the branch must not
    // exist on the remote.
    auto lease = core::git(d.git, d.root,
                           {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + d.branch});
    plan.expected_sha = lease ? *lease : std::string();
  }
  return {};
}

// The pull request to open or update, once its base, origin and gh are fit.
Step plan_pr(Derivation& d) {
  const std::string& base = d.base;
  if (base == d.branch)
    return refuse("The pull request's base is the same as its branch. Pick another base.");
  if (!branch_exists(d.git, d.root, "refs/heads/" + base) &&
      !branch_exists(d.git, d.root, "refs/remotes/origin/" + base))
    return refuse(fmt::format("The base branch {} does not exist here.", base));
  auto origin = origin_configured(d.git, d.root);
  auto repo = origin ? gh_repo(*origin) : std::nullopt;
  if (!repo)
    return refuse("Pull requests need origin to be an address like https://github.com/owner/repo, "
                  "and it is not. Commit and push still work.");
  const std::string host = repo->substr(0, repo->find('/'));
  const GhState gh = gh_state(d.tools.gh, d.root, host);
  if (!gh.installed || !gh.authed)
    return refuse(fmt::format("{} Run: {}",
                              gh.installed ? "GitHub CLI is not signed in."
                                           : "GitHub CLI (gh) is not installed.",
                              gh.hint.value_or("")));
  if (::text::trim(d.req.pr_title).empty()) return refuse("The PR title is empty.");
  auto open = open_pr(d.tools.gh, d.root, *repo, d.branch);
  if (!open) return refuse(std::move(open.error()));
  Plan& plan = d.plan;
  plan.repo = *repo;
  if (!*open) {
    plan.pr = "create";
  } else {
    const Pr& pr = **open;
    plan.pr = "update";
    plan.pr_number = pr.number;
    if (!pr.base.empty() && pr.base != base) plan.pr_set_base = base;
    // pr_ready has three states: true marks a draft as ready, false turns the pull request back
    // into a draft, and unset leaves it alone because it already matches the request.
    if (pr.is_draft && !d.req.draft) plan.pr_ready = true;
    if (!pr.is_draft && d.req.draft) plan.pr_ready = false;
  }
  return {};
}

Plan finish(Derivation& d, std::vector<std::string> blobs) {
  Plan& plan = d.plan;
  plan.root = d.root_text;
  plan.branch = d.branch;
  plan.new_branch = d.new_branch;
  // For a push the base only served to find the earlier commits, so it is left out of the plan.
  plan.base = d.req.action == "pr" ? d.base : std::string();
  plan.files = std::move(d.files);
  plan.blobs = std::move(blobs);
  plan.message = d.message;
  plan.commit = d.commit;
  plan.amend = d.amend;
  plan.draft = d.req.draft;
  plan.pr_title = std::string(::text::trim(d.req.pr_title));
  plan.pr_body = d.req.pr_body;
  plan.head = d.head;
  plan.summary = summarize(plan);
  plan.hash = plan_hash(plan);
  return std::move(plan);
}

} // namespace

std::expected<Plan, std::string> derive(const Tools& tools, ::store::Db& db, const Req& req) {
  Derivation d{.tools = tools, .db = db, .req = req};
  if (auto ok = locate(d); !ok) return refuse(std::move(ok.error()));

  const std::string& action = req.action;
  if (action != "commit" && action != "push" && action != "pr")
    return refuse(fmt::format("Unknown action \"{}\".", action));

  if (auto ok = read_files(d); !ok) return refuse(std::move(ok.error()));
  // The files' content ids are asked of git while the checks below run:
  // hashing changes nothing, each refusal still comes in its turn, and
  // leaving stops the runs not yet started. `d.files` is only read until
  // the ids are in.
  using Blobs = std::expected<std::vector<std::string>, std::string>;
  // The order of these locals matters, as they are destroyed in reverse: `stop_on_leave` sets the
  // flag, then the destructor of `hashing` waits for its task, and only after that do `stop` and
  // `d`, which the task uses, go away.
  std::atomic<bool> stop = false;
  std::future<Blobs> hashing;
  // When no thread can be started, `hashing` stays without a task and the ids are computed in
  // place at the end.
  try {
    hashing =
        std::async(std::launch::async, [&] { return blob_ids(tools, d.root, d.files, &stop); });
  } catch (const std::system_error&) {
  }
  const struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag = true; }
  } stop_on_leave{stop};
  if (auto ok = read_changes(d); !ok) return refuse(std::move(ok.error()));
  decide_commit(d);
  d.message = std::string(::text::trim(req.message));
  if (d.commit)
    if (auto ok = check_commit(d); !ok) return refuse(std::move(ok.error()));

  if (action != "commit")
    if (auto ok = plan_push(d); !ok) return refuse(std::move(ok.error()));

  d.base = std::string(::text::trim(req.base));
  if (d.base.empty() && action != "commit") d.base = default_branch(d.git, d.root);

  if (action == "pr")
    if (auto ok = plan_pr(d); !ok) return refuse(std::move(ok.error()));

  // The last argument drops the newest commit from the list when HEAD is this ship's own commit:
  // either it is already made, or the amend is about to replace it.
  if (action != "commit")
    d.plan.earlier =
        earlier_commits(d.git, d.root, d.branch, d.new_branch, d.base, !d.commit || d.amend);

  // get waits for the task to end, and only then may finish move `d.files` away.
  auto blobs = hashing.valid() ? hashing.get() : blob_ids(tools, d.root, d.files);
  if (!blobs) return refuse(std::move(blobs.error()));
  return finish(d, std::move(*blobs));
}

} // namespace ship::core
