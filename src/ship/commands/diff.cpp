/*
 * Produces the patch text of one file and answers whether a folder lies in a git repository.
 * `diff_in` resolves the run's or project's folder to its repository root, and `diff_at` checks
 * the path, picks the form of git diff that suits a tracked or an untracked file, and cuts the
 * decoded output to the display limit. The process runner is told to stop early, so a huge diff is
 * not read to its end.
 */
#include "ship/commands/diff.h"

#include <algorithm>

#include <fmt/format.h>

#include "ship/core.h"
#include "ship/inspect.h"
#include "text/text.h"
#include "threads/thread.h"

namespace ship {

std::expected<std::string, std::string> diff_in(state::AppState& app, const std::string& git,
                                                std::string_view project_path,
                                                std::string_view path,
                                                std::optional<std::string_view> run_id) {
  auto folder = threads::effective_path(app, run_id, project_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto root = core::repo_root(git, *folder);
  if (!root) return std::unexpected(std::move(root.error()));
  return diff_at(git, *root, path);
}

namespace {

// git cannot find a name that its status listing shows replaced.
bool replaced_name(const std::string& git, const std::filesystem::path& root,
                   std::string_view path) {
  // These three bytes are U+FFFD in UTF-8. A path without it had nothing replaced, which spares
  // the status listing.
  if (path.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  auto listing = core::status_listing(git, root);
  if (!listing) return false;
  // The flag is needed as well as the equal path, because a file name may truly contain U+FFFD.
  return std::any_of(listing->entries.begin(), listing->entries.end(),
                     [&](const core::ChangeView& e) { return e.replaced && e.path == path; });
}

} // namespace

std::expected<std::string, std::string>
diff_at(const std::string& git, const std::filesystem::path& root, std::string_view path) {
  auto checked = core::check_path(git, root, path);
  if (!checked) return std::unexpected(std::move(checked.error()));

  // With "--error-unmatch" git exits with an error for a path it does not track, so the exit
  // status alone chooses the form below.
  const bool tracked = core::git_ok(git, root, {"ls-files", "--error-unmatch", "--", *checked});
  // "--" keeps a path that starts with a dash from being read as an option. "--no-ext-diff" and
  // "--no-textconv" keep configured helper programs from running.
  const std::vector<std::string> args =
      tracked
          ? std::vector<std::string>{"diff",          "HEAD", "--no-color", "--no-ext-diff",
                                     "--no-textconv", "--",   *checked}
          : std::vector<std::string>{"diff",          "--no-index", "--no-color", "--no-ext-diff",
                                     "--no-textconv", "--",         "/dev/null",  *checked};
  // One byte past what decides the shown part says that there was more.
  auto run =
      proc::run(git, root, args, core::kGitEnv, 60, {.bytes = kDiffShown + 5, .then_stop = true});
  if (!run) return std::unexpected(std::move(run.error()));
  // "--no-index" exits 1 whenever the files differ: output counts, not status.
  if (!run->ok && run->std_out.empty()) {
    // A failed run with neither output nor message counts as no changes and gives an empty text.
    if (::text::trim(run->std_err).empty()) return std::string();
    if (replaced_name(git, root, *checked))
      return std::unexpected(fmt::format("The name of {} is not valid UTF-8, so its changes "
                                         "cannot be shown here. Rename the file, or look at "
                                         "them with git.",
                                         *checked));
    return std::unexpected(core::tail(run->std_err));
  }
  // Decoding never shortens a text, and a character that starts within the
  // limit ends within four more bytes: that much of the output decides what
  // is shown.
  const std::string_view out = run->std_out;
  std::string diff = ::text::valid_utf8(out.substr(0, std::min(out.size(), kDiffShown + 4)));
  // For plain ASCII, 204,800 bytes are returned whole, while 204,801 are cut to 204,800 and noted.
  // The note is added after the cut, so the result may exceed the limit by its length.
  if (out.size() <= kDiffShown + 4 && diff.size() <= kDiffShown) return diff;
  diff.resize(::text::prefix_bytes(diff, kDiffShown).size());
  return diff + "\n… (diff cut)";
}

bool is_repo_in(state::AppState& app, const std::string& git, std::string_view project_path,
                std::optional<std::string_view> run_id) {
  auto folder = threads::effective_path(app, run_id, project_path);
  return folder && core::repo_root(git, *folder).has_value();
}

} // namespace ship
