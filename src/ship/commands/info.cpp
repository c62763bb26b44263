/*
 * Collects what the ship dialog shows into one record and writes it as JSON. The gathering
 * function finds the work folder and its repository root, then fills the record step by step, each
 * helper reading what earlier steps stored: the task, branch and default branch must be set before
 * a branch is suggested, and the suggestion before the open pull request is looked up. Git and gh
 * supply the repository's side, the run's facts and the database the rest.
 */
#include "ship/commands/info.h"

#include <algorithm>
#include <tuple>

#include "core/state.h"
#include "llm/route/resolve.h"
#include "ship/commands/draft.h"
#include "ship/inspect.h"
#include "ship/remote.h"
#include "text/paths.h"
#include "text/text.h"
#include "threads/thread.h"
#include "types/record.h"

namespace ship {
namespace fs = std::filesystem;
namespace record = types::record;
namespace {

constexpr auto kRemoteFields = std::tuple{record::required("name", &RemoteInfo::name),
                                          record::required("url", &RemoteInfo::url),
                                          record::required("display", &RemoteInfo::display)};
constexpr auto kGhFields = std::tuple{record::required("installed", &GhInfo::installed),
                                      record::required("authed", &GhInfo::authed),
                                      record::nullable("hint", &GhInfo::hint)};
constexpr auto kRowFields = std::tuple{
    record::required("path", &FileRow::path), record::required("kind", &FileRow::kind),
    record::required("staged", &FileRow::staged), record::required("from_run", &FileRow::from_run)};
constexpr auto kAmendFields = std::tuple{record::required("sha", &AmendInfo::sha),
                                         record::required("subject", &AmendInfo::subject)};
// The table is all the writer gets, so a new member of Info needs an entry here, at its place in
// the struct, to reach the JSON.
constexpr auto kInfoFields = std::tuple{
    record::required("root", &Info::root),
    record::nullable("branch", &Info::branch),
    record::required("default_branch", &Info::default_branch),
    record::required("suggested_branch", &Info::suggested_branch),
    record::nullable("remote", &Info::remote),
    record::nullable("gh", &Info::gh),
    record::required("files", &Info::files),
    record::required("recorded", &Info::recorded),
    record::required("bases", &Info::bases),
    record::nullable("amend", &Info::amend),
    record::nullable("amend_note", &Info::amend_note),
    record::nullable("repo", &Info::repo),
    record::nullable("text_model", &Info::text_model),
    record::required("text_model_cloud", &Info::text_model_cloud),
    record::nullable("existing_pr", &Info::existing_pr),
    record::required("records", &Info::records),
    record::required("task", &Info::task),
};

// Blank text counts as absent, but callers go on to use the value untrimmed.
bool has_text(const std::optional<std::string>& text) {
  return text && !::text::trim(*text).empty();
}

// A run path as a repository-relative text: absolute, or relative to the
// folder; none when it holds "..", lies outside the root or is the root.
std::optional<std::string> run_relative(const fs::path& folder, const fs::path& root,
                                        const std::string& given) {
  const fs::path joined = given.starts_with('/') ? fs::path(given) : folder / given;
  fs::path normal;
  // Rebuilds the path without "." and empty parts, so "./src//a.cpp" under the folder becomes its
  // src/a.cpp. Any ".." is refused rather than folded, since folding it as text gives a wrong
  // place when the part before it is a symbolic link.
  for (const auto& part : joined) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    normal /= part;
  }
  std::optional<fs::path> rest = ::text::paths::below(normal, root);
  // Second try for a path that reaches the repository through a symbolic link. Only the parent is
  // resolved: the file itself may have been deleted by the run, or may be a link that git lists
  // under its own name. If the parent is gone too, the path is dropped.
  if (!rest && normal.has_filename() && normal.has_parent_path()) {
    std::error_code ec;
    const fs::path parent = fs::canonical(normal.parent_path(), ec);
    if (!ec) rest = ::text::paths::below(parent / normal.filename(), root);
  }
  if (!rest) return std::nullopt;
  std::string text = ::text::valid_utf8(rest->native());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> bases_of(const std::string& git, const fs::path& root) {
  std::vector<std::string> out;
  // Full ref names keep a local branch called "origin/x" apart from the remote branch "x"; short
  // names would look the same.
  auto listed = core::git(
      git, root, {"for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes/origin"});
  if (!listed) return out;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    // The output arrives trimmed, so the last line has no newline. For a final "refs/heads/main"
    // the end is 15, and the clamp removes 15 characters instead of 16.
    const auto end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("refs/heads/"))
      line.remove_prefix(11);
    else if (line.starts_with("refs/remotes/origin/"))
      line.remove_prefix(20);
    // HEAD here is origin's pointer to its default branch, not a branch of its own.
    if (!line.empty() && line != "HEAD") out.emplace_back(line);
  }
  // A branch that exists both locally and on origin is listed twice by now; unique only drops
  // neighbours, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The repository-relative paths the run or the caller name, each once.
std::vector<std::string> run_paths_of(const fs::path& folder, const fs::path& root,
                                      const Source& source, const std::optional<Run>& run) {
  std::vector<std::string> run_paths;
  std::error_code ec;
  // Relative run paths are joined to the resolved folder so that they can be matched against the
  // root; a folder that cannot be resolved is used as given.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  std::vector<std::string> given = source.hint_paths;
  if (run) given.insert(given.end(), run->changed_files.begin(), run->changed_files.end());
  for (const auto& path : given)
    if (auto relative = run_relative(canonical, root, path);
        relative && std::find(run_paths.begin(), run_paths.end(), *relative) == run_paths.end())
      run_paths.push_back(std::move(*relative));
  return run_paths;
}

void add_files(Info& info, std::vector<core::Change> changed,
               const std::vector<std::string>& run_paths) {
  for (auto& change : changed) {
    // Must be worked out before the path is moved into the row below. Paths match only as exact
    // text, which is why the run's paths were made repository-relative first.
    const bool from_run =
        std::find(run_paths.begin(), run_paths.end(), change.path) != run_paths.end();
    // Becomes true once one changed file belongs to the run; a run whose files show no changes
    // leaves it false.
    info.recorded = info.recorded || from_run;
    info.files.push_back({.path = std::move(change.path),
                          .kind = std::move(change.kind),
                          .staged = change.staged,
                          .from_run = from_run});
  }
}

// The current branch unless it is the default one; else "zq/" and the task's
// slug, numbered past branches that exist.
std::string suggest_branch(const std::string& git, const fs::path& root, const Info& info) {
  const auto& current = info.branch;
  // The names main and master are refused as well, even when the default branch is another one. A
  // detached HEAD has no current branch and gets a new name.
  if (current && *current != info.default_branch && *current != "main" && *current != "master")
    return *current;
  const std::string base = "zq/" + core::slug(info.task);
  // With base "zq/fix" and both "zq/fix" and "zq/fix-2" taken, the loop tries those two and
  // returns "zq/fix-3". Only local branches are looked up.
  std::string name = base;
  for (int n = 2;
       core::git_ok(git, root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}); ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

// Origin, GitHub CLI's state for its host, and the pull request already open
// for `target` when that is the current branch. An origin that pull requests
// cannot use (a local path, file://) asks nothing of gh: `gh` stays null.
void add_remote(const core::Tools& tools, const fs::path& root, const std::string& target,
                Info& info) {
  const auto configured = core::origin_configured(tools.git, root);
  if (configured) info.repo = core::gh_repo(*configured);
  // This address is for display, and get-url applies git's insteadOf rewrites to it. The
  // repository name and host come from the configured origin instead.
  if (auto url = core::git(tools.git, root, {"remote", "get-url", "origin"})) {
    info.remote =
        RemoteInfo{.url = core::sanitize_url(*url), .display = core::remote_display(*url)};
    if (info.repo) {
      // The configured origin is present here, because the repository name is only ever set from
      // it.
      const std::string host = core::remote_host(*configured);
      const core::GhState state = core::gh_state(tools.gh, root, host);
      info.gh = GhInfo{.installed = state.installed, .authed = state.authed, .hint = state.hint};
    }
  }

  // On main with no branch given, the target is a new "zq/" name, so it differs from the current
  // branch and gh is not asked. A failed lookup looks the same as no open pull request.
  const auto& current = info.branch;
  if (info.gh && info.gh->installed && info.gh->authed && info.repo && current &&
      *current == target)
    if (auto open = core::open_pr(tools.gh, root, *info.repo, target); open && *open)
      info.existing_pr = std::move(**open);
}

// The last commit when Ship made it and it can be amended, else why not
// (silent for commits Ship did not make).
void add_amend(state::AppState& app, const std::string& git, const fs::path& root, Info& info) {
  if (!info.branch) return;
  auto amend = core::amend_check(git, root, *app.db, *info.branch);
  if (amend) {
    const std::string& message = amend->message;
    // A message without a newline is taken whole, and "Fix login\r\n\r\nMore" gives "Fix login".
    std::string subject = message.substr(0, message.find('\n'));
    if (subject.ends_with('\r')) subject.pop_back();
    info.amend = AmendInfo{.sha = amend->commit_sha.substr(0, 8), .subject = std::move(subject)};
  } else if (amend.error().find("not made by Ship") == std::string::npos) {
    // Reached only when the reason lacks the words "not made by Ship", so rewording that error in
    // amend_check would bring the note up for ordinary commits.
    info.amend_note = std::move(amend.error());
  }
}

} // namespace

types::Json to_json(const RemoteInfo& remote) {
  return record::write(remote, kRemoteFields);
}
types::Json to_json(const GhInfo& gh) {
  return record::write(gh, kGhFields);
}
types::Json to_json(const FileRow& row) {
  return record::write(row, kRowFields);
}
types::Json to_json(const AmendInfo& amend) {
  return record::write(amend, kAmendFields);
}
types::Json to_json(const Info& info) {
  return record::write(info, kInfoFields);
}

std::expected<Info, std::string> info_in(state::AppState& app, const core::Tools& tools,
                                         Source source) {
  const std::string& git = tools.git;
  const auto run_id = source.run();
  auto folder = threads::effective_path(app, run_id, source.project_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto root_path = core::repo_root(git, *folder);
  if (!root_path) return std::unexpected(std::move(root_path.error()));
  const fs::path& root = *root_path;
  const std::optional<Run> run = run_id ? run_facts(app, *run_id) : std::nullopt;

  Info info;
  // The caller's task wins over the run's; with neither it stays empty. The branch suggestion
  // below depends on it.
  if (has_text(source.task))
    info.task = *source.task;
  else if (run)
    info.task = run->task;

  const std::vector<std::string> run_paths = run_paths_of(*folder, root, source, run);
  auto changed = core::changes(git, root);
  if (!changed) return std::unexpected(std::move(changed.error()));
  add_files(info, std::move(*changed), run_paths);

  // Fails quietly on a detached HEAD, leaving the branch empty, yet still names the branch in a
  // repository without commits.
  if (auto name = core::git(git, root, {"symbolic-ref", "--short", "-q", "HEAD"});
      name && !name->empty())
    info.branch = std::move(*name);
  info.default_branch = core::default_branch(git, root);
  info.suggested_branch = suggest_branch(git, root, info);
  const std::string target = has_text(source.branch) ? *source.branch : info.suggested_branch;

  add_remote(tools, root, target, info);
  add_amend(app, git, root, info);

  // The default model setting may be an empty string, which is treated here as no model.
  if (const auto model = drafting_model(app, run); has_text(model)) {
    info.text_model = model;
    info.text_model_cloud = llm::split_ref(*model).has_value();
  }

  {
    const std::string key = run_id ? *run_id : "path:" + *folder;
    // Held for this one query and released at the end of the block, before the next git call.
    auto guard = core::lock(*app.db);
    info.records = store::for_run(guard.conn(), key);
  }
  info.root = ::text::valid_utf8(root.native());
  info.bases = bases_of(git, root);
  return info;
}

} // namespace ship
