#include "ship/derive.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "llm/text.h"
#include "ship/inspect.h"
#include "ship/remote.h"
#include "ship/store.h"

namespace ship::core {
namespace fs = std::filesystem;
namespace {

bool branch_exists(const std::string& git, const fs::path& root, std::string_view ref) {
  return git_ok(git, root, {"rev-parse", "--verify", "--quiet", std::string(ref)});
}

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

} // namespace

std::expected<Plan, std::string> derive(const Tools& tools, ::store::Db& db, const Req& req) {
  const std::string& git = tools.git;
  auto start = repo_start(git, req.project_path);
  if (!start) return refuse(std::move(start.error()));
  const fs::path& root = start->root;
  const std::string root_text = llm::valid_utf8(root.native());
  const std::string& head = start->head;
  const std::optional<std::string>& current = start->branch;

  const std::string branch(llm::trim(req.branch));
  if (auto ok = check_branch(git, root, branch); !ok) return refuse(std::move(ok.error()));

  bool new_branch = false;
  if (!(current && *current == branch)) {
    if (branch_exists(git, root, "refs/heads/" + branch))
      return refuse(fmt::format(
          "A branch named {} already exists. Pick another name, or switch to it first.", branch));
    new_branch = true;
  }

  const std::string& action = req.action;
  if (action != "commit" && action != "push" && action != "pr")
    return refuse(fmt::format("Unknown action \"{}\".", action));

  auto checked = check_paths(git, root, req.files);
  if (!checked) return refuse(std::move(checked.error()));
  std::vector<std::string> files;
  // Views of `files`, which never grows past its reserve.
  std::unordered_set<std::string_view> selected;
  files.reserve(checked->size());
  selected.reserve(checked->size());
  for (auto& clean : *checked)
    if (!selected.contains(clean)) selected.insert(files.emplace_back(std::move(clean)));

  auto changed = changes(git, root);
  if (!changed) return refuse(std::move(changed.error()));
  for (const auto& change : *changed)
    if (change.kind == "conflict")
      return refuse(
          fmt::format("{} has an unresolved merge conflict. Resolve it first.", change.path));
  std::unordered_set<std::string_view> changed_paths;
  changed_paths.reserve(changed->size());
  for (const auto& change : *changed)
    changed_paths.insert(change.path);
  auto is_changed = [&](std::string_view path) { return changed_paths.contains(path); };

  std::optional<store::Record> earlier_ship;
  {
    auto guard = lock(db);
    earlier_ship = store::by_commit(guard.conn(), root_text, head);
  }
  if (earlier_ship && earlier_ship->branch != branch) earlier_ship.reset();

  const bool commit = !(!new_branch && !files.empty() && earlier_ship &&
                        std::none_of(files.begin(), files.end(), is_changed));

  std::optional<std::expected<store::Record, std::string>> amend_result;
  if (req.amend) amend_result = amend_check(git, root, db, branch);
  const bool amend = req.amend && commit;

  const std::string message(llm::trim(req.message));
  if (commit) {
    if (files.empty() && !amend) return refuse("Tick at least one file to ship.");
    if (message.empty()) return refuse("The commit message is empty.");
    for (const auto& file : files)
      if (!is_changed(file)) return refuse(fmt::format("{} has no changes to commit.", file));
    auto staged = staged_paths(git, root);
    if (!staged) return refuse(std::move(staged.error()));
    std::vector<std::string> stray;
    for (const auto& path : *staged)
      if (!selected.contains(path)) stray.push_back(path);
    if (!stray.empty()) {
      stray.resize(std::min<std::size_t>(stray.size(), 5));
      return refuse(fmt::format(
          "You already have staged changes that are not part of this ship ({}). Unstage them "
          "(git restore --staged) or tick them, so Ship never commits someone else's staged work.",
          fmt::join(stray, ", ")));
    }
    for (const char* ident : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"})
      if (!git_ok(git, root, {"var", ident}))
        return refuse(
            "Git does not know who you are, so it cannot commit. Set user.name and user.email "
            "(git config --global user.name \"Your Name\" and git config --global user.email "
            "\"you@example.com\"), then try again.");
    if (amend) {
      if (new_branch) return refuse("Amending needs the branch the last commit is on.");
      if (!*amend_result) return refuse(amend_result->error());
    }
  }

  Plan plan;
  if (action != "commit") {
    auto fetch = remote_url(git, root);
    if (!fetch) return refuse(std::move(fetch.error()));
    auto pushes = push_urls(git, root);
    if (!pushes) return refuse(std::move(pushes.error()));
    plan.push = true;
    plan.remote_url = sanitize_url(*fetch);
    for (const auto& url : *pushes)
      plan.push_urls.push_back(sanitize_url(url));
    plan.remote_fp = sha(fmt::format("{}\n{}", *fetch, fmt::join(*pushes, "\n")));
    if (req.amend && amend_result && *amend_result) {
      plan.force_with_lease = true;
      auto lease = core::git(git, root,
                             {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch});
      plan.expected_sha = lease ? *lease : std::string();
    }
  }

  std::string base(llm::trim(req.base));
  if (base.empty() && action != "commit") base = default_branch(git, root);

  if (action == "pr") {
    if (base == branch)
      return refuse("The pull request's base is the same as its branch. Pick another base.");
    if (!branch_exists(git, root, "refs/heads/" + base) &&
        !branch_exists(git, root, "refs/remotes/origin/" + base))
      return refuse(fmt::format("The base branch {} does not exist here.", base));
    auto origin = origin_configured(git, root);
    auto repo = origin ? gh_repo(*origin) : std::nullopt;
    if (!repo)
      return refuse(
          "Pull requests need origin to be an address like https://github.com/owner/repo, "
          "and it is not. Commit and push still work.");
    const std::string host = repo->substr(0, repo->find('/'));
    const GhState gh = gh_state(tools.gh, root, host);
    if (!gh.installed || !gh.authed)
      return refuse(fmt::format("{} Run: {}",
                                gh.installed ? "GitHub CLI is not signed in."
                                             : "GitHub CLI (gh) is not installed.",
                                gh.hint.value_or("")));
    if (llm::trim(req.pr_title).empty()) return refuse("The PR title is empty.");
    auto open = open_pr(tools.gh, root, *repo, branch);
    if (!open) return refuse(std::move(open.error()));
    plan.repo = *repo;
    if (!*open) {
      plan.pr = "create";
    } else {
      const Pr& pr = **open;
      plan.pr = "update";
      plan.pr_number = pr.number;
      if (!pr.base.empty() && pr.base != base) plan.pr_set_base = base;
      if (pr.is_draft && !req.draft) plan.pr_ready = true;
      if (!pr.is_draft && req.draft) plan.pr_ready = false;
    }
  }

  if (action != "commit")
    plan.earlier = earlier_commits(git, root, branch, new_branch, base, !commit || amend);

  auto blobs = blob_ids(tools, root, files);
  if (!blobs) return refuse(std::move(blobs.error()));

  plan.root = root_text;
  plan.branch = branch;
  plan.new_branch = new_branch;
  plan.base = action == "pr" ? base : std::string();
  plan.files = std::move(files);
  plan.blobs = std::move(*blobs);
  plan.message = message;
  plan.commit = commit;
  plan.amend = amend;
  plan.draft = req.draft;
  plan.pr_title = std::string(llm::trim(req.pr_title));
  plan.pr_body = req.pr_body;
  plan.head = head;
  plan.summary = summarize(plan);
  plan.hash = plan_hash(plan);
  return plan;
}

} // namespace ship::core
