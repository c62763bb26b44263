#include "ship/inspect.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "text/paths.h"
#include "text/text.h"

namespace ship::core {
namespace fs = std::filesystem;
namespace {

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The status letters (second field) and the rest after `n - 1` spaces (the
// last of `n` fields), or nothing when `piece` has fewer than `n` fields.
std::optional<std::pair<std::string_view, std::string_view>> fields(std::string_view piece,
                                                                    std::size_t n) {
  std::string_view xy;
  std::size_t at = 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto space = piece.find(' ', at);
    if (space == std::string_view::npos) return std::nullopt;
    if (k == 2) xy = piece.substr(at, space - at);
    at = space + 1;
  }
  return std::pair{xy, piece.substr(at)};
}

// Kind and staged from the XY status letters of an ordinary or renamed entry.
std::pair<std::string_view, bool> kind_of(std::string_view xy) {
  if (xy.empty()) return {"modified", false};
  const char x = xy[0];
  const bool staged = x != '.';
  if (xy.size() == 1) return {x == 'A' ? "added" : x == 'D' ? "deleted" : "modified", staged};
  const char y = xy[1];
  if (x == 'D' || y == 'D') return {"deleted", staged};
  return {x == 'A' ? "added" : "modified", staged};
}

// The repository's folder held open: a stat of a path inside it walks only
// that path, with no path object made per file.
class RootDir {
public:
  explicit RootDir(const fs::path& root)
      : root_(root), fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~RootDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  // stat, or lstat when `follow` is false, of `path` inside the folder.
  bool stat(const std::string& path, struct stat& st, bool follow) const {
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fd_ >= 0) return ::fstatat(fd_, path.c_str(), &st, flags) == 0;
    return ::fstatat(AT_FDCWD, (root_ / path).c_str(), &st, flags) == 0;
  }
  // The folder `path` inside it ("" for itself) opened for reading, or -1.
  int open_folder(const std::string& path) const {
    const char* name = path.empty() ? "." : path.c_str();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (fd_ >= 0) return ::openat(fd_, name, flags);
    return ::open((root_ / name).c_str(), flags);
  }

private:
  fs::path root_;
  int fd_;
};

// The entry types of the folders that many of some paths are in, each
// folder read once: a stat per path costs five times as much. A folder is
// read only when at least 16 of the paths are in it, and at most 16 entries
// per such path. Only what was read is told; for anything else (a folder not
// read, a name not found, a type the file system does not give) the caller
// asks the system about the path itself.
class Listings {
public:
  Listings(const RootDir& dir, const std::vector<std::string>& paths) : types_(paths.size()) {
    constexpr std::size_t kFrom = 16, kEntriesPerPath = 16;
    std::unordered_map<std::string_view, std::vector<std::size_t>> folders;
    for (std::size_t i = 0; i < paths.size(); ++i)
      folders[split(paths[i]).first].push_back(i);
    for (const auto& [folder, members] : folders) {
      if (members.size() < kFrom) continue;
      const int fd = dir.open_folder(std::string(folder));
      if (fd < 0) continue;
      DIR* listing = ::fdopendir(fd);
      if (!listing) {
        ::close(fd);
        continue;
      }
      // Each name asked for, with its type once read.
      std::unordered_map<std::string_view, unsigned char> names;
      names.reserve(members.size());
      for (const std::size_t i : members)
        names.emplace(split(paths[i]).second, DT_UNKNOWN);
      for (std::size_t n = 0; n < members.size() * kEntriesPerPath; ++n) {
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        if (const auto name = names.find(entry->d_name); name != names.end())
          name->second = entry->d_type;
      }
      ::closedir(listing);
      for (const std::size_t i : members)
        if (const unsigned char type = names.at(split(paths[i]).second); type != DT_UNKNOWN)
          types_[i] = type;
    }
  }

