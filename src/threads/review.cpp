/*
 * Shows what a run changed as files and hunks, and undoes one hunk at a time. scope_of settles
 * which repository, base commit and paths belong to the run; hunks runs git inside that scope and
 * has parse split the diff; review_in shows the result, and undo_in builds it anew to find the
 * hunk asked for. Nothing is kept between those two calls, so a hunk is recognised by its index
 * and hash. Text is carried twice: decoded for display and hashing, and as git's own bytes for the
 * patch.
 */
#include "threads/review.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/registry.h"
#include "agent/view.h"
#include "bounded/bounded.h"
#include "core/state.h"
#include "proc/temp.h"
#include "runs/load.h"
#include "runs/store.h"
#include "ship/inspect.h"
#include "store/clock.h"
#include "store/db.h"
#include "text/text.h"
#include "threads/thread.h"

namespace threads::review {
namespace fs = std::filesystem;
namespace {

// Covers every mismatch in undo_in: the file is no longer in the diff, the index is past its
// hunks, or the hash differs.
constexpr std::string_view kMovedOn =
    "This change moved on since you opened the review. Reopen REVIEW CHANGES and try again.";

// A name git holds that a text cannot: the review shows it replaced.
std::string not_utf8(std::string_view file) {
  return fmt::format("The name of {} is not valid UTF-8, so its changes cannot be undone here. "
                     "Rename the file, or undo them with git.",
                     file);
}

std::string cut_message(std::string_view command) {
  return fmt::format("git {} printed more than 8 MiB, so its output was not used.", command);
}

std::string join(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The number after the header's first "+", up to ",", " " or "+"; 1 otherwise.
std::uint64_t new_start_of(std::string_view header) {
  const auto plus = header.find('+');
  if (plus == std::string_view::npos) return 1;
  std::string_view rest = header.substr(plus + 1);
  // For "@@ -10,3 +12,4 @@" the rest is "12,4 @@", cut at the comma to "12". With no separator
  // find_first_of gives npos, and min() keeps the whole rest.
  rest = rest.substr(0, std::min(rest.find_first_of(", +"), rest.size()));
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow.
  if (rest.empty() || rest.size() > 19) return 1;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Splits off the marker: "-old\r" becomes kind "-" and text "old". An empty line counts as empty
// context.
HunkLine line_of(std::string_view raw) {
  std::string kind = " ";
  if (!raw.empty() && (raw.front() == '+' || raw.front() == '-')) kind = std::string(1, raw[0]);
  std::string_view text = raw.empty() ? raw : raw.substr(1);
  text = text::ascii_trim_end(text, "\r");
  return HunkLine{.kind = std::move(kind), .text = std::string(text)};
}

// "{header}\n{body lines joined by \n}\n"
std::string hunk_text(const std::string& header, const std::vector<std::string>& body) {
  // Room for the header, two newlines and one newline per body line. That is exact for an empty
  // body and one byte too many otherwise, so the string does not grow while it is filled.
  std::size_t size = header.size() + 2;
  for (const auto& line : body)
    size += line.size() + 1;
  std::string text;
  text.reserve(size);
  text += header;
  text += '\n';
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) text += '\n';
    text += body[i];
  }
  text += '\n';
  return text;
}

// The hunk being collected by parse, in two parallel copies: the decoded one is shown and hashed,
// the raw one goes into the patch. Both bodies grow together, line for line.
struct OpenHunk {
  std::string header;
  std::string raw_header;
  std::vector<std::string> body;
  std::vector<std::string> raw_body;
};

// Moves the collected hunk into the last file and clears `open`; with none open it does nothing,
// so parse may call it at every boundary.
void close_hunk(std::vector<FileReview>& files, std::optional<OpenHunk>& open) {
  if (!open) return;
  // A hunk is opened only inside a file (a "diff --git" line came first).
  FileReview& file = files.back();
  const std::string text = hunk_text(open->header, open->body);
  // The id is the hunk's index in its file, which undo_in uses as a subscript. The hash covers the
  // header too, so a hunk that only moved to other line numbers gets a new hash.
  Hunk hunk{.id = file.hunks.size(),
            .hash = hash(text),
            .header = open->header,
            .new_start = new_start_of(open->header),
            .lines = {}};
  for (const auto& line : open->body)
    if (!line.starts_with('\\')) hunk.lines.push_back(line_of(line));
  // These three lists are filled together and share one index; reverse relies on that for
  // raw_hunk_texts.
  file.hunks.push_back(std::move(hunk));
  file.hunk_texts.push_back(text);
  file.raw_hunk_texts.push_back(hunk_text(open->raw_header, open->raw_body));
  open.reset();
}

// Each line of `text` split at "\n", without a final empty piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": inner
  // empty lines stay, and the last newline adds nothing.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The untracked file as one wholly added hunk, or binary.
FileReview untracked(const fs::path& root, const std::string& path) {
  // Starts out as binary, so each early return below yields an entry without hunks, which undo_in
  // cannot match.
  FileReview file{.path = path, .kind = "untracked", .binary = true};
  auto read = bounded::read(root / path, {.cap = kMaxUntrackedBytes - 1});
  if (!read) return file;
  const std::string content = std::move(*read);
  // A NUL byte or invalid UTF-8 means the content cannot be shown as lines.
  if (content.find('\0') != std::string::npos || !text::is_utf8(content)) return file;
  file.binary = false;
  std::vector<std::string> body;
  Hunk hunk{.id = 0, .hash = {}, .header = {}, .new_start = 1, .lines = {}};
  for (auto line : split_lines(content)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    body.push_back(fmt::format("+{}", line));
    hunk.lines.push_back(HunkLine{.kind = "+", .text = std::string(line)});
  }
  // Three lines give "@@ -0,0 +1,3 @@". An empty file still gets one hunk, "@@ -0,0 +1,0 @@" with
  // no lines, so it too can be deleted; undo_in looks for the "@@ -0,0 " start.
  hunk.header = fmt::format("@@ -0,0 +1,{} @@", body.size());
  const std::string text = hunk_text(hunk.header, body);
  hunk.hash = hash(text);
  file.hunks.push_back(std::move(hunk));
  file.hunk_texts.push_back(text);
  file.raw_hunk_texts.push_back(text);
  return file;
}

// The path relative to the run folder `from`, "/"-separated.
std::string recorded_path(const std::string& path, const fs::path& from) {
  // With `from` as /w/app, "/w/app/src/a.cpp" becomes "src/a.cpp". An absolute path outside the
  // folder stays absolute, and a relative one is kept apart from decoding and separators.
  std::string out = path;
  const fs::path given(path);
  if (given.is_absolute() && agent::paths::within(given, from))
    out = agent::paths::rel(from, given);
  out = text::valid_utf8(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool working(const std::string& state) {
  return state == "running" || state == "waiting_approval";
}

// An error means git gave no result at all; a git that ran and failed comes back as a value with
// `ok` false, which the caller has to check.
std::expected<ship::proc::Out, std::string> run_git(const std::string& git, const fs::path& dir,
                                                    const std::vector<std::string>& args) {
  return ship::proc::run(git, dir, args, ship::core::kGitEnv, 60);
}

// Records the undo in the run's log: through the live session, or appended
// to the stored run. A failure here does not undo the undo.
void record_note(state::AppState& app, std::string_view run_id, std::string text) {
  // A live session takes the note itself. The database is locked only when there is none, and a
  // run that cannot be loaded gets no note.
  if (auto session = app.agents->get(run_id)) {
    (*session)->emit(types::AgentEvent::Note{.text = std::move(text)});
    return;
  }
  auto db = app.db->lock();
  if (auto loaded = runs::load_run(db.conn(), run_id))
    (void)runs::push_event(db.conn(), std::string(run_id), loaded->summary,
                           types::AgentEvent::Note{.text = std::move(text)});
}

// Reverses one hunk from a patch of git's own bytes, after a dry run.
std::expected<void, std::string> reverse(const std::string& git, const fs::path& root,
                                         const FileReview& file, std::size_t index) {
  // The file's header lines say which file to patch, and a single hunk follows them, so the other
  // hunks of the file stay as they are.
  const std::string patch =
      fmt::format("{}\n{}", join(file.raw_header_lines), file.raw_hunk_texts[index]);
  auto written = proc::temp::Entry::holding(proc::temp::kHunk, patch);
  if (!written)
    return std::unexpected(fmt::format("Could not write the patch: {}", written.error()));
  const std::string patch_file = written->path().string();
  // The lambda gathers every outcome of the two git calls, so the patch file is removed below
  // whether they succeed or fail.
  auto result = [&]() -> std::expected<void, std::string> {
    // The dry run changes nothing and lets a hunk that no longer fits be reported as such, apart
    // from a failure of the real apply.
    auto check = run_git(git, root, {"apply", "-R", "--check", "--whitespace=nowarn", patch_file});
    if (!check) return std::unexpected(std::move(check.error()));
    if (!check->ok)
      return std::unexpected(
          fmt::format("This hunk cannot be undone cleanly (the file changed since): {}",
                      ship::core::tail(check->std_err)));
    auto applied = ship::core::git(git, root, {"apply", "-R", "--whitespace=nowarn", patch_file});
    if (!applied) return std::unexpected(std::move(applied.error()));
    return {};
  }();
  written->remove();
  return result;
}

// Deletes a file git does not track, reached from the root one folder at a
// time without following links; a link itself is removed as a file, and a
// file already gone counts as deleted.
std::expected<void, std::string> remove_untracked(const fs::path& root, const std::string& path) {
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("Could not delete {}: {}", path, reason));
  };
  auto parent = agent::paths::open_parent(root, root / path);
  // A linked folder is reported before the error number is looked at, as it has its own message
  // and must not pass for a missing file.
  if (!parent && parent.error().linked)
    return std::unexpected(
        fmt::format("{}: a folder on its path is a symbolic link now, left alone", path));
  if (!parent && parent.error().error == ENOENT) return {}; // already gone
  if (!parent) return refuse(std::system_category().message(parent.error().error));
  // The name is resolved against the folder already opened, so the path is not walked a second
  // time. With flags 0, unlinkat does not remove a directory.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT)
    return refuse(std::system_category().message(errno));
  return {};
}

} // namespace

types::Json to_json(const HunkLine& line) {
  return types::Json{{"kind", line.kind}, {"text", line.text}};
}

types::Json to_json(const Hunk& hunk) {
  types::Json lines = types::Json::array();
  for (const auto& line : hunk.lines)
    lines.push_back(to_json(line));
  return types::Json{{"id", hunk.id},
                     {"hash", hunk.hash},
                     {"header", hunk.header},
                     {"new_start", hunk.new_start},
                     {"lines", std::move(lines)}};
}

// Header lines, patch texts and the `replaced` flag are left out: undo_in gets them by running git
// again, not from the client.
types::Json to_json(const FileReview& file) {
  types::Json hunks = types::Json::array();
  for (const auto& hunk : file.hunks)
    hunks.push_back(to_json(hunk));
  return types::Json{{"path", file.path},
                     {"kind", file.kind},
                     {"binary", file.binary},
                     {"hunks", std::move(hunks)}};
}

types::Json to_json(const Review& review) {
  types::Json files = types::Json::array();
  for (const auto& file : review.files)
    files.push_back(to_json(file));
  // An absent note is written as JSON null, so the key is present in each review.
  return types::Json{{"files", std::move(files)},
                     {"in_place", review.in_place},
                     {"note", review.note ? types::Json(*review.note) : types::Json()}};
}

types::Json to_json(const Undone& undone) {
  return types::Json{
      {"path", undone.path}, {"hunk", undone.hunk}, {"deleted_file", undone.deleted_file}};
}

std::string hash(std::string_view text) {
  // Review and undo both hash through here; they must agree on the text and on the 16 characters
  // kept, or no hunk would match.
  return ship::core::sha(text).substr(0, 16);
}

// Reads the name from a "---" or "+++" line. Git puts names with special characters in quotes with
// C-style escapes, so "b/a\303\251.txt" in quotes is decoded to bytes before the prefix is taken
// off. `replaced` is written only for a quoted name, so the caller sets it beforehand.
std::optional<std::string> side_path(std::string_view text, std::string_view prefix,
                                     bool* replaced) {
  text = text::ascii_trim_end(text, "\r");
  std::string path;
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    const std::string_view quoted = text.substr(1, text.size() - 2);
    std::string bytes;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      const char c = quoted[i];
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (c != '\\' || i + 1 == quoted.size()) {
        bytes += c;
        continue;
      }
      const char next = quoted[++i];
      if (next >= '0' && next <= '7') {
        unsigned value = 0;
        std::size_t digits = 0;
        // Up to three octal digits make one byte: 303 is 3*64 + 0*8 + 3 = 195, or 0xC3.
        while (digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7') {
          value = value * 8 + static_cast<unsigned>(quoted[i] - '0');
          ++i;
          ++digits;
        }
        // The digit loop stops one past the last digit and the for loop steps again, so without
        // this the next character would be skipped.
        --i;
        // Three octal digits reach 511, more than a byte holds; those above 255 become "?".
        bytes += value > 255 ? '?' : static_cast<char>(value);
      } else if (next == 'n') {
        bytes += '\n';
      } else if (next == 't') {
        bytes += '\t';
      } else if (next == 'r') {
        bytes += '\r';
      } else {
        bytes += next;
      }
    }
    if (replaced) *replaced = !text::is_utf8(bytes);
    path = text::valid_utf8(bytes);
  } else {
    // Git ends an unquoted name that contains a space with a tab, which is not part of the name.
    if (text.ends_with('\t')) text.remove_suffix(1);
    path = std::string(text);
  }
  // "/dev/null", the missing side of an added or deleted file, has no such prefix and gives
  // nullopt.
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

