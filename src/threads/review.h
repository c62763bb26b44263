// Reviewing a run's changes hunk by hunk and undoing single hunks.
//
// A review compares the commit the run started from (its copy's base, or
// HEAD for a run in the project folder itself) with the files as they are now;
// files git does not track are shown as wholly added. Every hunk carries a
// short hash of its text, and an undo re-derives the file's hunks and refuses
// unless the hunk is still there unchanged. Nothing is kept between calls.
// Everything here blocks on git and files: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace state {
struct AppState;
}

namespace threads::review {

// What a review covers; derived anew for every listing and undo.
struct Scope {
  std::filesystem::path root;       // the repository's top folder, canonical
  std::string prefix;               // the run folder under `root`, "/"-terminated, or empty
  std::string base;                 // the commit compared with
  std::vector<std::string> created; // repository-relative, in event order
  std::optional<std::vector<std::string>> paths; // in place: the recorded files only
  bool in_place = false;
};

struct HunkLine {
  std::string kind; // "+", "-" or " "
  std::string text;
};

struct Hunk {
  std::uint64_t id = 0; // position within the file, from 0
  std::string hash;     // 16 hexadecimal digits over the hunk's text
  std::string header;   // the whole "@@" line
  std::uint64_t new_start = 1;
  std::vector<HunkLine> lines;
};

struct FileReview {
  std::string path;
  std::string kind; // "modified", "added", "deleted" or "untracked"
  bool binary = false;
  std::vector<Hunk> hunks;
  // Not serialised: git's name was not UTF-8, and `path` shows it with U+FFFD.
  bool replaced = false;
  // Not serialised: the file's diff header lines (without line breaks) and
  // each hunk's text, as decoded text and as git's bytes. Patches are written
  // from the bytes, so undoing a hunk puts back exactly what was there.
  std::vector<std::string> header_lines;
  std::vector<std::string> hunk_texts;
  std::vector<std::string> raw_header_lines;
  std::vector<std::string> raw_hunk_texts;
};

struct Review {
  std::vector<FileReview> files;
  bool in_place = false;
  std::optional<std::string> note;
};

struct Undone {
  std::string path; // as the caller gave it
  std::uint64_t hunk = 0;
  bool deleted_file = false;
};

types::Json to_json(const HunkLine& line);
types::Json to_json(const Hunk& hunk);
types::Json to_json(const FileReview& file);
types::Json to_json(const Review& review);
types::Json to_json(const Undone& undone);

// Untracked files this large or larger are shown as binary, unread.
inline constexpr std::uintmax_t kMaxUntrackedBytes = 204'801;

// The first 16 hexadecimal digits of the text's SHA-256.
std::string hash(std::string_view text);
// The path of a "--- " or "+++ " line's rest when it starts with `prefix`
// ("a/" or "b/"), with git's C quoting or its terminating tab undone.
// `replaced`, when given, is set when git's bytes were not UTF-8.
std::optional<std::string> side_path(std::string_view text, std::string_view prefix,
                                     bool* replaced = nullptr);
// The files and hunks of git's diff output (raw bytes); paths as git wrote them.
std::vector<FileReview> parse(std::string_view diff);

std::expected<Scope, std::string> scope_of(state::AppState& app, std::string_view run_id);
// The changed files of the scope (repository-relative), or of one path only.
std::expected<std::vector<FileReview>, std::string>
hunks(const std::string& git, const Scope& scope, const std::optional<std::string>& only = {});

// `review_hunks`: paths relative to the run's folder.
std::expected<Review, std::string> review_in(state::AppState& app, std::string_view run_id);
// `review_undo_hunk`: `file` relative to the run's folder.
std::expected<Undone, std::string> undo_in(state::AppState& app, std::string_view run_id,
                                           std::string_view file, std::uint64_t hunk_id,
                                           std::string_view hunk_hash, bool confirm_delete);

} // namespace threads::review
