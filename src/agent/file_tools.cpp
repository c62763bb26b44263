// The file tools that write and list, and the write checks, snapshots and
// image paths tool-call execution uses around them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "agent/builtin_tools.h"
#include "agent/file_access.h"
#include "agent/paths.h"
#include "agent/tool_table.h"
#include "text/paths.h"
#include "text/text.h"

namespace agent::tools {

namespace fs = std::filesystem;
using namespace files;

namespace {

// Counts entries only; the truncation notice is pushed on top of it, so a full listing holds 401
// lines.
constexpr std::size_t kListLines = 400;

// Goes depth first, so a folder's contents follow its own line, indented two spaces per level:
// level 1 has none, level 3 has four. The line list and the truncated flag are shared by the whole
// recursion.
void walk(const fs::path& dir, int level, int max_depth, std::vector<std::string>& lines,
          bool& truncated) {
  if (level > max_depth || lines.size() >= kListLines || truncated) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::string, bool>> entries; // name, is folder
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The type is read without following links, so a link to a folder is listed like a file and
    // not entered. That keeps the walk from looping or leaving the root.
    const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), !type_ec && folder);
  }
  // Directory iteration has no fixed order; sorting by name makes the listing repeatable.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, folder] : entries) {
    if (name == ".DS_Store") continue;
    // The cleaned name is for display only. The recursion below joins the raw name, because a
    // replaced byte would no longer match the folder on disk.
    lines.push_back(std::string(static_cast<std::size_t>(2 * (level - 1)), ' ') +
                    text::paths::one_line(text::valid_utf8(name)) + (folder ? "/" : ""));
    if (folder && !skipped_dir(name)) walk(dir / name, level + 1, max_depth, lines, truncated);
    // A nested call that hit the limit has already added the notice; returning here keeps it from
    // being added again at each outer level.
    if (truncated) return;
    if (lines.size() >= kListLines) {
      lines.push_back("… listing truncated");
      truncated = true;
      return;
    }
  }
}

} // namespace

