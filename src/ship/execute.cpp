#include "ship/execute.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "llm/text.h"
#include "ship/inspect.h"
#include "ship/remote.h"
#include "ship/store.h"
#include "types/record.h"

namespace ship::core {
namespace fs = std::filesystem;
namespace record = types::record;
namespace {

constexpr auto kStepFields =
    std::tuple{record::required("name", &Step::name), record::required("state", &Step::state),
               record::required("detail", &Step::detail)};

// A temporary file that is removed when the holder goes.
struct TempText {
  fs::path path;
  ~TempText() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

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

types::Json to_json(const Outcome& outcome) {
  types::Json value = types::Json::object();
  value["steps"] = record::write_value(outcome.steps);
  value["commit_sha"] =
      outcome.commit_sha ? types::Json(*outcome.commit_sha) : types::Json(nullptr);
  value["pr"] = outcome.pr ? to_json(*outcome.pr) : types::Json(nullptr);
  value["error"] = outcome.error ? types::Json(*outcome.error) : types::Json(nullptr);
  return value;
}

void restore_index(const std::string& git, const fs::path& dir,
                   const std::optional<std::string>& tree, const std::vector<std::string>& before,
                   const std::vector<std::string>& selected) {
  if (tree) {
    (void)core::git(git, dir, {"read-tree", *tree});
    return;
  }
  std::vector<std::string> args = {"restore", "--staged", "--"};
  for (const auto& path : selected)
    if (std::find(before.begin(), before.end(), path) == before.end()) args.push_back(path);
  if (args.size() > 3) (void)core::git(git, dir, args);
}

namespace {

bool present(const fs::path& dir, const std::string& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / file, ec));
}

// Stages each selected path in order, one git command at a time: `add` for
// a present path, `rm --cached` for a missing tracked one.
std::expected<void, std::string> stage_one_by_one(const std::string& git, const fs::path& dir,
                                                  const std::vector<std::string>& files) {
  for (const auto& file : files) {
    if (present(dir, file)) {
      if (auto added = core::git(git, dir, {"add", "--", file}); !added)
        return std::unexpected(std::move(added.error()));
      continue;
    }
    auto tracked = core::git(git, dir, {"ls-files", "-z", "--", file});
    if (!tracked) return std::unexpected(std::move(tracked.error()));
    if (tracked->empty()) continue;
    if (auto removed = core::git(git, dir, {"rm", "--cached", "-q", "--", file}); !removed)
      return std::unexpected(std::move(removed.error()));
  }
  return {};
}

// The same in at most three git commands. When one fails, the path-by-path
// form runs again from the start (its steps are idempotent), so the error
// names the first bad path exactly as that form would; the caller restores
// the index after any failure.
std::expected<void, std::string> stage(const std::string& git, const fs::path& dir,
                                       const std::vector<std::string>& files) {
  std::vector<std::string> add = {"add", "--"};
  std::vector<std::string> missing;
  for (const auto& file : files)
    (present(dir, file) ? add : missing).push_back(file);
  bool failed = false;
  if (!missing.empty()) {
    std::vector<std::string> list = {"ls-files", "-z", "--"};
    list.insert(list.end(), missing.begin(), missing.end());
    auto tracked = core::git(git, dir, list);
    if (!tracked) {
      failed = true;
    } else {
      std::vector<std::string> rm = {"rm", "--cached", "-q", "--"};
      std::vector<std::string_view> listed;
      std::string_view rest = *tracked;
      while (!rest.empty()) {
        const auto end = std::min(rest.find('\0'), rest.size());
        if (end > 0) listed.push_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      for (const auto& file : missing)
        if (std::any_of(listed.begin(), listed.end(), [&](std::string_view path) {
              return path == file || (path.starts_with(file) && path.size() > file.size() &&
                                      path[file.size()] == '/');
            }))
          rm.push_back(file);
      if (rm.size() > 4 && !core::git(git, dir, rm)) failed = true;
    }
  }
  if (!failed && add.size() > 2 && !core::git(git, dir, add)) failed = true;
  if (failed) return stage_one_by_one(git, dir, files);
  return {};
}

} // namespace

std::expected<void, std::string> stage_and_commit(const Tools& tools, const fs::path& dir,
                                                  const std::vector<std::string>& files,
                                                  std::string_view message, bool amend) {
  const std::string& git = tools.git;
  if (auto staged = stage(git, dir, files); !staged) return staged;
  auto staged = staged_paths(git, dir);
  if (!staged) return std::unexpected(std::move(staged.error()));
  for (const auto& path : *staged)
    if (std::find(files.begin(), files.end(), path) == files.end())
      return std::unexpected(
          fmt::format("{} is staged but was not selected. Nothing was committed.", path));
  auto file = temp_file(message);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::string> args = {"commit", "-q", "-F", file->string()};
  if (amend) args.emplace_back("--amend");
  auto run = [&] {
    TempText holder{*file};
    return proc::run(git, dir, args, kGitEnv, 60, {}, proc::Hooks::user);
  }();
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->ok) return {};
  return std::unexpected(
      tail(fmt::format("{}\n{}", tail(run->std_err), llm::valid_utf8(run->std_out))));
}

std::expected<Pr, std::string> ship_pr(const Tools& tools, const fs::path& dir, const Plan& plan) {
  auto body = temp_file(plan.pr_body);
  if (!body) return std::unexpected(std::move(body.error()));
  {
    TempText holder{*body};
    if (plan.pr == "update") {
      const std::string number = fmt::format("{}", plan.pr_number.value_or(0));
      std::vector<std::string> edit = {"pr",          "edit",        number,
                                       "--repo",      plan.repo,     "--title",
                                       plan.pr_title, "--body-file", body->string()};
      if (plan.pr_set_base) {
        edit.emplace_back("--base");
        edit.push_back(*plan.pr_set_base);
      }
      if (auto done = gh(tools.gh, dir, edit); !done)
        return std::unexpected(std::move(done.error()));
      if (plan.pr_ready) {
        std::vector<std::string> ready = {"pr", "ready", number, "--repo", plan.repo};
        if (!*plan.pr_ready) ready.emplace_back("--undo");
        if (auto done = gh(tools.gh, dir, ready); !done)
          return std::unexpected(std::move(done.error()));
      }
    } else {
      std::vector<std::string> create = {"pr",      "create",      "--repo",      plan.repo,
                                         "--base",  plan.base,     "--head",      plan.branch,
                                         "--title", plan.pr_title, "--body-file", body->string()};
      if (plan.draft) create.emplace_back("--draft");
      if (auto done = gh(tools.gh, dir, create); !done)
        return std::unexpected(std::move(done.error()));
    }
  }
  auto read = open_pr(tools.gh, dir, plan.repo, plan.branch);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read)
    return std::unexpected(std::string("The pull request was made but gh could not read it back."));
  return std::move(**read);
}