  // The type `readdir` gave the `i`th path (DT_REG, DT_DIR, DT_LNK...), if it did.
  std::optional<unsigned char> type(std::size_t i) const { return types_[i]; }

private:
  // The folder a path is in ("" for the top) and its name there.
  static std::pair<std::string_view, std::string_view> split(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  std::vector<std::optional<unsigned char>> types_;
};

// How many hash-object runs go at once: each hashes its files on one
// processor.
constexpr std::size_t kHashRuns = 4;

// Calls `work(i)` for each i below `count` on up to `threads` threads, i
// handed out in increasing order; once a call returns false, or `stop` is
// set, no higher i is started. On this thread when no other can be started.
template <class Work>
void side_by_side(std::size_t count, std::size_t threads, const std::atomic<bool>* stop,
                  Work work) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  const auto drain = [&] {
    for (std::size_t i; !failed && !(stop && *stop) && (i = next++) < count;)
      if (!work(i)) failed = true;
  };
  std::vector<std::jthread> helpers;
  try {
    for (std::size_t t = 1; t < std::min(threads, count); ++t)
      helpers.emplace_back(drain);
  } catch (const std::system_error&) {
  }
  drain();
}

// Adds a path as one line of git's `--stdin-paths` input: C-quoted when it
// starts with a quote or holds a line feed or carriage return, which git
// would otherwise take apart or drop.
void add_stdin_line(std::string& lines, std::string_view path) {
  if (!path.starts_with('"') && path.find_first_of("\n\r") == std::string_view::npos) {
    lines.append(path);
    lines += '\n';
    return;
  }
  lines += '"';
  for (const char c : path) {
    if (c == '"' || c == '\\')
      lines += {'\\', c};
    else if (c == '\n')
      lines += "\\n";
    else if (c == '\r')
      lines += "\\r";
    else
      lines += c;
  }
  lines += "\"\n";
}

} // namespace

std::expected<fs::path, std::string> repo_root(const std::string& program,
                                               std::string_view folder) {
  const std::string trimmed(::text::trim(folder));
  std::error_code ec;
  if (!fs::is_directory(trimmed, ec))
    return std::unexpected(fmt::format("{} is not a folder.", trimmed));
  auto top = git(program, trimmed, {"rev-parse", "--show-toplevel"});
  if (!top && top.error().find("is not installed") != std::string::npos)
    return std::unexpected(std::move(top.error()));
  if (!top || top->empty())
    return std::unexpected(
        std::string("This project is not a git repository, so there is nothing to ship."));
  fs::path canonical = fs::canonical(*top, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not open the repo folder {}: {}", *top, ec.message()));
  return canonical;
}

namespace {

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::expected<Start, std::string> repo_start(const std::string& program, std::string_view folder) {
  const std::string trimmed(::text::trim(folder));
  std::error_code ec;
  if (fs::is_directory(trimmed, ec)) {
    // The top folder, HEAD's id, and HEAD's branch shortened as symbolic-ref
    // --short does ("HEAD" when detached). The top folder may hold line feeds.
    auto run = proc::run(program, trimmed,
                         {"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref=loose", "HEAD"},
                         kGitEnv, 60);
    std::string_view text;
    if (run && run->ok && !run->out_cut) text = run->std_out;
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto last = text.rfind('\n');
    const auto middle = last == std::string_view::npos ? last : text.substr(0, last).rfind('\n');
    if (middle != std::string_view::npos) {
      const std::string_view branch = text.substr(last + 1);
      const std::string_view head = text.substr(middle + 1, last - middle - 1);
      const std::string top(::text::trim(::text::valid_utf8(text.substr(0, middle))));
      fs::path canonical = top.empty() ? fs::path() : fs::canonical(top, ec);
      if (is_object_id(head) && !branch.empty() && !canonical.empty() && !ec) {
        Start start{.root = std::move(canonical), .head = std::string(head), .branch = {}};
        if (branch != "HEAD") start.branch = std::string(branch);
        return start;
      }
    }
  }
  // Anything else is asked step by step, for each step's own refusal.
  auto root = repo_root(program, folder);
  if (!root) return std::unexpected(std::move(root.error()));
  auto head = git(program, *root, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::unexpected(std::string(kNoCommits));
  Start start{.root = std::move(*root), .head = std::move(*head), .branch = std::nullopt};
  if (auto name = git(program, start.root, {"symbolic-ref", "--short", "-q", "HEAD"});
      name && !name->empty())
    start.branch = std::move(*name);
  return start;
}

std::string slug(std::string_view text) {
  std::string out;
  int words = 0;
  std::size_t i = 0;
  while (i < text.size() && words < 6) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i])))
      ++i;
    if (i == text.size()) break;
    std::string word;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) &&
           static_cast<unsigned char>(text[i]) < 0x80)
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
    if (!out.empty()) out += '-';
    out += word;
    ++words;
    if (out.size() > 35) break;
  }
  if (out.size() > 40) out.resize(40);
  const std::string_view trimmed = ::text::ascii_trim(out, "-");
  if (trimmed.empty()) return "changes";
  return std::string(trimmed);
}