// The match is exact and case-sensitive. In a listing such a folder still gets its own line, but
// the walk doesn't descend into it.
bool skipped_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSkipped = {
      "node_modules", ".git", "target", "dist", "build", ".next", ".venv", "venv", "__pycache__"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

// Every check comes before the single write at the end, so a refused edit leaves the file as it
// was.
builtin::Result builtin::edit_file(const Tools& tools, const Json& args) {
  const fs::path& root = tools.root;
  const std::string path = text_arg(args, "path");
  auto resolved = writable(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string old_text = text_arg(args, "old_text");
  if (old_text.empty()) return std::unexpected("old_text is empty.");
  auto held = read_held(root, *resolved);
  if (!held) return std::unexpected(fmt::format("Cannot read {}: {}", path, held.error()));
  if (held->too_large) return std::unexpected(too_large(path));
  const std::string& bytes = held->bytes;
  // Decoding replaces invalid bytes, so a difference from the input means the file wasn't valid
  // UTF-8.
  if (text::valid_utf8(bytes) != bytes)
    return std::unexpected(fmt::format("{} is not valid UTF-8 text.", path));
  const std::size_t count = count_occurrences(bytes, old_text);
  if (count == 0)
    return std::unexpected("old_text was not found. Read the file and copy the text exactly.");
  if (count > 1)
    return std::unexpected(fmt::format(
        "old_text appears {} times; include more surrounding lines so it is unique.", count));
  std::string content = bytes;
  // The count of exactly one guarantees that find succeeds. Replacing "b" with "xy" in "a b c"
  // becomes replace(2, 1, "xy") and gives "a xy c".
  content.replace(content.find(old_text), old_text.size(), text_arg(args, "new_text"));
  // The file was just read, so its folders exist; if one vanishes in between, the edit fails
  // instead of recreating it.
  if (auto wrote = replace_file(root, *resolved, path, content, paths::Folders::Existing); !wrote)
    return std::unexpected(wrote.error());
  return fmt::format("Edited {}.", paths::rel(root, *resolved));
}

builtin::Result builtin::write_file(const Tools& tools, const Json& args) {
  const fs::path& root = tools.root;
  const std::string content = text_arg(args, "content");
  auto written = write_inside(root, text_arg(args, "path"), content);
  if (!written) return std::unexpected(written.error());
  return fmt::format("Wrote {} ({}).", paths::rel(root, *written),
                     text::count_text(text::count_lines(content), "line"));
}

builtin::Result builtin::list_files(const Tools& tools, const Json& args) {
  const fs::path& root = tools.root;
  const std::string path = text_arg(args, "path");
  const std::string_view trimmed = text::trim(path);
  // A blank path lists the root itself.
  auto resolved = paths::resolve(root, trimmed.empty() ? "." : path);
  std::error_code ec;
  if (!resolved || !fs::is_directory(*resolved, ec))
    return std::unexpected(fmt::format("{} is not a directory.", path));
  // Clamped as a 64-bit value before the cast, so 5000000000 becomes 6 instead of wrapping. Zero
  // becomes 1, and no depth means 3.
  const int depth =
      static_cast<int>(std::clamp<std::int64_t>(int_arg(args, "depth").value_or(3), 1, 6));
  std::vector<std::string> lines;
  bool truncated = false;
  walk(*resolved, 1, depth, lines, truncated);
  if (lines.empty()) return std::string("(empty directory)");
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::expected<std::string, std::string> Tools::execute_with(std::string_view name,
                                                            const Json& args) const {
  // An entry without a run function is answered like an unknown name, so the null is not called.
  if (const Entry* entry = find(name); entry && entry->run) return entry->run(*this, args);
  return std::unexpected(fmt::format("Unknown tool {}.", text::short_quote(name)));
}

// Gives back the trimmed argument, not the resolved path, with its extension changed when the
// picture's type calls for it.
std::expected<std::string, std::string>
Tools::image_path(std::string_view path, std::optional<std::string_view> type) const {
  const std::string trimmed(text::trim(path));
  const std::string lowered = text::ascii_lower(trimmed);
  const auto dot = lowered.rfind('.');
  // Taken from the last dot of the lowered path: "a.PNG" gives "png", while "a.png/b" gives
  // "png/b" and is refused.
  const std::string extension = dot == std::string::npos ? std::string() : lowered.substr(dot + 1);
  if (extension != "png" && extension != "jpg" && extension != "jpeg")
    return std::unexpected(std::string("path must end in .png or .jpg."));
  if (auto resolved = writable(root, trimmed); !resolved) return std::unexpected(resolved.error());
  if (!type) return trimmed;
  // A type other than JPEG or WebP counts as PNG.
  const std::string_view wanted = *type == "image/jpeg" || *type == "image/jpg" ? "jpg"
                                  : *type == "image/webp"                       ? "webp"
                                                                                : "png";
  if (extension == wanted || (extension == "jpeg" && wanted == "jpg")) return trimmed;
  // ASCII lowering keeps the length, so the dot's position also fits the path in its own case:
  // "Logo.PNG" with image/jpeg becomes "Logo.jpg".
  std::string changed = fmt::format("{}.{}", trimmed.substr(0, dot), wanted);
  // The new name is a different file and may itself be a link, so the check on the first name
  // doesn't cover it.
  if (auto resolved = writable(root, changed); !resolved) return std::unexpected(resolved.error());
  return changed;
}

std::expected<std::string, std::string> Tools::write_bytes(std::string_view path,
                                                           std::string_view bytes) const {
  auto written = write_inside(root, path, bytes);
  if (!written) return std::unexpected(written.error());
  return paths::rel(root, *written);
}

// An empty result means only that no refusal was found here; the write still runs its own checks.
std::optional<std::string> Tools::refuse_write(std::string_view path) const {
  auto resolved = paths::resolve(root, path);
  // Other refusals are the tool's own answer; a NUL is refused before the
  // path is shown in an approval.
  if (!resolved) return text::paths::nul_refusal(path);
  if (paths::inside_git(root, *resolved)) return in_git(path);
  std::error_code ec;
  const auto status = fs::symlink_status(*resolved, ec);
  // On failure file_size returns the largest value, which would pass for too large, so the error
  // code is tested after the call. A missing file isn't regular and passes.
  if (fs::is_regular_file(status) && fs::file_size(*resolved, ec) > kEditMax && !ec)
    return too_large(path);
  return std::nullopt;
}

// Has to run before the write, since it records the old bytes and which folders are still missing.
// An absent original means there was no file, while an empty one means an empty file.
std::expected<Snapshot, std::string> Tools::snapshot(std::string_view path) const {
  auto resolved = writable(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  Snapshot snap{.path = *resolved, .created_dirs = {}, .original = std::nullopt};
  std::error_code ec;
  const auto status = fs::symlink_status(*resolved, ec);
  if (fs::is_directory(status)) return std::unexpected(fmt::format("{} is a directory.", path));
  if (fs::exists(status)) {
    auto held = read_held(root, *resolved);
    if (!held) return std::unexpected(fmt::format("Cannot read {}: {}", path, held.error()));
    if (held->too_large) return std::unexpected(too_large(path));
    std::vector<std::byte> original(held->bytes.size());
    std::transform(held->bytes.begin(), held->bytes.end(), original.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    snap.original = std::move(original);
  }
  // Climbs from the file's folder until one exists. With only /r present, /r/a/b/c.txt collects
  // /r/a/b and then /r/a.
  for (fs::path dir = resolved->parent_path(); paths::within(dir, root) && !fs::exists(dir, ec);
       dir = dir.parent_path()) {
    snap.created_dirs.push_back(dir);
    // The file system's root is its own parent, so without this stop the climb could repeat
    // forever.
    if (dir == dir.parent_path()) break;
  }
  // Puts the outermost folder first, so each parent comes before its children.
  std::reverse(snap.created_dirs.begin(), snap.created_dirs.end());
  return snap;
}

} // namespace agent::tools
