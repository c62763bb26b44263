/*
 * Finds skills, which are folders holding a SKILL.md, and reads their contents. scan walks one
 * library root with Walk, drops skills nested in other skills and sorts the rest by name. discover
 * joins the two libraries, and find searches a fresh discover for an id, so nothing is cached.
 * front_matter supplies the names and descriptions shown in listings. load and other_files work on
 * one given folder and need no scan.
 */
#include "skills/skills.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/state.h"
#include "mcp/config.h"
#include "store/settings.h"
#include "text/paths.h"
#include "text/text.h"
#include "types/record.h"

namespace skills {
namespace fs = std::filesystem;
namespace {

using types::Json;

// The root has depth 0, so the deepest folders opened are at depth 4.
constexpr int kMaxDepth = 5;
constexpr std::size_t kBinaryProbe = 8000;
constexpr std::size_t kLoadLimit = 40'000;
constexpr std::size_t kListedFiles = 60;

constexpr auto kSkillFields = std::tuple{
    types::record::required("id", &Skill::id),
    types::record::required("name", &Skill::name),
    types::record::required("description", &Skill::description),
    types::record::required("dir", &Skill::dir),
    types::record::required("source", &Skill::source),
};

// Builds the path without touching the disk, so the folder may not exist.
std::expected<fs::path, std::string> home_join(std::string_view folder) {
  auto home = mcp::config::home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / folder / "skills";
}

constexpr std::size_t kScanLimit = 200'000;

// The head without a last character that the cut left incomplete.
std::string_view whole_characters(std::string_view head) {
  // Counts the continuation bytes (10xxxxxx) at the end. Three are enough, since a UTF-8 character
  // has at most four bytes.
  std::size_t tail = 0;
  while (tail < 3 && tail < head.size() &&
         (static_cast<unsigned char>(head[head.size() - 1 - tail]) & 0xC0) == 0x80)
    ++tail;
  // Without a byte before the tail there is no lead byte to inspect, and the index below would
  // wrap around. This also covers an empty head.
  if (tail == head.size()) return head;
  const auto lead = static_cast<unsigned char>(head[head.size() - 1 - tail]);
  const std::size_t length = lead >= 0xF5   ? 1 // never a character's first byte
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC2 ? 2
                                            : 1;
  // Compares the length the lead byte promises with the bytes present. "a" E2 82 has tail 1 and
  // promises 3 bytes but holds 2, so "a" remains; with AC added all 3 are there and nothing is
  // cut.
  return length > tail + 1 ? head.substr(0, head.size() - 1 - tail) : head;
}

// Device and inode together identify a folder whichever path or link led to it. The ordering is
// what std::set needs.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FolderId& other) const {
    return std::tie(dev, ino) < std::tie(other.dev, other.ino);
  }
};

// The state of one scan. `source` is a view, so its text must outlive the walk.
struct Walk {
  std::string_view source;
  std::set<FolderId> path; // the folders from the root down to the current one
  std::vector<Skill> found;

  // A SKILL.md that cannot be read or is not UTF-8 is passed over without an error. Reading
  // relative to the open folder avoids resolving its path again.
  void candidate(int dir_fd, const std::string& folder) {
    // Only the head is read; a character it cuts is not a fault of the file.
    auto head = bounded::read_head_at(dir_fd, "SKILL.md", kScanLimit);
    if (!head) return;
    // Only a head that fills the limit can have been cut. A shorter one is the whole file, so an
    // incomplete last character there fails the UTF-8 check.
    const std::string_view text =
        head->size() == kScanLimit ? whole_characters(*head) : std::string_view(*head);
    if (!text::is_utf8(text)) return;
    auto matter = front_matter(text);
    Skill skill{.id = text::valid_utf8(folder)};
    // A missing or empty name falls back to the folder's own name.
    if (auto name = matter.find("name"); name != matter.end() && !name->second.empty())
      skill.name = name->second;
    else
      skill.name = text::valid_utf8(fs::path(folder).filename().string());
    if (auto description = matter.find("description"); description != matter.end())
      skill.description = description->second;
    // The id and the folder path are the same string, which is how find's result leads back to the
    // disk.
    skill.dir = skill.id;
    skill.source = std::string(source);
    found.push_back(std::move(skill));
  }