std::expected<void, std::string> check_branch(const std::string& program, const fs::path& dir,
                                              std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "\"{}\" is not a usable branch name (it must not be a number, start with refs/, heads/, "
        "tags/, remotes/ or a remote's name, or contain @).",
        name));
  };
  bool reserved = name.starts_with("refs/") || name.starts_with("heads/") ||
                  name.starts_with("tags/") || name.starts_with("remotes/") ||
                  name.starts_with('@');
  if (auto remotes = git(program, dir, {"remote"})) {
    std::string_view rest = *remotes;
    while (!rest.empty()) {
      const auto end = std::min(rest.find('\n'), rest.size());
      const std::string remote(::text::trim(rest.substr(0, end)));
      if (!remote.empty() && name.starts_with(remote + "/")) reserved = true;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  if (name.empty() || name.starts_with('-') || name.find("@{") != std::string_view::npos ||
      name == "HEAD" ||
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return refuse();
  if (::text::has_space(name)) return refuse();
  for (unsigned char c : name)
    if (is_control(c)) return refuse();
  // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < name.size(); ++i)
    if (static_cast<unsigned char>(name[i]) == 0xC2 &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return refuse();
  if (reserved) return refuse();
  auto checked = git(program, dir, {"check-ref-format", "--branch", std::string(name)});
  if (!checked || *checked != name) return refuse();
  return {};
}

namespace {

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
// Whether each parent folder already looked at (by its path inside the root)
// stays inside the root; asked by view, with no key made per path.
using ParentCache = std::unordered_map<std::string, bool, ViewHash, std::equal_to<>>;

// Steps of `check_path` that need no git, but for the nested repository
// test: the clean path, or the refusal.
std::expected<std::string, std::string>
local_path_check(const fs::path& root, std::string_view path, ParentCache& parents) {
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("Refusing {}: {}.", path, reason));
  };
  if (path.empty() || path.find('\0') != std::string_view::npos) return refuse("not a file path");
  if (path.starts_with('/')) return refuse("it is outside the repository");
  std::string clean;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse("it is outside the repository");
    if (part.size() == 4 && ::text::ascii_lower(part) == ".git")
      return refuse("it is inside a .git folder");
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  if (clean.empty()) return refuse("not a file path");
  const auto slash = clean.rfind('/');
  const std::string_view folder_path =
      slash == std::string::npos ? std::string_view() : std::string_view(clean).substr(0, slash);
  auto known = parents.find(folder_path);
  if (known == parents.end()) {
    known = parents.emplace(std::string(folder_path), true).first;
    const fs::path folder = known->first.empty() ? root : root / known->first;
    std::error_code ec;
    if (fs::exists(folder, ec)) {
      const fs::path parent = fs::canonical(folder, ec);
      known->second = !ec && ::text::paths::within(parent, root);
    }
  }
  if (!known->second) return refuse("it is outside the repository");
  return clean;
}

// Whether a path holds a ".git": only a folder, or a link that may lead to
// one, can.
bool nested_repository(const RootDir& dir, std::optional<unsigned char> type,
                       const std::string& path) {
  if (type && *type != DT_DIR && *type != DT_LNK) return false;
  struct stat st;
  return dir.stat(path + "/.git", st, true);
}

} // namespace

std::vector<std::expected<std::string, std::string>>
check_each(const std::string& program, const fs::path& root,
           const std::vector<std::string>& paths) {
  // The local checks first; then one index listing for every path they
  // accepted, for the submodule test.
  std::vector<std::expected<std::string, std::string>> out;
  out.reserve(paths.size());
  std::vector<std::string> clean;
  ParentCache parents;
  const RootDir dir(root);
  for (const auto& path : paths) {
    out.push_back(local_path_check(root, path, parents));
    if (out.back()) clean.push_back(*out.back());
  }
  const Listings listed(dir, clean);
  std::vector<std::string> kept;
  for (std::size_t i = 0, k = 0; i < paths.size(); ++i) {
    if (!out[i]) continue;
    if (nested_repository(dir, listed.type(k), clean[k]))
      out[i] =
          std::unexpected(fmt::format("Refusing {}: it is a nested git repository.", paths[i]));
    else
      kept.push_back(std::move(clean[k]));
    ++k;
  }
  clean = std::move(kept);
  if (clean.empty()) return out;
  // One listing of the whole index for the submodule test: matching it
  // against the paths as pathspecs costs their product in git itself. An
  // index too large for the kept output is asked in runs of paths.
  std::vector<std::string> listings;
  auto whole = proc::run(program, root, {"ls-files", "--stage", "-z"}, kGitEnv, 60, kListing);
  if (whole && whole->ok && !whole->out_cut) {
    listings.push_back(std::move(whole->std_out));
  } else if (whole && whole->out_cut) {
    for (const auto& [first, end] : chunks(clean)) {
      std::vector<std::string> args = {"ls-files", "--stage", "-z", "--"};
      args.insert(args.end(), clean.begin() + first, clean.begin() + end);
      if (auto run = proc::run(program, root, args, kGitEnv, 60, kListing); run && run->ok)
        listings.push_back(std::move(run->std_out));
    }
  }
  // Every gitlink and each folder above one: a path is refused when it is
  // one of them.
  std::unordered_set<std::string_view> covered;
  for (const auto& listing : listings)
    for (auto record : text::nul_fields(listing)) {
      const auto tab = record.find('\t');
      if (!record.starts_with("160000") || tab == std::string_view::npos) continue;
      const std::string_view link = record.substr(tab + 1);
      for (auto slash = link.find('/'); slash != std::string_view::npos;
           slash = link.find('/', slash + 1))
        covered.insert(link.substr(0, slash));
      covered.insert(link);
    }
  if (covered.empty()) return out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (out[i] && covered.contains(*out[i]))
      out[i] = std::unexpected(
          fmt::format("Refusing {}: it is a nested git repository (submodule).", paths[i]));
  return out;
}

std::expected<std::vector<std::string>, std::string>
check_paths(const std::string& program, const fs::path& root,
            const std::vector<std::string>& paths) {
  std::vector<std::string> clean;
  for (auto& checked : check_each(program, root, paths)) {
    if (!checked) return std::unexpected(std::move(checked.error()));
    clean.push_back(std::move(*checked));
  }
  return clean;
}

std::expected<std::string, std::string> check_path(const std::string& program, const fs::path& root,
                                                   std::string_view path) {
  auto checked = check_paths(program, root, {std::string(path)});
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->front());
}