// Reads line by line in two states. After "diff --git" come header lines; from the first "@@" on,
// lines belong to the hunk until the next "@@" or "diff --git". Body lines begin with a space,
// "+", "-" or "\", so they cannot be taken for either start.
std::vector<FileReview> parse(std::string_view diff) {
  std::vector<FileReview> files;
  std::optional<OpenHunk> open;
  // Most diffs are valid UTF-8 throughout: then no line needs decoding.
  const bool valid = text::is_utf8(diff);
  for (std::string_view raw : split_lines(diff)) {
    const std::string line = valid ? std::string(raw) : text::valid_utf8(raw);
    if (line.starts_with("diff --git ")) {
      close_hunk(files, open);
      files.push_back(FileReview{.path = {}, .kind = "modified", .binary = false});
      files.back().header_lines.push_back(line);
      files.back().raw_header_lines.emplace_back(raw);
      continue;
    }
    if (files.empty()) continue;
    if (line.starts_with("@@")) {
      close_hunk(files, open);
      open = OpenHunk{.header = line, .raw_header = std::string(raw), .body = {}, .raw_body = {}};
      continue;
    }
    // This comes before the header tests because a deleted line "-- x" appears as "--- x" and
    // would otherwise be read as a file name.
    if (open) {
      open->body.push_back(line);
      open->raw_body.emplace_back(raw);
      continue;
    }
    FileReview& file = files.back();
    file.header_lines.push_back(line);
    file.raw_header_lines.emplace_back(raw);
    if (line.starts_with("new file mode")) {
      file.kind = "added";
    } else if (line.starts_with("deleted file mode")) {
      file.kind = "deleted";
    } else if (line.starts_with("Binary files") || line.starts_with("GIT binary patch")) {
      // The "+++" name wins and "---" fills in only while the path is empty. For a deleted file
      // "+++ /dev/null" gives no path, so the one from "--- a/x" stays.
      file.binary = true;
    } else if (line.starts_with("+++ ") || (line.starts_with("--- ") && file.path.empty())) {
      bool quoted_replaced = false;
      if (auto path = side_path(std::string_view(line).substr(4), line[0] == '+' ? "b/" : "a/",
                                &quoted_replaced)) {
        file.path = *path;
        file.replaced = quoted_replaced || line != raw;
      }
    }
  }
  // No boundary follows the last hunk, so it is closed here.
  close_hunk(files, open);
  return files;
}