  // `fd` is an open folder at `depth`; it is closed here.
  void visit(int fd, const std::string& folder, int depth) {
    // On success the listing owns `fd` and closedir closes it. On failure ownership stays here,
    // hence the explicit close.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      return;
    }
    bool has_skill = false;
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue; // also "." and ".."
      if (std::strcmp(name, "SKILL.md") == 0) {
        has_skill = true;
        continue;
      }
      if (depth + 1 >= kMaxDepth) continue; // nothing below could be found
      unsigned char type = entry->d_type;
      // Some file systems do not report a type, and a link says nothing about its target. fstatat
      // with flags 0 follows links, so a linked folder is walked too.
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(fd, name, &info, 0) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) folders.emplace_back(name);
    }
    // Subfolders are visited even when this folder is a skill. scan removes nested skills later,
    // so one below an unreadable SKILL.md can still be listed.
    if (has_skill) candidate(fd, folder);
    for (const auto& name : folders) {
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) continue;
      struct stat info {};
      // insert fails when the folder is already on the way down from the root, which stops endless
      // loops through links.
      if (::fstat(child, &info) != 0 || !path.insert({info.st_dev, info.st_ino}).second) {
        ::close(child); // a link back to a folder on the current path
        continue;
      }
      visit(child, folder + "/" + name, depth + 1);
      // Removing the folder on the way back up limits the check to ancestors, so two links to one
      // folder outside the current path are both followed.
      path.erase({info.st_dev, info.st_ino});
    }
    ::closedir(listing);
  }
};

// Tests the folder and each parent path that ends before a slash: "/s/a/b" also tries "/s" and
// "/s/a". Whole components are compared, so "/s/ab" is not inside "/s/a".
bool inside(std::string_view folder, const std::unordered_set<std::string_view>& kept) {
  if (kept.contains(folder)) return true;
  for (std::size_t at = folder.find('/', 1); at != std::string_view::npos;
       at = folder.find('/', at + 1))
    if (kept.contains(folder.substr(0, at))) return true;
  return false;
}

} // namespace

Json to_json(const Skill& skill) {
  return types::record::write(skill, kSkillFields);
}

std::expected<fs::path, std::string> vessric_dir() {
  return home_join(".corvanthis");
}

std::expected<fs::path, std::string> claude_dir() {
  return home_join(".claude");
}

// Reads simple `key: value` lines rather than full YAML: nested values are skipped, escapes stay
// as written and a repeated key keeps its last value. Text whose first line is not "---" gives an
// empty map.
std::map<std::string, std::string> front_matter(std::string_view text) {
  // A byte order mark would keep the first line from equal to "---".
  while (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::map<std::string, std::string> out;
  if (lines.empty() || text::trim(lines[0]) != "---") return out;
  std::size_t last = 1;
  // Without a closing "---" `last` reaches the end, and all remaining lines are read as front
  // matter.
  while (last < lines.size() && text::trim(lines[last]) != "---")
    ++last;

  static const std::set<std::string_view> kBlocks = {"|", ">", "|-", ">-", "|+", ">+"};
  for (std::size_t i = 1; i < last;) {
    const std::string_view line = lines[i++];
    // Indented lines belong to a nested or continued value, not to a top-level key.
    if (line.starts_with(' ') || line.starts_with('\t')) continue;
    // The first colon splits the line, so "description: Use when: x" keeps "Use when: x" as its
    // value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, colon));
    if (key.empty()) continue;
    std::string_view value = text::trim(line.substr(colon + 1));
    // The block's text is in the following indented or blank lines. "|" joins them with newlines
    // and ">" with spaces, so ">" above "  One" and "  two" gives "One two". Trailing blank lines
    // are dropped for all six markers.
    if (kBlocks.contains(value)) {
      std::vector<std::string_view> pieces;
      // Advancing the shared index `i` makes the outer loop resume at the next key.
      while (i < last && (lines[i].empty() || lines[i].starts_with(' ') ||
                          lines[i].starts_with('\t') || text::trim(lines[i]).empty()))
        pieces.push_back(text::trim(lines[i++]));
      while (!pieces.empty() && pieces.back().empty())
        pieces.pop_back();
      const std::string_view glue = value.starts_with('|') ? "\n" : " ";
      std::string joined;
      for (std::size_t p = 0; p < pieces.size(); ++p)
        joined.append(p ? glue : "").append(pieces[p]);
      out[std::string(key)] = std::move(joined);
      continue;
    }
    // Removes one matching pair of quotes. The size check keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    out[std::string(key)] = std::string(value);
  }
  return out;
}

// A root that is missing or cannot be opened gives an empty list. Trailing slashes are removed
// first because the root's text begins each id.
std::vector<Skill> scan(const fs::path& root, std::string_view source) {
  std::string base = root.string();
  while (base.size() > 1 && base.ends_with('/'))
    base.pop_back();
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return {};
  }
  Walk walk{.source = source};
  // The root is recorded before the walk, so a link back to it is recognised as well.
  walk.path.insert({info.st_dev, info.st_ino});
  walk.visit(fd, base, 0);

  auto& found = walk.found;
  // A parent path sorts before everything below it, so it is kept before its nested skills are
  // tested. Others may fall between, as in "/s/a", "/s/a-b", "/s/a/b", so `inside` checks against
  // all kept folders, not just the last.
  std::stable_sort(found.begin(), found.end(),
                   [](const Skill& a, const Skill& b) { return a.dir < b.dir; });
  std::vector<Skill> kept;
  std::unordered_set<std::string_view> kept_dirs;
  kept.reserve(found.size());
  for (auto& skill : found)
    if (!inside(skill.dir, kept_dirs)) {
      kept.push_back(std::move(skill));
      kept_dirs.insert(kept.back().dir); // stable: `kept` holds its capacity
    }
  // Sorting moves the strings that kept_dirs points into, so that set must not be used from here
  // on.
  mcp::config::sort_by_name(kept, [](const Skill& skill) { return std::string_view(skill.name); });
  return kept;
}

