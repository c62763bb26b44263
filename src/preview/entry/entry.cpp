/*
 * Chooses the HTML page a preview opens, reads its text, and describes the npm script a
 * development server would run. RunPaths turns the paths named in a run's event records into
 * folder-relative ones in order of recency. detect_entry_for takes such a list, searches the
 * folders around the newest paths with detect_entry, and falls back to root_page. A page found
 * this way can go to read_entry, which makes its own check that the file lies inside the folder.
 * Separately, dev_plan combines package.json and .npmrc into a reviewable plan whose hash changes
 * with either file. Only RunPaths keeps state between calls.
 */
#include "preview/entry/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include "agent/paths.h"
#include "bounded/bounded.h"
#include "preview/listing.h"
#include "ship/inspect.h"
#include "text/text.h"
#include "types/json.h"

namespace preview::entry {
namespace fs = std::filesystem;
namespace {

// Counts the levels below the starting folder, which is itself level 0: a page at "a/b/c/d/x.html"
// is still found, one folder deeper is not.
constexpr int kDepth = 4;
// Limits how many touched paths detect_entry_for looks at, counted from the newest; paths that
// lead to no new folder count too.
constexpr std::size_t kTouched = 50;
constexpr std::string_view kSkipped[] = {
    "venv", "vendor", "target", "__pycache__", "node_modules", "site-packages", "bower_components"};

bool lower_ends_with(std::string_view name, std::string_view suffix) {
  // Without this check the subtraction below would wrap around for a name shorter than the suffix.
  if (name.size() < suffix.size()) return false;
  return text::ascii_equal_ignoring_case(name.substr(name.size() - suffix.size()), suffix);
}

bool html_name(std::string_view name) {
  return lower_ends_with(name, ".html") || lower_ends_with(name, ".htm");
}

// Names are compared exactly and with case, so "Vendor" is still searched. Folders starting with a
// dot need no row in the list.
bool skipped_folder(std::string_view name) {
  return name.starts_with('.') ||
         std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// The path's own type, links not followed.
bool is_regular_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The parts of a "/"-separated path without empty and "." parts.
std::vector<std::string_view> split(std::string_view path) {
  // The parts are views into the argument's text and must not outlive it. "a//./b/" gives "a" and
  // "b"; ".." is kept, so callers have to deal with it themselves.
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = path.find('/');
    const std::string_view part = path.substr(0, cut);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (cut == std::string_view::npos) return parts;
    path.remove_prefix(cut + 1);
  }
}

// `path` without the leading components of `prefix`, or nothing when
// `prefix` is not a leading part of it.
std::optional<std::string_view> strip_prefix(std::string_view path, std::string_view prefix) {
  // Compares whole components, so "/work/app2/x" does not match the prefix "/work/app". With that
  // prefix, "/work/app/src/x.js" leaves "/src/x.js"; the leading slash is harmless because
  // relative splits the rest again.
  const auto want = split(prefix);
  std::size_t matched = 0;
  std::string_view rest = path;
  while (matched < want.size()) {
    rest = text::ascii_trim_start(rest, "/");
    const auto cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    if (part == ".") continue;
    // Leading slashes are already trimmed, so an empty part means the path ended before the prefix
    // did.
    if (part.empty() || part != want[matched]) return std::nullopt;
    ++matched;
  }
  return rest;
}

// A touched path made relative to the folder, or nothing when it leaves it.
std::optional<std::string> relative(std::string_view path, const std::string& given,
                                    const std::string& root) {
  if (path.starts_with('/')) {
    // A tool may name a file through the folder as it was given or through its resolved location,
    // so both spellings are tried.
    auto rest = strip_prefix(path, given);
    if (!rest) rest = strip_prefix(path, root);
    if (!rest) return std::nullopt;
    path = *rest;
  }
  const auto parts = split(path);
  // No parts remain when the path names the folder itself.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (auto part : parts) {
    // Any ".." is refused, even in "a/../b.html", which would stay inside: the path is judged by
    // its text alone, without asking the file system. "./src//x.js" comes out as "src/x.js", so
    // one file has one spelling and touch can find its duplicates.
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Moves `path` to the end of `list`, dropping earlier equal entries.
void touch(std::vector<std::string>& list, std::string path) {
  // Position stands for recency: touching "a" in [a, b] gives [b, a]. detect_entry_for relies on
  // this when it reads the list from the back.
  std::erase(list, path);
  list.push_back(std::move(path));
}

// The path a tool call of an editing tool names, if any.
std::optional<std::string> edited_path(const types::AgentEvent::ToolCall& call) {
  static constexpr std::string_view kEditing[] = {"Edit", "Write", "MultiEdit", "file_change",
                                                  "NotebookEdit"};
  if (std::find(std::begin(kEditing), std::end(kEditing), call.name) == std::end(kEditing))
    return std::nullopt;
  if (!call.args.is_object()) return std::nullopt;
  if (auto it = call.args.find("file_path"); it != call.args.end()) {
    // A "file_path" that is present but not a string ends the search; "path" is looked at only
    // when "file_path" is absent.
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  if (auto it = call.args.find("path"); it != call.args.end() && it->is_string())
    return it->get<std::string>();
  return std::nullopt;
}

// Reads a regular file of at most `limit` bytes whole.
std::optional<std::string> read_limited(const fs::path& path, std::size_t limit) {
  auto text = bounded::read(path, {.cap = limit});
  if (!text) return std::nullopt;
  return std::move(*text);
}

} // namespace

std::optional<std::string> detect_entry(const fs::path& folder) {
  if (is_regular_no_follow(folder / "index.html")) return "index.html";
  struct Queued {
    fs::path dir;
    std::string prefix;
  };
  // Holds the folders of one level together with their "/"-terminated prefix, so a page's relative
  // path is built during the walk and never has to be computed back from the full path.
  std::vector<Queued> level_dirs = {{folder, ""}};
  // Kept across levels, unlike `index` below: a plain page at the top is used only if no level has
  // an index page. With "about.html" at the top and "docs/index.html" below, the latter wins.
  std::optional<std::string> first;
  for (int level = 0; level <= kDepth && !level_dirs.empty(); ++level) {
    std::vector<Queued> next;
    std::optional<std::string> index;
    for (const auto& [dir, prefix] : level_dirs) {
      for (const auto& entry : list_sorted(dir)) {
        if (entry.kind == EntryKind::File && html_name(entry.name)) {
          std::string page = prefix + text::valid_utf8(entry.name);
          // The length of "index.html" is 10, so together with the suffix test this is equality
          // without regard to case: "Index.HTML" counts, "my-index.html" does not. "index.htm" is
          // treated as an ordinary page.
          const bool is_index =
              entry.name.size() == 10 && lower_ends_with(entry.name, "index.html");
          if (is_index) {
            if (!index) index = std::move(page);
          } else if (!first) {
            first = std::move(page);
          }
        } else if (entry.kind == EntryKind::Dir && level < kDepth && !skipped_folder(entry.name)) {
          next.push_back({dir / entry.name, prefix + text::valid_utf8(entry.name) + "/"});
        }
      }
    }
    // Checked only after the whole level is read. Within a level the first index page wins, in the
    // name order that list_sorted gives.
    if (index) return index;
    level_dirs = std::move(next);
  }
  return first;
}

std::optional<std::string> detect_entry_for(const fs::path& folder,
                                            std::span<const std::string> touched) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::set<std::string> seen;
  std::size_t considered = 0;
  // Runs from the back because the most recent touch is last.
  for (auto it = touched.rbegin(); it != touched.rend() && considered < kTouched;
       ++it, ++considered) {
    auto parts = split(*it);
    if (parts.empty()) continue;
    parts.pop_back(); // the file name
    // Tries the nearest folder first: "a/b/x.css" gives "a/b" and then "a". The top folder is not
    // tried here; root_page handles it at the end, without descending into subfolders.
    for (std::size_t n = parts.size(); n > 0; --n) {
      std::string candidate;
      for (std::size_t i = 0; i < n; ++i) {
        if (i) candidate += '/';
        candidate += parts[i];
      }
      // Files in the same folder share their parents, so each candidate is searched once; a repeat
      // could only fail again, since a success returns at once.
      if (!seen.insert(candidate).second) continue;
      const fs::path joined = root / candidate;
      // Looks only at the last component. A link higher up is resolved by the canonical call
      // below, and the result must then lie within the root.
      if (is_link(joined)) continue;
      const fs::path canonical = fs::canonical(joined, ec);
      if (ec || !agent::paths::within(canonical, root) || !fs::is_directory(canonical, ec))
        continue;
      // detect_entry answers relative to the candidate, so the candidate goes in front:
      // "index.html" found in "a/b" becomes "a/b/index.html".
      if (auto page = detect_entry(joined)) return candidate + "/" + *page;
    }
  }
  return root_page(root);
}

std::optional<std::string> root_page(const fs::path& folder) {
  if (is_regular_no_follow(folder / "index.html")) return "index.html";
  // The listing is sorted, so the first match is the smallest name.
  for (const auto& entry : list_sorted(folder))
    if (entry.kind == EntryKind::File && html_name(entry.name)) return text::valid_utf8(entry.name);
  return std::nullopt;
}

RunPaths::RunPaths(const fs::path& folder) : given_(folder.native()) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  // When the folder cannot be resolved, both spellings are the same and relative simply tries it
  // twice.
  root_ = ec ? given_ : canonical.native();
}

void RunPaths::push(const types::AgentEventRecord& record) {
  std::optional<std::string> path;
  if (const auto* call = std::get_if<types::AgentEvent::ToolCall>(&record.event)) {
    path = edited_path(*call);
  } else if (const auto* changed = std::get_if<types::AgentEvent::FileChanged>(&record.event)) {
    path = changed->path;
  } else if (const auto* note = std::get_if<types::AgentEvent::Note>(&record.event)) {
    // An undo put the earlier contents back: those touches no longer count.
    if (note->text.starts_with("Undo: restored")) list_.clear();
  }
  // Reached without a path by other events, by calls of tools that do not edit, and by notes,
  // including the undo note that has just emptied the list.
  if (!path) return;
  if (auto rel = relative(*path, given_, root_)) touch(list_, std::move(*rel));
}

std::vector<std::string> run_paths(std::span<const types::AgentEventRecord> events,
                                   const fs::path& folder) {
  RunPaths paths(folder);
  for (const auto& record : events)
    paths.push(record);
  return paths.take();
}

std::optional<std::string> read_entry(const fs::path& folder, std::string_view page) {
  const fs::path path = folder / std::string(page);
  struct stat st {};
  // lstat sees a link at the page itself, which canonical would silently resolve. The check after
  // it covers ".." parts and links among the parent folders.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || !agent::paths::within(canonical, root)) return std::nullopt;
  auto text = read_limited(canonical, kMaxPage);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return text;
}

namespace {

// The package.json object of the folder; nothing when it cannot be read or
// parsed.
std::optional<types::Json> read_package(const fs::path& folder, std::string* bytes_out = nullptr) {
  auto bytes = read_limited(folder / "package.json", kMaxPage);
  if (!bytes) return std::nullopt;
  types::Json package = types::parse_or_discarded(*bytes);
  if (package.is_discarded() || !package.is_object()) return std::nullopt;
  // Handed out only after parsing succeeded, so dev_plan hashes the very bytes its plan was made
  // from instead of reading the file a second time.
  if (bytes_out) *bytes_out = std::move(*bytes);
  return package;
}

std::optional<std::string> script_of(const types::Json& package) {
  const auto scripts = package.find("scripts");
  if (scripts == package.end() || !scripts->is_object()) return std::nullopt;
  // The order is the preference. A "dev" that is blank or not a string is passed over, and "start"
  // gets its turn.
  for (const char* name : {"dev", "start"}) {
    const auto script = scripts->find(name);
    if (script != scripts->end() && script->is_string() &&
        !text::trim(script->get_ref<const std::string&>()).empty())
      return std::string(name);
  }
  return std::nullopt;
}

constexpr std::string_view kRiskyKeys[] = {
    "script-shell", "shell",      "node-options",   "onload-script",
    "init-module",  "git",        "ignore-scripts", "foreground-scripts",
    "prefix",       "userconfig", "globalconfig",   "registry"};

// The .npmrc lines to review: secrets with their values hidden, risky keys
// whole.
std::vector<std::string> npmrc_entries(std::string_view bytes) {
  std::vector<std::string> entries;
  // `rest` and the lines cut from it are views into this copy, so it has to live as long as the
  // loop.
  const std::string text = text::valid_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view t = text::trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    // The key ends at the first "=" or space; a line with neither is all key.
    const std::string_view key = text::trim(t.substr(0, t.find_first_of("= ")));
    const std::string name = text::ascii_lower(text::ascii_trim_start(key, "-"));
    // Tested before the risky keys so that a secret's value is not shown: "//host/:_authToken=abc"
    // becomes "//host/:_authToken = (hidden)".
    if (name.find("auth") != std::string::npos || name.find("token") != std::string::npos ||
        name.find("password") != std::string::npos) {
      entries.push_back(std::string(key) + " = (hidden)");
    } else if (std::ranges::find(kRiskyKeys, name) != std::end(kRiskyKeys) ||
               name.ends_with(":registry")) {
      entries.emplace_back(t);
    }
  }
  return entries;
}

} // namespace