// Gathers the limits of a review. A run with its own copy is compared with the commit the copy
// started from, and its paths are unset, so everything in the folder counts. A run in the project
// folder is compared with HEAD and held to the paths it recorded, since other edits may lie beside
// its own.
std::expected<Scope, std::string> scope_of(state::AppState& app, std::string_view run_id) {
  // The changed paths in the order the log names them, each once, and those
  // it created, each time.
  std::vector<std::string> changes, created;
  std::unordered_set<std::string> named;
  auto outlined = agent::run_outline(app, run_id, [&](const types::AgentEventRecord& record) {
    const auto* changed = std::get_if<types::AgentEvent::FileChanged>(&record.event);
    if (!changed) return;
    if (changed->kind == "created") created.push_back(changed->path);
    if (named.insert(changed->path).second) changes.push_back(changed->path);
  });
  if (!outlined) return std::unexpected(std::move(outlined.error()));
  std::optional<Thread> thread;
  {
    auto db = app.db->lock();
    thread = get(db.conn(), run_id);
  }
  std::expected<fs::path, std::string> folder;
  {
    auto db = app.db->lock();
    // For a removed copy this fails with its message, so the review ends here.
    folder = effective_root(db.conn(), run_id, outlined->config.project_path);
  }
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto root = ship::core::repo_root("git", agent::paths::text(*folder));
  if (!root) return std::unexpected(std::move(root.error()));

  Scope scope{.root = *root};
  // A folder below the repository root gives a prefix: root /w and folder /w/app make "app/". The
  // closing slash keeps "apple/x" from matching. When both are the same folder the prefix stays
  // empty.
  if (agent::paths::within(*folder, *root) && !agent::paths::same(*folder, *root)) {
    scope.prefix = agent::paths::rel(*root, *folder);
    std::replace(scope.prefix.begin(), scope.prefix.end(), '\\', '/');
    scope.prefix += '/';
  }
  for (const auto& path : created)
    scope.created.push_back(scope.prefix + path);
  if (thread) {
    scope.base = thread->base_sha;
    scope.in_place = false;
    return scope;
  }
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  // Duplicates are dropped after normalising, so an absolute and a relative record of one file
  // count once; the first mention sets the order.
  auto add = [&](const std::string& path) {
    std::string full = scope.prefix + recorded_path(path, *folder);
    if (seen.insert(full).second) paths.push_back(std::move(full));
  };
  for (const auto& path : outlined->view.changed_files)
    add(path);
  for (const auto& path : changes)
    add(path);
  scope.paths = std::move(paths);
  // Changes already committed are equal to HEAD and do not show up in such a review.
  auto head = ship::core::head_sha("git", scope.root);
  if (!head) return std::unexpected(std::move(head.error()));
  scope.base = std::move(*head);
  scope.in_place = true;
  return scope;
}

