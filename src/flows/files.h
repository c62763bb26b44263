// Flows on disk under the data directory's folder `flows`: the editor's
// autosave (`current.json`), saved flows (`saved/`), the user's templates
// (`templates/`), the built-in templates held in the program, and the run
// history kept in the main database.
//
// No state in memory: every call reads or writes its files. Writes go to the
// target's ".json.tmp" sibling and are renamed over it; writes to one target
// are serialised within the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flows/model.h"
#include "store/sqlite.h"

namespace flows::files {

using model::Json;
namespace fs = std::filesystem;

// One entry of the saved-flow list, and the answer of a save.
struct SavedFlow {
  std::string file; // the file's stem
  std::string name;
  std::uint64_t nodes = 0;
  std::string updated_at; // empty when the time cannot be read
};

// One template file.
struct TemplateFile {
  std::string name;
  std::string blurb;
  model::Flow flow;
};

// One entry of the template list.
struct TemplateInfo {
  std::string id; // "builtin.{id}" or "user.{file}"
  std::string name;
  std::string blurb;
  std::string category; // "BUILT-IN" or "MINE"
  std::optional<std::string> file;
  model::Flow flow;
};

// One entry of the embedded built-in list.
struct Builtin {
  std::string id;
  std::string name;
  std::string blurb;
  model::Flow flow;
};

Json to_json(const SavedFlow& saved);
Json to_json(const TemplateFile& file);
Json to_json(const TemplateInfo& info);

// Flow and template files are read and written up to this size.
inline constexpr std::uint64_t kMaxFlowBytes = 16 * 1024 * 1024;

// The file-name stem for a name: letters, marks and digits of every script,
// spaces, "-" and "_" only, in NFC, single spaces between words, at most 80
// characters and 200 bytes; `fallback` when nothing is left.
std::string safe_name(std::string_view name, std::string_view fallback);
// The stem by the earlier rule, which kept ASCII letters and digits only;
// files saved under it keep their names.
std::string old_safe_name(std::string_view name, std::string_view fallback);
// The saved-flow stem a save of `name` writes: `opened_from` when that is
// the name's stem by the earlier rule, else the safe name.
std::string save_stem(std::string_view name, const std::optional<std::string>& opened_from);
// "That is not a valid flow file name." unless `file` is its own safe name.
std::expected<void, std::string> check_file(std::string_view file);
// Creates the missing folders, writes the ".json.tmp" sibling, syncs it and
// renames it onto `path`; "The flow is too large to save (over 16 MiB)."
// past `kMaxFlowBytes`.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes);
// One flow with its wires pruned; "Could not read {path}: it is not a
// regular file." or "...: it is larger than 16 MiB." before any parsing.
std::expected<model::Flow, std::string> read_flow(const fs::path& path);
// The folder's entries named "*.json", sorted; empty when it cannot be listed.
std::vector<fs::path> json_files(const fs::path& folder);
std::vector<SavedFlow> list_saved(const fs::path& saved_folder);
// The last-modification time (see `model::timestamp`), empty when unreadable.
std::string modified(const fs::path& path);
// The saved flow that saving `name` would replace, if any.
std::optional<SavedFlow> save_conflict(const fs::path& flows_folder, std::string_view name,
                                       const std::optional<std::string>& opened_from);
std::vector<TemplateInfo> list_user_templates(const fs::path& templates_folder);
// The eleven templates the program carries, as embedded.
std::vector<TemplateInfo> builtin_templates();

// Stores one run record and keeps the newest 30; the caller holds the main
// database's lock. The error is the database's or the writer's message.
std::expected<void, std::string> history_add(store::sqlite::Connection& db,
                                             const model::RunRecord& record);
// The newest `limit` run records, unreadable rows skipped.
std::expected<std::vector<model::RunRecord>, std::string>
history_list(store::sqlite::Connection& db, std::uint32_t limit);
std::expected<void, std::string> history_clear(store::sqlite::Connection& db);

} // namespace flows::files

namespace types {
template <> std::expected<flows::files::SavedFlow, std::string> read(const Json& value);
template <> std::expected<flows::files::TemplateFile, std::string> read(const Json& value);
template <> std::expected<flows::files::TemplateInfo, std::string> read(const Json& value);
template <> std::expected<flows::files::Builtin, std::string> read(const Json& value);
} // namespace types
