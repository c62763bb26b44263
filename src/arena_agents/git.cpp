/*
 * Builds git command lines, runs them as child processes and turns the output into text,
 * statistics or an error sentence. Commands on a project go through run() and text(), commands on
 * a worktree through wt_cmd(), which names the git directory outright. diff() ties the worktree
 * side together: it marks untracked files first, then takes numbers, modes and patch side by side,
 * and last asks for the filter attributes of the names it found. remove_inside() and
 * remove_worktree() test a path against the arena folder before anything is deleted. Failures
 * travel back as sentences meant for the user.
 */
#include "arena_agents/git.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "proc/git.h"
#include "proc/temp.h"
#include "text/paths.h"
#include "text/text.h"

namespace arena_agents::git {
namespace fs = std::filesystem;
using text::paths::same;
using text::paths::within;
namespace {

// The program's own git settings, then `args`.
std::vector<std::string> with_settings(std::vector<std::string> args) {
  // The settings stand first because git reads its global options only before the subcommand.
  // Callers pass further global options such as -C here and append the subcommand afterwards.
  auto all = proc::git_settings();
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

// Without a terminal prompt git fails instead of waiting for credentials nobody can type. Without
// optional locks a reading command does not write a refreshed index, which lets diff() run several
// of them in one worktree at the same time.
const std::vector<std::pair<std::string, std::string>> kEnv = {{"GIT_TERMINAL_PROMPT", "0"},
                                                               {"GIT_OPTIONAL_LOCKS", "0"}};

// Dropping the final newline lets callers compare a printed hash directly and test for "printed
// nothing" with empty(). Names that must go back to git byte for byte do not pass through here.
std::string trimmed(std::string_view bytes) {
  return std::string(text::trim(text::valid_utf8(bytes)));
}

// The first 4 KiB of a worktree record's "gitdir" file (a path git wrote);
// empty when it cannot be read.
std::string read_gitdir(const fs::path& record) {
  // An unreadable file and an empty one look alike to the callers, and both count as "not a
  // match", so no record is deleted on their account.
  auto content = bounded::read_head(record / "gitdir", 4096);
  return content ? std::move(*content) : std::string();
}

// Waits without a limit; the error is the system's.
std::expected<proc::Exit, std::string> wait_end(proc::Child& child) {
  while (true) {
    // An empty inner optional means the hour passed with the child still running, so the loop asks
    // again. Only an exit or a failed wait leaves it.
    auto waited = child.wait_for(std::chrono::hours(1));
    if (!waited) return std::unexpected(std::move(waited.error()));
    if (*waited) return **waited;
  }
}

// The common end of run() and wt_run(): waits, collects both outputs and picks the answer. `args`
// serves the fallback message alone, so a silent failure of {"stash", "create"} reads "git stash
// failed". Standard output is returned untouched, since the -z formats must keep their NUL bytes.
std::expected<std::string, std::string> finish(std::expected<proc::Child, proc::StartError> child,
                                               const std::vector<std::string>& args) {
  if (!child) return std::unexpected(spawn_err(child.error()));
  auto exit = wait_end(*child);
  if (!exit) return std::unexpected(std::move(exit.error()));
  auto [out, err] = child->collect(std::chrono::seconds(60));
  if (exit->success()) return std::move(out.bytes);
  std::string message = trimmed(err.bytes);
  if (message.empty()) message = fmt::format("git {} failed", args.empty() ? "" : args.front());
  return std::unexpected(std::move(message));
}

// A component between the arena folder and the path's last one is a link, so
// deleting would reach through it. `path` lies below the arena folder.
bool through_link(const fs::path& path, const fs::path& arena_folder) {
  // Counts the arena folder's components so that links in or above that folder are accepted. With
  // /a/b as the folder, skip is 3 ("/", "a", "b"); for /a/b/x/1 only /a/b/x is then tested,
  // because the loop stops before the last component. A component that does not exist counts as no
  // link.
  std::size_t skip = 0;
  // A trailing slash gives an empty last component, which would shift the count by one.
  for (const auto& part : arena_folder)
    if (!part.empty()) ++skip;
  std::vector<fs::path> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  fs::path at;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    if (i < skip) continue;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Reads one number of a numstat line. from_chars takes no plus sign, so one is cut off first. Text
// that is not wholly a number gives 0: the "-" git prints for a binary file, an empty field, or a
// value beyond 32 bits.
std::uint32_t count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// The result of a git that ended by itself, whether it succeeded or not; the callers judge `exit`.
struct Fed {
  proc::Exit exit;
  std::string out;
  std::string err;
};

// Runs a streaming git with `input` written on a thread of its own while
// this thread drains both outputs; the writer is always joined.
std::expected<Fed, std::string> fed(proc::Options options, std::string input) {
  options.streaming = true;
  auto child = proc::Child::spawn(options);
  if (!child) return std::unexpected(spawn_err(child.error()));
  proc::Input in = child->take_input();
  if (!in) return std::unexpected(std::string("no git input"));
  // git may print before it has read all its input, for instance the answers to a long path list.
  // If one thread wrote everything and read afterwards, both pipes could fill and both processes
  // would wait for each other. Closing the input tells git that nothing more follows; without it
  // git would keep waiting.
  std::thread writer([in = std::move(in), input = std::move(input)]() mutable {
    (void)in.write_all(input, std::chrono::hours(1));
    in.close();
  });
  // Shared without a lock: the error thread touches only `err`, this thread only `out`, and `exit`
  // is set after the join.
  Fed fed_out;
  std::thread errors([&fed_out, reader = child->take_errors()]() mutable {
    bool first = true;
    while (auto line = reader.next()) {
      fed_out.err += (first ? "" : "\n") + *line;
      first = false;
    }
  });
  {
    // The descriptor belongs to this function once taken, so it is closed below. A negative one
    // skips both the loop and the close.
    const int fd = child->take_output_fd();
    char buffer[65536];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is tried again; end of file and every other error end the
      // loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      fed_out.out.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
  }
  auto exit = wait_end(*child);
  // When the wait itself failed, git may still be running with its pipes open. Killing the group
  // closes them, so the two joins below can return.
  if (!exit) (void)child->kill_group();
  writer.join();
  errors.join();
  if (!exit) return std::unexpected(std::move(exit.error()));
  fed_out.exit = *exit;
  return fed_out;
}

} // namespace

// find_base() in the runner recognizes both sentences by their opening words, so the wording here
// and the tests there must change together.
std::string spawn_err(const proc::StartError& error) {
  if (error.not_found)
    return "Git is not installed (or is not on the PATH), and the Agent Arena needs it.";
  return fmt::format("Could not run git: {}", error.message);
}

std::expected<std::string, std::string> run(const fs::path& folder,
                                            const std::vector<std::string>& args) {
  // The output limit is lifted to the largest size, because callers compare or parse the whole
  // text and a shortened one would mislead them.
  proc::Options options{.program = "git",
                        .args = with_settings({"-C", folder.string()}),
                        .env = kEnv,
                        .max_output = std::numeric_limits<std::size_t>::max()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return finish(proc::Child::spawn(options), args);
}

std::expected<std::string, std::string> text(const fs::path& folder,
                                             const std::vector<std::string>& args) {
  auto out = run(folder, args);
  if (!out) return out;
  return trimmed(*out);
}

// Naming the git directory and the worktree outright means git does not follow the worktree's own
// ".git" file, so a changed or deleted one cannot lead it to another repository.
std::expected<proc::Options, std::string> wt_cmd(const fs::path& worktree,
                                                 const std::string& admin_dir) {
  std::error_code ec;
  // The folder is empty in a stored record that lacks the key. Testing it here gives a clear
  // sentence in place of git's own complaint.
  if (admin_dir.empty() || !fs::is_directory(admin_dir, ec))
    return std::unexpected(
        std::string("The worktree's git record is missing, so its changes cannot be read."));
  // The parent becomes the ceiling for git's upward search: /arenas/7/1 gives /arenas/7. A path
  // without a parent, or the root, which is its own parent, stands for itself.
  const fs::path parent = worktree.has_parent_path() && worktree.parent_path() != worktree
                              ? worktree.parent_path()
                              : worktree;
  // An index file or common directory inherited from the program's environment would override the
  // record named here, so both variables are removed.
  proc::Options options{
      .program = "git",
      .args = with_settings({"--git-dir=" + admin_dir, "--work-tree=" + worktree.string()}),
      .dir = worktree,
      .env = kEnv,
      .unset = {"GIT_INDEX_FILE", "GIT_COMMON_DIR"},
      .max_output = std::numeric_limits<std::size_t>::max()};
  options.env.emplace_back("GIT_CEILING_DIRECTORIES", parent.string());
  return options;
}

std::expected<std::string, std::string> wt_run(const fs::path& worktree,
                                               const std::string& admin_dir,
                                               const std::vector<std::string>& args) {
  auto options = wt_cmd(worktree, admin_dir);
  if (!options) return std::unexpected(std::move(options.error()));
  options->args.insert(options->args.end(), args.begin(), args.end());
  return finish(proc::Child::spawn(*options), args);
}

// Refuses first and looks at the disk for deletion only afterwards. The arena folder itself is
// refused as well; only something below it may go.
std::expected<void, std::string> remove_inside(const fs::path& path, const fs::path& arena_folder) {
  // A path with ".." is refused wherever it would lead, even one that comes back inside the
  // folder, such as /arenas/7/../7.
  bool climbs = false;
  for (const auto& part : path)
    climbs = climbs || part == "..";
  if (climbs || !within(path, arena_folder) || same(path, arena_folder) ||
      through_link(path, arena_folder))
    return std::unexpected(
        fmt::format("Refusing to delete {}: it is not inside the arena folder.", path.string()));
  struct stat st {};
  // lstat sees a dangling link as present, so it is still removed. A path that is already gone
  // counts as success, which lets a cleanup be repeated after it stopped halfway.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  std::error_code ec;
  if (!proc::temp::remove_tree(path, ec))
    return std::unexpected(fmt::format("Could not delete {}: {}", path.string(), ec.message()));
  return {};
}

// Works in two stages. If git removes the worktree, its record goes with it and nothing is left to
// do. Otherwise the folder is deleted by hand, and then the record that git would have kept.
std::expected<void, std::string> remove_worktree(const fs::path& repo, const fs::path& worktree,
                                                 const fs::path& arena_folder, const WtInfo& info) {
  if (!within(worktree, arena_folder) || same(worktree, arena_folder) ||
      through_link(worktree, arena_folder))
    return std::unexpected(fmt::format("Refusing to remove {}: it is not inside the arena folder.",
                                       worktree.string()));
  std::error_code ec;
  // --force is needed because git refuses to remove a worktree with modified or untracked files,
  // and a contender normally leaves some. A failure is not reported; it leads to the removal by
  // hand.
  if (fs::is_directory(repo, ec) && run(repo, {"worktree", "remove", "--force", worktree.string()}))
    return {};
  if (auto removed = remove_inside(worktree, arena_folder); !removed) return removed;
  struct stat st {};
  // With no record known, or none left on disk, the removed folder was all there was.
  if (info.admin_dir.empty() || ::lstat(info.admin_dir.c_str(), &st) != 0) return {};
  const fs::path admin = info.admin_dir;
  // The record lies in the user's repository, so it must pass every test: a real directory,
  // directly inside the common folder's "worktrees", and naming a path in the arena folder. With
  // /p/.git as common folder, /p/.git/worktrees/1 passes the second test, while /p/.git itself
  // does not.
  bool looks = !S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode) &&
               same(admin.parent_path(), fs::path(info.common_dir) / "worktrees");
  if (looks) {
    const std::string content = read_gitdir(admin);
    looks = !content.empty() && within(fs::path(trimmed(content)), arena_folder);
  }
  // The worktree is gone at this point; the error concerns the record alone.
  if (!looks)
    return std::unexpected(fmt::format(
        "Left git's record {} alone: it does not look like an arena worktree's.", info.admin_dir));
  if (!proc::temp::remove_tree(admin, ec))
    return std::unexpected(fmt::format("Could not delete {}: {}", info.admin_dir, ec.message()));
  return {};
}

bool remove_moved_records(const std::vector<fs::path>& repos, const fs::path& worktree) {
  bool found = false;
  for (const auto& repo : repos) {
    std::error_code ec;
    const fs::path records = repo / ".git" / "worktrees";
    // symlink_status does not follow a link, so a linked "worktrees" is passed over, as is a
    // project that has none.
    if (fs::symlink_status(records, ec).type() != fs::file_type::directory) continue;
    // Matches are gathered first and deleted after the walk, so the directory does not change
    // under its iterator.
    std::vector<fs::path> matching;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
      // git writes the path of the worktree's ".git" file.
      const fs::path named(trimmed(read_gitdir(it->path())));
      // A gitdir of /arenas/7/1/.git matches the worktree /arenas/7/1 through its parent. A record
      // that names the worktree directly matches too.
      if (!named.empty() && (same(named.parent_path(), worktree) || same(named, worktree)))
        matching.push_back(it->path());
    }
    for (const auto& record : matching) {
      proc::temp::remove_tree(record);
      found = true;
    }
  }
  return found;
}

// Expects one NUL-ended field per file, "added TAB removed TAB path", which holds because diff()
// turns renames off; a rename would spread over several fields. "3 TAB 1 TAB src/a.c" adds 3 and 1
// to the totals, while a binary file's "- TAB - TAB x.png" adds 0 and 0 but still counts as a
// file.
DiffStats parse_numstat(std::string_view output, std::vector<std::string>* names) {
  DiffStats stats;
  for (std::string_view piece : text::nul_fields(output)) {
    FileStat file;
    const auto tab1 = piece.find('\t');
    file.added = count(piece.substr(0, tab1));
    if (tab1 != std::string_view::npos) {
      const auto tab2 = piece.find('\t', tab1 + 1);
      file.removed = count(piece.substr(
          tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1));
      if (tab2 != std::string_view::npos) {
        // The name runs from the second tab to the end, so a tab inside a file name stays part of
        // it.
        const std::string_view name = piece.substr(tab2 + 1);
        file.path = text::valid_utf8(name);
        if (names) names->emplace_back(name);
      }
    }
    ++stats.files;
    stats.added += file.added;
    stats.removed += file.removed;
    stats.per_file.push_back(std::move(file));
  }
  return stats;
}

// Walks the output of "git diff --raw -z" in pairs, the modes and hashes in one field and the path
// in the next. A field without a partner ends the walk.
std::vector<std::string> parse_gitlinks(std::string_view output) {
  std::vector<std::string> paths;
  const auto parts = text::nul_fields(output);
  for (std::size_t i = 0; i < parts.size();) {
    std::string_view meta = parts[i];
    if (i + 1 >= parts.size()) break;
    const std::string_view path = parts[i + 1];
    i += 2;
    meta = text::ascii_trim_start(meta, ":");
    // 160000 is git's mode for a nested repository's commit. Any word of the metadata may match,
    // so both the old and the new mode count: a nested repository that was added, changed or
    // removed is reported.
    bool link = false;
    for (std::size_t at = 0; at <= meta.size();) {
      std::size_t end = meta.find(' ', at);
      if (end == std::string_view::npos) end = meta.size();
      link = link || meta.substr(at, end - at) == "160000";
      at = end + 1;
    }
    if (link) paths.push_back(text::valid_utf8(path));
  }
  return paths;
}

std::expected<std::vector<std::string>, std::string>
filtered_paths(const fs::path& worktree, const std::string& admin_dir,
               const std::vector<std::string>& paths) {
  // Nothing changed, so no git is started.
  if (paths.empty()) return std::vector<std::string>{};
  auto options = wt_cmd(worktree, admin_dir);
  if (!options) return std::unexpected(std::move(options.error()));
  // The paths go through standard input, so their number is not bound by the length limit of a
  // command line. With -z they end in NUL, which keeps names with newlines whole.
  for (const char* arg : {"check-attr", "-z", "--stdin", "filter"})
    options->args.emplace_back(arg);
  std::string input;
  for (const auto& path : paths) {
    input += path;
    input += '\0';
  }
  auto result = fed(std::move(*options), std::move(input));
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->exit.success()) return std::unexpected(std::string("git check-attr failed"));
  const auto fields = text::nul_split(result->out);
  std::vector<std::string> out;
  // The answer comes in threes: path, attribute, value. "a.bin", "filter", "lfs" reports a.bin,
  // while "unspecified" and "unset" mean that no filter applies. An incomplete group at the end is
  // ignored.
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    if (fields[i + 2] != "unspecified" && fields[i + 2] != "unset")
      out.push_back(text::valid_utf8(fields[i]));
  return out;
}

namespace {

// The binary-capable patch, read up to one byte past the cap; git is killed
// as soon as that byte arrives.
std::expected<std::pair<std::string, bool>, std::string>
read_patch(const fs::path& worktree, const std::string& admin_dir, const std::string& base) {
  auto options = wt_cmd(worktree, admin_dir);
  if (!options) return std::unexpected(std::move(options.error()));
  // The options keep the patch readable for apply_patch(): binary content is included, a move
  // appears as a deletion and an addition, and neither external diff tools, text conversion nor
  // colour codes can alter it.
  for (const char* arg :
       {"diff", "--binary", "--no-renames", "--no-ext-diff", "--no-textconv", "--no-color"})
    options->args.emplace_back(arg);
  options->args.push_back(base);
  options->streaming = true;
  auto child = proc::Child::spawn(*options);
  if (!child) return std::unexpected(spawn_err(child.error()));
  child->take_input().close();
  // Error output is drained and dropped.
  std::thread errors([reader = child->take_errors()]() mutable {
    while (reader.next()) {
    }
  });
  // Joins on every return below. A std::thread destroyed while still joinable would end the
  // program.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{errors};
  const int fd = child->take_output_fd();
  if (fd < 0) return std::unexpected(std::string("no git output"));
  std::string patch;
  bool cut_short = false;
  char buffer[65536];
  // The one extra byte tells a patch of exactly 2,097,152 bytes, which is complete, from a longer
  // one. With 2,097,000 bytes read, `want` is 153, so the patch cannot grow further than one byte
  // past the cap.
  while (patch.size() <= kPatchCap) {
    const std::size_t want = std::min(sizeof buffer, kPatchCap + 1 - patch.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    patch.append(buffer, static_cast<std::size_t>(n));
  }
  if (patch.size() > kPatchCap) {
    patch.resize(kPatchCap);
    cut_short = true;
    (void)child->kill_group();
  }
  ::close(fd);
  auto exit = wait_end(*child);
  if (!exit) return std::unexpected(std::move(exit.error()));
  // A git killed at the cap does not end with success, so its exit counts only when the patch was
  // read to the end.
  if (!cut_short && !exit->success()) return std::unexpected(std::string("git diff failed"));
  return std::pair{std::move(patch), cut_short};
}

} // namespace

std::expected<Diff, std::string> diff(const fs::path& worktree, const std::string& base,
                                      const std::string& admin_dir) {
  // With -N git notes untracked files in the index without their content, which is what makes the
  // diffs against `base` list them. It writes the index, so it must finish before the three
  // readers start.
  if (auto added = wt_run(worktree, admin_dir, {"add", "-A", "-N", "."}); !added)
    return std::unexpected(std::move(added.error()));
  // The three diffs only read (no optional locks), so they run side by side;
  // the first failure in the order of the steps is the answer.
  const std::vector<std::string> plain = {"--no-renames", "--no-ext-diff", "--no-textconv"};
  // Each thread fills one of these, and they are read only after the joins.
  std::expected<std::string, std::string> numstat, raw;
  std::thread numstat_thread([&] {
    numstat = wt_run(worktree, admin_dir,
                     {"diff", "--numstat", "-z", plain[0], plain[1], plain[2], base});
  });
  std::thread raw_thread([&] {
    raw = wt_run(worktree, admin_dir, {"diff", "--raw", "-z", plain[0], plain[1], plain[2], base});
  });
  auto patch = read_patch(worktree, admin_dir, base);
  // Both joins come before the first return, because the threads use this function's locals by
  // reference.
  numstat_thread.join();
  raw_thread.join();
  if (!numstat) return std::unexpected(std::move(numstat.error()));
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!patch) return std::unexpected(std::move(patch.error()));
  std::vector<std::string> paths;
  Diff out{.summary = parse_numstat(*numstat, &paths),
           .patch = std::move(patch->first),
           .cut_short = patch->second};
  // Has to wait for numstat, whose raw names it asks about.
  auto filtered = filtered_paths(worktree, admin_dir, paths);
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  out.filtered = std::move(*filtered);
  out.nested = parse_gitlinks(*raw);
  return out;
}

// Compares HEAD first, then the content of the tracked files. Untracked files are not part of the
// comparison.
std::expected<void, std::string> check_start_state(const fs::path& project, const std::string& base,
                                                   const std::string& head) {
  auto now = text(project, {"rev-parse", "--verify", "HEAD"});
  if (!now) return std::unexpected(std::move(now.error()));
  if (*now != head)
    return std::unexpected(std::string("The project's HEAD moved since the arena started."));
  // A base made by "stash create" has no branch or ref pointing to it, so git's garbage collection
  // may remove it; that case gets its own sentence.
  auto start_tree = text(project, {"rev-parse", fmt::format("{}^{{tree}}", base)});
  if (!start_tree)
    return std::unexpected(
        std::string("The arena's starting snapshot is gone from the repository."));
  // Records the present tracked changes as a commit without touching files or refs, and prints
  // nothing when there are none. Trees are compared rather than commits, because two such commits
  // of the same files differ in their time.
  auto stash = text(project, {"stash", "create"});
  if (!stash) return std::unexpected(std::move(stash.error()));
  auto tree = text(project, {"rev-parse", stash->empty() ? std::string("HEAD^{tree}")
                                                         : fmt::format("{}^{{tree}}", *stash)});
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (*tree != *start_tree)
    return std::unexpected(
        std::string("Tracked files in the project changed since the arena started."));
  return {};
}

std::expected<void, std::string> apply_with(const fs::path& project,
                                            const std::vector<std::string>& extra,
                                            const std::string& patch) {
  proc::Options options{
      .program = "git", .args = with_settings({"-C", project.string(), "apply"}), .env = kEnv};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  auto result = fed(std::move(options), patch);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->exit.success()) return {};
  // Only git's own error text comes back; the callers add the context.
  return std::unexpected(trimmed(result->err));
}

std::expected<void, std::string> apply_patch(const fs::path& project, const std::string& patch) {
  // The check writes nothing, so a patch that does not fit is turned down before a file is
  // touched. "nowarn" is given both times, so that the user's whitespace setting for apply cannot
  // reject or alter the contender's lines.
  if (auto checked = apply_with(project, {"--check", "--whitespace=nowarn"}, patch); !checked)
    return checked;
  return apply_with(project, {"--whitespace=nowarn"}, patch);
}

} // namespace arena_agents::git