std::expected<std::vector<FileReview>, std::string>
hunks(const std::string& git, const Scope& scope, const std::optional<std::string>& only) {
  // One revision and no second compares it with the working tree. Fixed context, no colour and no
  // external diff or textconv keep the output a plain patch that git apply can reverse, whatever
  // the user's settings. Without rename detection a moved file is a deletion plus an addition, so
  // each entry has one path.
  std::vector<std::string> args = {"-c",
                                   "core.quotePath=false",
                                   "diff",
                                   "-U3",
                                   "--no-color",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--no-renames",
                                   scope.base,
                                   "--"};
  if (only)
    args.push_back(*only);
  else if (!scope.prefix.empty())
    args.push_back(scope.prefix);
  auto diff = run_git(git, scope.root, args);
  if (!diff) return std::unexpected(std::move(diff.error()));
  if (!diff->ok) {
    std::string error = ship::core::tail(diff->std_err);
    return std::unexpected(error.empty() ? std::string("git diff failed") : std::move(error));
  }
  // A cut diff may end in the middle of a hunk, so none of it is used.
  if (diff->out_cut) return std::unexpected(cut_message("diff"));
  std::vector<FileReview> found;
  for (auto& file : parse(diff->std_out)) {
    // Binary, mode-only and empty-file entries have no "---" or "+++" lines. In "diff --git
    // a/img.png b/img.png" the start is 13 characters and " b/" is found at 20, so the 7
    // characters from 13 on are the path.
    if (file.path.empty()) {
      constexpr std::string_view kStart = "diff --git a/";
      const std::string& first = file.header_lines.front();
      const auto b = first.rfind(" b/");
      if (first.starts_with(kStart) && b != std::string::npos && b >= kStart.size())
        file.path = first.substr(kStart.size(), b - kStart.size());
    }
    if (!file.path.empty()) found.push_back(std::move(file));
  }

  // git diff leaves untracked files out, so they are listed separately. With -z the names come
  // unquoted and end in NUL, which keeps odd names whole.
  auto others = run_git(git, scope.root, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!others) return std::unexpected(std::move(others.error()));
  if (others->out_cut) return std::unexpected(cut_message("ls-files"));
  // Each shown name with git's own (the file is read by it): two names that
  // are not UTF-8 may be shown alike.
  struct Untracked {
    std::string path;
    std::string_view bytes;
  };
  // The byte views point into the output held by `others`, which lives to the end of this
  // function.
  std::vector<Untracked> untracked_files;
  for (const std::string_view bytes : text::nul_fields(others->std_out)) {
    std::string path = text::valid_utf8(bytes);
    if (!only || path == *only) untracked_files.push_back({std::move(path), bytes});
  }

  // The prefix and recorded-path conditions, then one path check for all.
  std::unordered_set<std::string_view> recorded;
  if (scope.paths) recorded.insert(scope.paths->begin(), scope.paths->end());
  auto in_scope = [&](const std::string& path) {
    return (scope.prefix.empty() || path.starts_with(scope.prefix)) &&
           (!scope.paths || recorded.contains(path));
  };
  // Both lists are narrowed before the path check, so only files that could be shown are passed to
  // it.
  std::erase_if(found, [&](const FileReview& file) { return !in_scope(file.path); });
  std::erase_if(untracked_files, [&](const Untracked& file) { return !in_scope(file.path); });
  std::vector<std::string> candidates;
  for (const auto& file : found)
    candidates.push_back(file.path);
  for (const auto& file : untracked_files)
    candidates.push_back(file.path);
  // Results follow the order of the candidates: tracked files first, then untracked ones from
  // found.size() on. Moving files out of `found` does not change its size, so that offset holds.
  const auto checked = ship::core::check_each(git, scope.root, candidates);
  std::vector<FileReview> files;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (checked[i]) files.push_back(std::move(found[i]));
  for (std::size_t i = 0; i < untracked_files.size(); ++i) {
    if (!checked[found.size() + i]) continue;
    Untracked& file = untracked_files[i];
    const std::string name(file.bytes);
    std::error_code ec;
    // symlink_status does not follow links, so a link is skipped and its target is not read; so
    // are directories.
    if (!fs::is_regular_file(fs::symlink_status(scope.root / name, ec))) continue;
    // The file is opened by git's bytes and only then given its shown name. If the two differ, it
    // is marked so that undo_in refuses it.
    files.push_back(untracked(scope.root, name));
    files.back().replaced = name != file.path;
    files.back().path = std::move(file.path);
  }
  // A path in both lists keeps its tracked entry ahead of the untracked one.
  if (files.size() >= 2)
    std::stable_sort(files.begin(), files.end(),
                     [](const FileReview& a, const FileReview& b) { return a.path < b.path; });
  return files;
}