// The user's own library comes first and wins a name clash: a "deploy" in both appears once, from
// the own library. The result is sorted within each library, not across both.
std::vector<Skill> discover(bool include_claude) {
  std::vector<Skill> all;
  if (auto own = vessric_dir()) all = scan(*own, "Corvanthis");
  if (include_claude)
    if (auto claude = claude_dir()) {
      auto more = scan(*claude, "Claude Code");
      std::move(more.begin(), more.end(), std::back_inserter(all));
    }
  std::set<std::string> names;
  std::vector<Skill> out;
  for (auto& skill : all)
    if (names.insert(skill.name).second) out.push_back(std::move(skill));
  return out;
}

// The second library is included by default. Only a stored false excludes it; a missing database,
// a failed read or a value of another type counts as true.
bool include_claude(state::AppState& app) {
  if (!app.db) return true;
  auto stored = store::setting(*app.db, "include_claude_skills");
  return !(stored && stored->is_boolean()) || stored->get<bool>();
}

// The id must match exactly, and a skill left out by the setting or by a name clash is not found
// either.
std::expected<Skill, std::string> find(state::AppState& app, std::string_view id) {
  for (auto& skill : discover(include_claude(app)))
    if (skill.id == id) return std::move(skill);
  return std::unexpected(std::string("That skill is no longer in the library. Rescan."));
}

// A missing or blank `file` selects SKILL.md and adds a list of the folder's other entries. A
// given name must resolve to something below the folder.
std::expected<std::string, std::string> load(std::string_view dir,
                                             std::optional<std::string_view> file) {
  // System calls end a path at a NUL byte, so a longer name could reach a different file than the
  // one checked.
  for (std::string_view path : {dir, file.value_or(std::string_view())})
    if (auto refused = text::paths::nul_refusal(path)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  // Links in the folder's path are resolved here so that the comparison with the resolved target
  // works on real paths.
  const fs::path folder = fs::canonical(fs::path(dir), ec);
  if (ec) return std::unexpected("Cannot open the skill folder: " + ec.message());
  const std::string_view trimmed = file ? text::trim(*file) : std::string_view();
  const bool listing = trimmed.empty();
  const std::string target_name = listing ? std::string("SKILL.md") : std::string(trimmed);
  // A name that leaves the folder on paper is refused before the disk is
  // asked, so that nothing outside is probed.
  const fs::path wanted = fs::path(target_name).lexically_normal();
  // Normalising reveals hidden steps upwards: "a/../../x" becomes "../x" and is refused, while
  // "a/../b" becomes "b" and passes.
  if (wanted.is_absolute() || wanted.empty() || *wanted.begin() == "..")
    return std::unexpected(std::string("That file is outside the skill folder."));
  // Resolving the target exposes a link inside the folder that points elsewhere, which the check
  // on the name alone cannot see.
  const fs::path target = fs::canonical(folder / target_name, ec);
  if (ec) return std::unexpected(fmt::format("Cannot read {}: {}", target_name, ec.message()));
  const auto [end, rest] =
      std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  // The whole folder path must be a prefix of the target, compared by component. Nothing left in
  // `rest` means the target is the folder itself.
  if (end != folder.end() || rest == target.end())
    return std::unexpected(std::string("That file is outside the skill folder."));

  auto head = bounded::read_head(target, kLoadLimit);
  if (!head)
    return std::unexpected(
        fmt::format("Cannot read {}: {}", target.string(), std::move(head.error().reason)));
  const std::string& bytes = *head;
  // A NUL byte within the first 8000 bytes marks the file as binary; later bytes are not examined.
  if (std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryProbe)))
    return std::unexpected(fmt::format("{} is a binary file.", target.filename().string()));
  std::string text = text::valid_utf8(std::string_view(bytes).substr(0, kLoadLimit));
  if (listing) {
    auto names = other_files(folder);
    if (!names.empty()) {
      // The names are sorted, so a large folder shows its first 60.
      if (names.size() > kListedFiles) names.resize(kListedFiles);
      text += "\n\n[Other files in this skill folder, readable with use_skill(name, file): ";
      for (std::size_t i = 0; i < names.size(); ++i)
        text.append(i ? ", " : "").append(names[i]);
      text += "]";
    }
  }
  return text;
}

// Lists one level, including the names of subfolders. An error while opening or advancing ends the
// loop without throwing, so the result may be empty or partial.
std::vector<std::string> other_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::valid_utf8(it->path().filename().string());
    if (name == "SKILL.md" || name.starts_with('.')) continue;
    out.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting keeps the output stable between calls.
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace skills
