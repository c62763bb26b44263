/*
 * Supplies the material for turning a finished piece of work into an eval task. prefill builds a
 * draft from a run's objective, its last failed check and the original files in its checkpoints,
 * with a warning for files it has to leave out. project_files lists what else could be added from
 * the run's folder, and read_file fetches one such file. Both work from the folder that run_root
 * finds. Size limits and text checks keep large or binary content out of a draft.
 */
#include "bounded/bounded.h"
#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/view.h"
#include "core/state.h"
#include "evals/commands/commands.h"
#include "evals/mine.h"
#include "store/db.h"
#include "text/text.h"
#include "threads/thread.h"

namespace evals::mine {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kListedSize = 512 * 1024;
constexpr std::size_t kListedFiles = 2000;
constexpr std::string_view kMarker = "— CONTINUING —";
constexpr std::array<std::string_view, 9> kSkipped = {".git",        "dist",        "build",
                                                      ".venv",       ".next",       "target",
                                                      "__pycache__", ".svelte-kit", "node_modules"};

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The carriage return goes only when a newline followed it: "abc\r\n" gives "abc", while a lone
  // "abc\r" stays as it is.
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return std::string(line);
}

} // namespace

std::expected<fs::path, std::string> run_root(state::AppState& app, std::string_view run_id) {
  auto config = agent::run_config(app, run_id);
  if (!config) return std::unexpected(std::move(config.error()));
  auto db = app.db->lock();
  // db holds the lock until the root has been worked out from its connection.
  return threads::effective_root(db.conn(), run_id, config->project_path);
}

std::vector<std::string> project_files(const fs::path& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // An error while opening or advancing ends the walk, and the paths found so far are still
  // returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // Links are not followed: a symbolic link is neither a directory nor a regular file here, so
    // it is left out.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (status.type() == fs::file_type::directory) {
      const std::string name = it->path().filename().string();
      // Matches the bare folder name at any depth, so a nested "build" folder is skipped like one
      // at the top.
      if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end())
        it.disable_recursion_pending();
      continue;
    }
    if (status.type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(it->path(), entry_ec);
    // A file of exactly 524288 bytes is still listed; one whose size cannot be read is not.
    if (entry_ec || size > kListedSize) continue;
    paths.push_back(agent::paths::rel(folder, it->path()));
    // The cap applies in walk order, before sorting, so in a larger project the 2000 paths are the
    // first ones met, not the first by name.
    if (paths.size() == kListedFiles) break;
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::expected<types::Json, std::string> prefill(state::AppState& app, std::string_view run_id) {
  auto outlined = agent::run_outline(app, run_id);
  if (!outlined) return std::unexpected(std::move(outlined.error()));
  std::string_view configured = outlined->config.objective;
  // Keeps the text before the marker; without a marker, find gives npos and the whole objective
  // stays.
  const std::string objective(text::trim(configured.substr(0, configured.find(kMarker))));

  // The newest build or test command that failed.
  const types::Evidence* check = nullptr;
  for (const auto& item : outlined->view.meter.evidence)
    if ((item.kind == "build" || item.kind == "test") && !item.ok &&
        (!check || item.seq >= check->seq))
      check = &item;

  // check points into outlined, which therefore has to live until the label has been copied here.
  TaskDraft draft{.objective = objective, .check = check ? check->label : ""};
  types::Json warnings = types::Json::array();
  std::size_t total = 0;
  for (const auto& point : agent::run_checkpoints(app, run_id)) {
    if (point.too_large) {
      warnings.push_back(
          fmt::format("{}: the original was too large to keep, so it is not included.", point.rel));
      continue;
    }
    // A checkpoint without an original is passed over without a warning; the too-large case above
    // must be tested first to get its own.
    if (!point.original) continue;
    // Decided by the path alone, before the content is looked at.
    if (looks_secret(point.rel)) {
      warnings.push_back(fmt::format(
          "{}: may contain secrets, so it is not included. Add it by hand if it is safe.",
          point.rel));
      continue;
    }
    auto text = as_text(*point.original);
    if (!text) {
      warnings.push_back(fmt::format("{}: not a text file, so it is not included.", point.rel));
      continue;
    }
    // A file that does not fit is skipped without ending the loop, so a smaller one later can
    // still use the remaining space.
    if (total + text->size() > kDraftLimit) {
      warnings.push_back(fmt::format("{}: left out to stay under {} MB in total.", point.rel,
                                     kDraftLimit / (1024 * 1024)));
      continue;
    }
    total += text->size();
    draft.files.emplace(point.rel, std::move(*text));
  }
  const std::string line = first_line(objective);
  draft.id = slug(line);
  // An objective that is empty or yields an empty slug still needs an id.
  if (draft.id.empty()) draft.id = "my-task";
  draft.title = std::string(text::first_chars(line, 80));
  return types::Json{{"draft", to_json(draft)}, {"warnings", std::move(warnings)}};
}

std::expected<std::string, std::string> read_file(state::AppState& app, std::string_view run_id,
                                                  std::string_view path) {
  auto root = run_root(app, run_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto resolved = agent::paths::resolve(*root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto unreadable = [&](int error) {
    return std::unexpected(fmt::format("Could not read {}: {}", path,
                                       std::error_code(error, std::generic_category()).message()));
  };
  auto bytes = bounded::read(*resolved, {.cap = kDraftLimit});
  // A nonzero number is a system error with its own message. Zero leaves the cases of the next
  // message: not a file, or over the cap.
  if (!bytes && bytes.error().error != 0) return unreadable(bytes.error().error);
  if (!bytes)
    return std::unexpected(
        fmt::format("{} is not a file under {} MB.", path, kDraftLimit / (1024 * 1024)));
  auto text = as_text(std::as_bytes(std::span(bytes->data(), bytes->size())));
  if (!text) return std::unexpected(fmt::format("{} is not a text file.", path));
  return std::move(*text);
}

} // namespace evals::mine