std::optional<std::string> dev_script(const fs::path& folder) {
  auto package = read_package(folder);
  if (!package) return std::nullopt;
  return script_of(*package);
}

std::optional<DevPlan> dev_plan(const fs::path& folder) {
  std::string package_bytes;
  auto package = read_package(folder, &package_bytes);
  if (!package) return std::nullopt;
  auto script = script_of(*package);
  if (!script) return std::nullopt;
  // An absent .npmrc becomes empty text, so it gives the same hash as an empty file.
  const std::string npmrc = read_limited(folder / ".npmrc", kMaxPage).value_or("");

  DevPlan plan{.script = *script, .command = "npm run " + *script};
  plan.lines.push_back(plan.command);
  // script_of returned a name, so "scripts" is known to exist and to be an object.
  const auto& scripts = (*package)["scripts"];
  // npm runs the hooks around the script in this order, so the lines read in the order of
  // execution.
  for (const std::string& name : {"pre" + *script, *script, "post" + *script}) {
    const auto body = scripts.find(name);
    if (body != scripts.end() && body->is_string())
      plan.lines.push_back(name + ": " + body->get<std::string>());
  }
  plan.npmrc = npmrc_entries(npmrc);
  auto any = [&](auto test) { return std::ranges::any_of(plan.npmrc, test); };
  if (any([](const std::string& e) {
        return e.starts_with("script-shell") || e.starts_with("shell");
      }))
    plan.warnings.emplace_back("This project's .npmrc changes which shell runs the script.");
  if (any([](const std::string& e) {
        return e.starts_with("node-options") || e.starts_with("onload-script") ||
               e.starts_with("init-module");
      }))
    plan.warnings.emplace_back("This project's .npmrc makes Node load extra code first.");
  if (any([](const std::string& e) { return e.find("registry") != std::string::npos; }))
    plan.warnings.emplace_back("This project's .npmrc points npm at a different package source.");
  // The command and the script's own body make two lines, so a third can only come from a hook
  // such as "predev".
  if (plan.lines.size() > 2)
    plan.warnings.emplace_back("The script has before/after hooks that also run.");
  std::string hashed = std::move(package_bytes);
  // Marks where package.json ends, so that "ab" with "c" and "a" with "bc" do not hash alike.
  hashed.push_back('\0');
  hashed += npmrc;
  plan.hash = ship::core::sha(hashed);
  return plan;
}

types::Json to_json(const DevPlan& plan) {
  return types::Json{{"script", plan.script}, {"command", plan.command},   {"lines", plan.lines},
                     {"npmrc", plan.npmrc},   {"warnings", plan.warnings}, {"hash", plan.hash}};
}

} // namespace preview::entry