std::expected<Review, std::string> review_in(state::AppState& app, std::string_view run_id) {
  auto scope = scope_of(app, run_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Only an in-place run has `paths` set, hence the fixed in_place. An empty list could match no
  // file, so git is not asked.
  if (scope->paths && scope->paths->empty())
    return Review{
        .files = {},
        .in_place = true,
        .note = "This run didn't record any file changes, so there's nothing to review here."};
  auto files = hunks("git", *scope);
  if (!files) return std::unexpected(std::move(files.error()));
  // Names are shown relative to the run's folder: with prefix "app/", "app/src/a.cpp" becomes
  // "src/a.cpp". undo_in puts the prefix back.
  for (auto& file : *files)
    if (file.path.starts_with(scope->prefix)) file.path.erase(0, scope->prefix.size());
  return Review{.files = std::move(*files), .in_place = scope->in_place, .note = std::nullopt};
}

// Refuses while an agent works, resolves the path, diffs again and checks the hash, and only then
// changes the disk. `file` is the name as review_in showed it.
std::expected<Undone, std::string> undo_in(state::AppState& app, std::string_view run_id,
                                           std::string_view file, std::uint64_t hunk_id,
                                           std::string_view hunk_hash, bool confirm_delete) {
  if (auto session = app.agents->get(run_id); session && working((*session)->summary().state))
    return std::unexpected(
        std::string("That agent run is still working. Wait for it to finish, then review."));
  auto scope = scope_of(app, run_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The first test covers this run; this one covers agents working in the same repository root.
  if (busy_in(*app.agents, scope->root))
    return std::unexpected(std::string(
        "An agent is still working in this folder. Wait for it to finish, then review."));

  const std::string given = scope->prefix + std::string(file);
  auto path = ship::core::check_path("git", scope->root, given);
  if (!path) return std::unexpected(std::move(path.error()));
  // The scope test is made on the path that check_path returned, since that is the form used from
  // here on.
  if ((!scope->prefix.empty() && !path->starts_with(scope->prefix)) ||
      (scope->paths && !contains(*scope->paths, *path)))
    return std::unexpected(fmt::format("Refusing {}: it is outside this run's folder.", given));

  auto files = hunks("git", *scope, *path);
  if (!files) return std::unexpected(std::move(files.error()));
  auto found = std::find_if(files->begin(), files->end(),
                            [&](const FileReview& f) { return f.path == *path; });
  // git finds no file by a shown name it held as other bytes: the whole
  // listing says whether that is why.
  if (found == files->end() && path->find("\xEF\xBF\xBD") != std::string::npos)
    if (auto all = hunks("git", *scope); all)
      if (std::any_of(all->begin(), all->end(),
                      [&](const FileReview& f) { return f.replaced && f.path == *path; }))
        return std::unexpected(not_utf8(file));
  if (found != files->end() && found->replaced) return std::unexpected(not_utf8(file));
  // The index is checked before it is used. Once hunk 0 is undone, the old hunk 1 becomes hunk 0,
  // so a request from the earlier review fails on the range or the hash and does not undo a
  // different hunk.
  if (found == files->end() || hunk_id >= found->hunks.size() ||
      found->hunks[hunk_id].hash != hunk_hash)
    return std::unexpected(std::string(kMovedOn));

  bool deleted = false;
  // A new file whose only hunk is undone has nothing left, so the file itself is deleted.
  if ((found->kind == "added" || found->kind == "untracked") && found->hunks.size() == 1 &&
      found->hunks.front().header.starts_with("@@ -0,0 ")) {
    // The refusal comes before any change, so the same request can be sent again with the
    // confirmation set.
    if (!confirm_delete) {
      // A run with its own copy created every file in it.
      const bool created = !scope->in_place || contains(scope->created, *path);
      return std::unexpected(fmt::format("Undoing this hunk deletes {}{}. Confirm to delete it.",
                                         *path, created ? ", which this run created" : ""));
    }
    // git rm works only on files in the index, so an untracked one is unlinked directly. For an
    // added file, -f removes it even though its content is not committed.
    if (found->kind == "untracked") {
      if (auto removed = remove_untracked(scope->root, *path); !removed)
        return std::unexpected(std::move(removed.error()));
    } else if (auto removed = ship::core::git("git", scope->root, {"rm", "-f", "-q", "--", *path});
               !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    deleted = true;
  } else if (auto reversed = reverse("git", scope->root, *found, hunk_id); !reversed) {
    return std::unexpected(std::move(reversed.error()));
  }

  // Written only after the undo succeeded. The text counts hunks from 1 while the result keeps the
  // index: hunk_id 0 reads "undid hunk 1".
  record_note(app, run_id,
              fmt::format("Review: {} hunk {} of {}",
                          deleted ? "deleted the new file with" : "undid", hunk_id + 1, file));
  return Undone{.path = std::string(file), .hunk = hunk_id, .deleted_file = deleted};
}

} // namespace threads::review