std::expected<StatusListing, std::string> status_listing(const std::string& program,
                                                         const fs::path& dir) {
  auto run = git_raw(program, dir, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  if (!run) return std::unexpected(std::move(run.error()));
  StatusListing listing;
  listing.text = std::make_unique<std::string>(std::move(*run));
  const std::string& text = *listing.text;
  std::vector<ChangeView>& found = listing.entries;
  std::size_t at = 0;
  for (std::string_view piece = text::next_nul_field(text, at); !piece.empty();
       piece = text::next_nul_field(text, at)) {
    switch (piece.front()) {
    case '1':
      if (const auto f = fields(piece, 9)) {
        const auto [kind, staged] = kind_of(f->first);
        found.push_back({f->second, kind, staged});
      }
      break;
    case '2':
      if (const auto f = fields(piece, 10)) {
        const auto [kind, staged] = kind_of(f->first);
        found.push_back({f->second, kind, staged});
        found.push_back({text::next_nul_field(text, at), "deleted", f->first.starts_with('R')});
      }
      break;
    case 'u':
      if (const auto f = fields(piece, 11)) found.push_back({f->second, "conflict", true});
      break;
    case '?':
      found.push_back(
          {piece.size() > 2 ? piece.substr(2) : std::string_view(), "untracked", false});
      break;
    default:
      break;
    }
  }
  // Names are replaced one by one, and only in a listing that needs it: a
  // copy a byte at a time is the slowest step here for a large status.
  if (!::text::is_utf8(text))
    for (ChangeView& change : found)
      if (!::text::is_utf8(change.path)) {
        change.path = listing.replaced->emplace_back(::text::valid_utf8(change.path));
        change.replaced = true;
      }
  const auto by_path = [](const ChangeView& a, const ChangeView& b) { return a.path < b.path; };
  // git lists tracked and untracked paths each in order: often one run.
  if (!std::is_sorted(found.begin(), found.end(), by_path))
    std::stable_sort(found.begin(), found.end(), by_path);
  found.erase(
      std::unique(found.begin(), found.end(),
                  [](const ChangeView& a, const ChangeView& b) { return a.path == b.path; }),
      found.end());
  return listing;
}

std::expected<std::vector<Change>, std::string> changes(const std::string& program,
                                                        const fs::path& dir) {
  auto listing = status_listing(program, dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<Change> out;
  out.reserve(listing->entries.size());
  for (const auto& entry : listing->entries)
    out.push_back({std::string(entry.path), std::string(entry.kind), entry.staged});
  return out;
}

std::expected<std::vector<std::string>, std::string> staged_paths(const std::string& program,
                                                                  const fs::path& dir) {
  auto out = git_raw(program, dir, {"diff", "--cached", "--name-only", "-z", "--no-renames"});
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<std::string> paths;
  for (auto piece : text::nul_fields(*out))
    paths.emplace_back(piece);
  return paths;
}

std::string default_branch(const std::string& program, const fs::path& dir) {
  constexpr std::string_view kRemote = "refs/remotes/origin/";
  if (auto head = git(program, dir, {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"});
      head && head->size() > kRemote.size() && head->starts_with(kRemote))
    return head->substr(kRemote.size());
  for (const char* candidate : {"main", "master"})
    if (git_ok(program, dir,
               {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", candidate)}))
      return candidate;
  if (auto head = git(program, dir, {"symbolic-ref", "--short", "-q", "HEAD"});
      head && !head->empty())
    return *head;
  return "main";
}

std::vector<std::string> earlier_commits(const std::string& program, const fs::path& dir,
                                         const std::string& branch, bool new_branch,
                                         const std::string& base, bool drop_newest) {
  std::string upstream;
  if (!new_branch) {
    if (auto up = git(program, dir,
                      {"rev-parse", "--abbrev-ref", "--symbolic-full-name",
                       fmt::format("{}@{{upstream}}", branch)});
        up && !up->empty())
      upstream = *up;
  }
  if (upstream.empty()) {
    const std::string tracking = fmt::format("{}/{}", "origin", base);
    if (git_ok(program, dir, {"rev-parse", "--verify", "--quiet", "refs/remotes/" + tracking}))
      upstream = tracking;
    else if (git_ok(program, dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + base}))
      upstream = base;
    else
      return {};
  }
  // One line per commit, read as a listing is: the first push of a long
  // history prints more than the runner's 8 MiB.
  auto log = git_raw(program, dir, {"log", "--reverse", "--format=%h %s", upstream + "..HEAD"});
  std::vector<std::string> commits;
  if (!log) return commits;
  const std::string lines = ::text::valid_utf8(*log);
  std::string_view rest = ::text::trim(lines);
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    if (end > 0) commits.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (drop_newest && !commits.empty()) commits.pop_back();
  return commits;
}

std::expected<std::vector<std::string>, std::string> blob_ids(const Tools& tools,
                                                              const fs::path& root,
                                                              const std::vector<std::string>& files,
                                                              const std::atomic<bool>* stop) {
  std::vector<std::string> out(files.size());
  std::vector<std::size_t> hashed; // the files git hashes, in order
  const RootDir dir(root);
  const Listings listed(dir, files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    const auto type = listed.type(i);
    struct stat st {};
    const bool present = type || dir.stat(file, st, false);
    // A folder now, or under what is a file now: gone as a file, as git
    // stages it.
    if (!present || (type ? *type == DT_DIR : S_ISDIR(st.st_mode))) {
      out[i] = fmt::format("{}:deleted", file);
    } else if (type ? *type == DT_LNK : S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const auto target = fs::read_symlink(root / file, ec);
      out[i] =
          fmt::format("{}:link:{}", file, ec ? std::string() : ::text::valid_utf8(target.native()));
    } else if (type ? *type == DT_REG : S_ISREG(st.st_mode)) {
      hashed.push_back(i);
    } else {
      // git would wait on a FIFO's writer, and adds none of these.
      return std::unexpected(
          fmt::format("{} is not a regular file, link or folder, so it cannot be shipped.", file));
    }
  }
  if (hashed.empty()) return out;
  // One hash-object per `chunks()` run of paths, the paths one a line on its
  // input: it prints one id per file, in order, and stops at the first file
  // it cannot hash with that file's error. Runs go side by side; the first
  // failing run in order gives the error, as one run after another would.
  std::string lines;
  std::vector<std::size_t> ends;
  ends.reserve(hashed.size());
  for (const std::size_t i : hashed) {
    add_stdin_line(lines, files[i]);
    ends.push_back(lines.size());
  }
  const auto start = [&](std::size_t k) { return k == 0 ? 0 : ends[k - 1]; };
  const auto runs = chunks(hashed.size(), [&](std::size_t k) { return ends[k] - start(k); });
  std::vector<std::expected<std::string, std::string>> ids(
      runs.size(), std::unexpected(std::string("The content check was stopped.")));
  side_by_side(runs.size(), kHashRuns, stop, [&](std::size_t r) {
    const auto [first, end] = runs[r];
    ids[r] = git(tools.git, root, {"hash-object", "--stdin-paths"},
                 lines.substr(start(first), start(end) - start(first)));
    return ids[r].has_value();
  });
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!ids[r]) return std::unexpected(std::move(ids[r].error()));
    std::string_view rest = *ids[r];
    for (std::size_t k = runs[r].first; k < runs[r].second; ++k) {
      const std::size_t i = hashed[k];
      const auto stop = std::min(rest.find('\n'), rest.size());
      const std::string_view id = ::text::trim(rest.substr(0, stop));
      if (id.empty())
        return std::unexpected(fmt::format("git hash-object gave no id for {}", files[i]));
      out[i] = fmt::format("{}:{}", files[i], id);
      rest.remove_prefix(std::min(stop + 1, rest.size()));
    }
  }
  return out;
}

std::string sha(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool sensitive(std::string_view path) {
  const std::string lower = ::text::ascii_lower(path);
  const auto slash = lower.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(lower)
                                    : std::string_view(lower).substr(slash + 1);
  if (name.size() >= 4) {
    if (name.starts_with(".env") || name.ends_with(".pem") || name.ends_with(".key") ||
        name.starts_with("id_rsa"))
      return true;
    // Key, certificate-store and token files the rule above misses.
    for (std::string_view start : {"id_ed25519", "id_ecdsa", "id_dsa", "credentials"})
      if (name.starts_with(start)) return true;
    if (name.ends_with(".p12") || name.ends_with(".pfx")) return true;
    for (std::string_view whole : {".npmrc", ".netrc", ".pypirc", ".git-credentials"})
      if (name == whole) return true;
  }
  return lower.find("secret") != std::string::npos;
}

} // namespace ship::core