Outcome execute(const Tools& tools, ::store::Db& db, const Plan& plan, const std::string& run_key,
                const std::optional<std::string>& via) {
  const std::string& git = tools.git;
  const fs::path dir = plan.root;
  Outcome outcome;
  std::string current = plan.head;

  if (plan.commit) {
    if (plan.new_branch)
      if (auto switched = core::git(git, dir, {"switch", "-c", plan.branch}); !switched)
        return outcome.fail("commit", switched.error());
    std::optional<std::string> tree;
    if (auto written = core::git(git, dir, {"write-tree"})) tree = *written;
    auto before = staged_paths(git, dir);
    if (auto made = stage_and_commit(tools, dir, plan.files, plan.message, plan.amend); !made) {
      restore_index(git, dir, tree, before ? *before : std::vector<std::string>{}, plan.files);
      return outcome.fail("commit", made.error());
    }
    auto sha = head_sha(git, dir);
    if (!sha) return outcome.fail("commit", sha.error());
    current = *sha;
    std::optional<store::Record> started;
    {
      auto guard = lock(db);
      started = store::by_commit(guard.conn(), plan.root, plan.head);
    }
    store::Record record{.run_key = run_key,
                         .root = plan.root,
                         .branch = plan.branch,
                         .commit_sha = current,
                         .files = plan.files,
                         .message = plan.message,
                         .via = via.value_or("desktop")};
    if (plan.amend && started) {
      record.pr_url = started->pr_url;
      record.pr_number = started->pr_number;
      record.pr_draft = started->pr_draft;
    }
    {
      auto guard = lock(db);
      store::insert(guard.conn(), record);
    }
    outcome.step("commit", "done",
                 fmt::format("{}{}", plan.amend ? "amended " : "", current.substr(0, 8)));
  } else {
    outcome.step("commit", "skipped", "already committed");
  }
  outcome.commit_sha = current;

  if (plan.push) {
    std::optional<store::Record> shipped;
    {
      auto guard = lock(db);
      shipped = store::by_commit(guard.conn(), plan.root, current);
    }
    if (shipped && shipped->pushed_sha == current) {
      outcome.step("push", "skipped", "already pushed");
    } else {
      const std::string ref = fmt::format("refs/heads/{}", plan.branch);
      std::vector<std::string> args = {"push"};
      args.push_back(plan.force_with_lease ? fmt::format("--force-with-lease={}:{}", ref,
                                                         plan.expected_sha.value_or(""))
                                           : std::string("-u"));
      args.emplace_back("origin");
      args.push_back(fmt::format("{}:{}", ref, ref));
      auto pushed = git_out(git, dir, args, proc::Hooks::user);
      if (!pushed) return outcome.fail("push", pushed.error());
      if (!pushed->ok) return outcome.fail("push", tail(pushed->std_err));
      {
        auto guard = lock(db);
        store::set_pushed(guard.conn(), plan.root, current);
      }
      outcome.step("push", "done", fmt::format("{}/{}", "origin", plan.branch));
    }
  }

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
