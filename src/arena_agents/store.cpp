/*
 * Stores arenas as JSON rows in the agent_arenas table and clears away the worktrees and folders
 * that belong to them on disk. Saving also trims old decided rows, and the folder of a trimmed
 * arena then has no record naming it, so a later launch sweeps it up. The launch recovery ties
 * both halves together: it reads the rows, settles interrupted arenas, retries unfinished cleanup
 * and then deletes unnamed folders. It takes a stored "running" state as left over from an earlier
 * process, so it has to run before new arenas start.
 */
#include "arena_agents/store.h"

#include <cstdio>

#include <sys/stat.h>

#include <fmt/format.h>

#include "arena_agents/git.h"
#include "store/chats.h"
#include "text/text.h"

namespace arena_agents {
namespace fs = std::filesystem;

namespace {
// A soft limit: undecided arenas are not trimmed, so the table can hold more rows than this.
constexpr std::int64_t kKept = 50;
} // namespace

std::string db_err(const std::string& error) {
  return fmt::format("Database error: {}", error);
}

// Newest first, with rowid settling equal created_at values. Rows whose JSON does not decode are
// counted, because recover_on_launch must know that some ids are missing from the list.
ReadArenas read_arenas(store::sqlite::Connection& db) {
  ReadArenas out;
  auto statement = db.prepare("SELECT json FROM agent_arenas ORDER BY created_at DESC, rowid DESC");
  if (!statement) return out;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto text = statement->text(0);
    if (!text) continue;
    auto arena = types::read_text<Arena>(*text);
    if (!arena) {
      ++out.undecodable;
      continue;
    }
    out.arenas.push_back(std::move(*arena));
  }
  return out;
}

