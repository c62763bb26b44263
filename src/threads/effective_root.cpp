/*
 * Turns a run id into the canonical folder the run works in, by way of its `threads` row. The
 * query's columns are read by position, and the result goes through agent::paths::canonical_root
 * whether it came from the row or from the project path.
 */
#include "threads/effective_root.h"

#include <fmt/format.h>
#include <utf8.h>

#include "agent/paths.h"
#include "store/db.h"

namespace threads {

std::expected<std::filesystem::path, std::string> effective_root(store::sqlite::Connection& db,
                                                                 std::string_view run_id,
                                                                 std::string_view project_path) {
  auto statement =
      db.cached("SELECT path, subdir, branch, removed_at FROM threads WHERE run_id = ?1");
  if (!statement) return std::unexpected(store::db_err(statement.error()));
  if (auto bound = statement->bind(1, run_id); !bound)
    return std::unexpected(store::db_err(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(store::db_err(row.error()));
  // No row means the run never had a copy of its own, so it works in the project folder.
  if (!*row) return agent::paths::canonical_root(project_path);
  auto path = statement->text(0);
  auto subdir = statement->text(1);
  auto branch = statement->text(2);
  // removed_at may be NULL: the outer value reports a failed read, the inner one whether a removal
  // time is set.
  auto removed = statement->optional_text(3);
  if (!path || !subdir || !branch || !removed)
    return std::unexpected(store::db_err(!path     ? path.error()
                                         : !subdir ? subdir.error()
                                         : !branch ? branch.error()
                                                   : removed.error()));
  if (*removed)
    return std::unexpected(fmt::format(
        "This run's copy was removed. Its branch {} is still in your repository.", *branch));
  std::filesystem::path root = *path;
  if (!subdir->empty()) root /= *subdir;
  std::string text;
  const std::string raw = root.string();
  // canonical_root is given text, so bytes that are not valid UTF-8 are replaced first.
  utf8::replace_invalid(raw.begin(), raw.end(), std::back_inserter(text));
  return agent::paths::canonical_root(text);
}

} // namespace threads