std::expected<void, std::string> save_arena(store::sqlite::Connection& db, const Arena& arena) {
  const std::string json = types::dump(to_json(arena));
  // A conflict replaces only the JSON, so a resaved arena keeps its created_at column and its
  // place in the order.
  auto upsert = db.prepare("INSERT INTO agent_arenas(id, json, created_at) VALUES (?1,?2,?3) "
                           "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
  if (!upsert) return std::unexpected(db_err(upsert.error()));
  if (auto done = upsert->bind_all(arena.id, json, arena.created_at); !done)
    return std::unexpected(db_err(done.error()));
  if (auto done = upsert->run(); !done) return std::unexpected(db_err(done.error()));
  auto counted = db.prepare("SELECT COUNT(*) FROM agent_arenas");
  if (!counted) return std::unexpected(db_err(counted.error()));
  auto row = counted->step();
  if (!row) return std::unexpected(db_err(row.error()));
  auto count = counted->int64(0);
  if (!count) return std::unexpected(db_err(count.error()));
  // With 53 rows the excess is 3 and the three oldest decided rows go; if just one is decided, 52
  // rows remain.
  std::int64_t excess = *count - kKept;
  if (excess <= 0) return {};
  // Ids are gathered first and deleted after the scan, so the table does not change under the
  // running SELECT.
  std::vector<std::string> doomed;
  {
    auto rows = db.prepare("SELECT id, json FROM agent_arenas ORDER BY created_at ASC, rowid ASC");
    if (!rows) return std::unexpected(db_err(rows.error()));
    while (excess > 0) {
      auto next = rows->step();
      if (!next) return std::unexpected(db_err(next.error()));
      if (!*next) break;
      auto id = rows->text(0);
      auto text = rows->text(1);
      // The arena being saved is passed over, even when it is the oldest decided one.
      if (!id || !text || *id == arena.id) continue;
      // Only the state field matters here, so a row need not decode as a full Arena to be trimmed.
      auto value = types::parse_lenient(*text);
      if (!value || !value->is_object()) continue;
      auto state = value->find("state");
      if (state == value->end() || !state->is_string()) continue;
      if (*state != "accepted" && *state != "discarded") continue;
      doomed.push_back(std::move(*id));
      --excess;
    }
  }
  for (const auto& id : doomed) {
    auto remove = db.prepare("DELETE FROM agent_arenas WHERE id = ?1");
    if (!remove) return std::unexpected(db_err(remove.error()));
    if (auto done = remove->bind_all(id); !done) return std::unexpected(db_err(done.error()));
    if (auto done = remove->run(); !done) return std::unexpected(db_err(done.error()));
  }
  return {};
}

// A missing row, a database error and undecodable JSON all give nullopt; callers can't tell them
// apart.
std::optional<Arena> get_arena(store::sqlite::Connection& db, const std::string& id) {
  auto statement = db.prepare("SELECT json FROM agent_arenas WHERE id = ?1");
  if (!statement || !statement->bind_all(id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto text = statement->text(0);
  if (!text) return std::nullopt;
  auto arena = types::read_text<Arena>(*text);
  if (!arena) return std::nullopt;
  return std::move(*arena);
}

// Failures outrank notes, since a note is added only for a worktree that was removed.
std::optional<std::string> Cleanup::first() const {
  if (!failures.empty()) return failures.front();
  if (!notes.empty()) return notes.front();
  return std::nullopt;
}

Cleanup remove_all_worktrees(const Arena& arena, const fs::path& arena_folder,
                             const std::vector<fs::path>& projects) {
  Cleanup out;
  for (const auto& contender : arena.contenders) {
    struct stat st {};
    // Checked before the removal, so the answer describes git's record as it stood beforehand. An
    // empty admin_dir does not count as gone.
    const bool record_gone =
        !contender.admin_dir.empty() && ::lstat(contender.admin_dir.c_str(), &st) != 0;
    auto removed = git::remove_worktree(
        arena.project_root, contender.worktree, arena_folder,
        {.admin_dir = contender.admin_dir, .common_dir = contender.common_dir});
    // One contender's failure does not stop the rest. When the record was already gone, the known
    // project folders are tried before a note is left.
    if (!removed) {
      out.failures.push_back(std::move(removed.error()));
    } else if (record_gone && !git::remove_moved_records(projects, contender.worktree)) {
      out.notes.push_back(fmt::format("Git's record of contender {}'s worktree was not found at "
                                      "{}; if the project moved, run `git worktree prune` in it.",
                                      contender.n, contender.admin_dir));
    }
  }
  return out;
}

std::vector<fs::path> project_folders(store::sqlite::Connection& db) {
  std::vector<fs::path> folders;
  if (auto projects = store::list_projects(db))
    for (const auto& project : *projects)
      folders.emplace_back(project.path);
  return folders;
}

fs::path patch_path(const fs::path& arena_folder, const std::string& id, std::uint64_t n) {
  return arena_folder / id / fmt::format("contender-{}.patch", n);
}

void recover_on_launch(store::sqlite::Connection& db, const fs::path& data_dir) {
  const fs::path folder = data_dir / "arena-work";
  auto read = read_arenas(db);
  std::error_code ec;
  // Resolves links as work_dir does, but falls back to the plain path when the folder is missing
  // or can't be resolved.
  const fs::path canonical = fs::exists(folder, ec) ? fs::canonical(folder, ec) : folder;
  const fs::path arena_folder = ec ? folder : canonical;
  for (auto arena : read.arenas) {
    if (arena.state == "running") {
      arena.state = "stopped";
      for (auto& contender : arena.contenders)
        if (contender.status == "running" || contender.status == "waiting") {
          contender.status = "stopped";
          // An error the contender already recorded is kept.
          if (!contender.error) contender.error = "The app closed while this agent was running.";
        }
      (void)save_arena(db, arena);
    } else if (arena.state == "accepted" || arena.state == "discarded") {
      bool left = false;
      for (const auto& contender : arena.contenders) {
        std::error_code exists_ec;
        // A dangling link, or a path whose status can't be read, also counts as left over.
        left = left ||
               fs::symlink_status(contender.worktree, exists_ec).type() != fs::file_type::not_found;
      }
      if (!left) continue;
      // Overwrites the earlier result, so a retry without failures or notes clears the old error.
      arena.cleanup_error = remove_all_worktrees(arena, arena_folder, project_folders(db)).first();
      (void)save_arena(db, arena);
    }
  }
  // An undecodable record's id is unknown, so its folder would look like an orphan below and be
  // deleted.
  if (read.undecodable > 0) {
    std::fputs(fmt::format("[corvanthis] {} could not be read; leaving the "
                           "arena-work folder alone this launch\n",
                           text::count_text(read.undecodable, "saved arena record"))
                   .c_str(),
               stderr);
    return;
  }
  fs::directory_iterator it(arena_folder, ec);
  if (ec) return;
  // Paths are collected before anything is removed, because changing a directory during iteration
  // leaves unspecified which entries the iterator still returns.
  std::vector<fs::path> orphans;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text::valid_utf8(it->path().filename().string());
    bool named = false;
    for (const auto& arena : read.arenas)
      named = named || arena.id == name;
    if (!named) orphans.push_back(it->path());
  }
  for (const auto& path : orphans)
    (void)git::remove_inside(path, arena_folder);
}

} // namespace arena_agents

namespace arena_agents::runner {

// The folder is created first because canonical fails on a path that does not exist; an existing
// folder is no error.
std::expected<fs::path, std::string> work_dir(const fs::path& data_dir) {
  const fs::path folder = data_dir / "arena-work";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create {}: {}", folder.string(), ec.message()));
  auto canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return canonical;
}

} // namespace arena_agents::runner
