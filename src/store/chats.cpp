#include "store/chats.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/clock.h"
#include "store/commands.h"
#include "store/db.h"
#include "text/paths.h"
#include "text/text.h"

namespace store {

namespace {

// Reads the text columns 0.. into the given fields, in order.
sqlite::Result<void> read_texts(const sqlite::Statement& stmt,
                                std::initializer_list<std::string*> fields) {
  int column = 0;
  for (std::string* field : fields) {
    auto text = stmt.text(column++);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  return {};
}

// Runs a query and maps every row; any failure ends it with the database error.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_all(sqlite::Connection& db, std::string_view sql,
                                                    Read read) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(db_err(stmt.error()));
  std::vector<T> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db_err(row.error()));
    if (!*row) return rows;
    T record;
    if (auto done = read(*stmt, record); !done) return std::unexpected(db_err(done.error()));
    rows.push_back(std::move(record));
  }
}

} // namespace

types::Json to_json(const Project& project) {
  types::Json json = types::Json::object();
  json["id"] = project.id;
  json["name"] = project.name;
  json["path"] = project.path;
  json["added_at"] = project.added_at;
  return json;
}

std::expected<std::vector<types::ChatSummary>, std::string> list_chats_db(sqlite::Connection& db) {
  // The counts are kept as chats are written (store::open's triggers); a row
  // without one is counted here. Text that is not a JSON array counts 0.
  return read_all<types::ChatSummary>(
      db,
      "SELECT c.id, c.title, c.model, c.updated_at, COALESCE(n.message_count, CASE WHEN "
      "json_valid(c.messages) THEN json_array_length(c.messages) ELSE 0 END) FROM chats c "
      "LEFT JOIN chat_counts n ON n.id = c.id ORDER BY c.updated_at DESC",
      [](const sqlite::Statement& stmt, types::ChatSummary& chat) -> sqlite::Result<void> {
        auto done = read_texts(stmt, {&chat.id, &chat.title, &chat.model, &chat.updated_at});
        if (!done) return done;
        auto count = stmt.int64(4);
        if (!count) return std::unexpected(std::move(count.error()));
        chat.message_count = static_cast<std::uint64_t>(*count);
        return {};
      });
}

std::expected<std::vector<Project>, std::string> list_projects(sqlite::Connection& db) {
  return read_all<Project>(
      db, "SELECT id, name, path, added_at FROM projects ORDER BY added_at DESC",
      [](const sqlite::Statement& stmt, Project& project) {
        return read_texts(stmt, {&project.id, &project.name, &project.path, &project.added_at});
      });
}

// ---- Commands

namespace {

// Runs one statement on a locked connection; the error is "Database error: {}".
template <class... A>
std::expected<void, std::string> run_on(sqlite::Connection& db, std::string_view sql,
                                        const A&... values) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(db_err(stmt.error()));
  auto done = stmt->bind_all(values...);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(db_err(done.error()));
  return {};
}

// The kept message count of a chat, if it has one.
std::expected<std::optional<std::int64_t>, std::string> message_count(sqlite::Connection& db,
                                                                      const std::string& id) {
  auto count = db.prepare("SELECT message_count FROM chat_counts WHERE id = ?1");
  if (!count) return std::unexpected(db_err(count.error()));
  if (auto bound = count->bind(1, id); !bound) return std::unexpected(db_err(bound.error()));
  auto row = count->step();
  if (!row) return std::unexpected(db_err(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  auto n = count->int64(0);
  if (!n) return std::unexpected(db_err(n.error()));
  return std::optional<std::int64_t>(*n);
}

// Runs one statement with bound texts; the error is "Database error: {}".
template <class... A> CommandResult run_one(Db& db, std::string_view sql, const A&... values) {
  auto conn = db.lock();
  if (auto done = run_on(conn.conn(), sql, values...); !done)
    return std::unexpected(std::move(done.error()));
  return types::Json();
}

using ProjectList = std::expected<std::vector<Project>, std::string>;

// Runs a listing under the lock and answers its records as a JSON array.
template <class List> CommandResult list_command(Db& db, List (*list)(sqlite::Connection&)) {
  auto conn = db.lock();
  auto records = list(conn.conn());
  if (!records) return std::unexpected(std::move(records.error()));
  types::Json array = types::Json::array();
  for (const auto& record : *records)
    array.push_back(to_json(record));
  return array;
}

// Reads the first row of a query by one text key into `fields`: false when
// there is none. The error is "Database error: {}".
std::expected<bool, std::string> find_row(sqlite::Connection& db, std::string_view sql,
                                          const std::string& key,
                                          std::initializer_list<std::string*> fields) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(db_err(stmt.error()));
  if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(db_err(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_err(row.error()));
  if (!*row) return false;
  if (auto done = read_texts(*stmt, fields); !done) return std::unexpected(db_err(done.error()));
  return true;
}

// Spaces kept after a chat's list of messages by its appends. A row that
// keeps its size is overwritten in place, only the pages that changed, where
// a longer one is written whole again: the next appends fill the spaces.
std::size_t append_room(std::size_t list_size) {
  return std::max<std::size_t>(4096, list_size / 8);
}

constexpr std::string_view kSpace = " \t\n\r";

// Writes `text` as the last element of the stored list of chat `id` into the
// room after the list, through the row's blob handle: only the list's end is
// read and written, and the text is what the whole-text append writes. False,
// with nothing written, wherever that append must decide: no room for the
// text, room that is not all spaces, or no non-empty list's end there.
std::expected<bool, std::string> append_in_room(sqlite::Connection& db, const std::string& id,
                                                std::string_view text) {
  // A list stored as a blob is the whole-text append's to refuse.
  auto row = db.prepare("SELECT rowid FROM chats WHERE id = ?1 AND typeof(messages) = 'text'");
  if (!row) return std::unexpected(db_err(row.error()));
  if (auto bound = row->bind(1, id); !bound) return std::unexpected(db_err(bound.error()));
  auto found = row->step();
  if (!found) return std::unexpected(db_err(found.error()));
  if (!*found) return false;
  auto rowid = row->int64(0);
  if (!rowid) return std::unexpected(db_err(rowid.error()));
  sqlite3_blob* opened = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", "chats", "messages", *rowid, 1, &opened) != SQLITE_OK) {
    sqlite3_blob_close(opened);
    return false;
  }
  std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(opened, sqlite3_blob_close);
  const int size = sqlite3_blob_bytes(opened);
  std::string bytes;
  auto read = [&](int from, int count) {
    bytes.resize(static_cast<std::size_t>(count));
    return sqlite3_blob_read(opened, bytes.data(), count, from) == SQLITE_OK;
  };
  auto failed = [&] { return std::unexpected(db_err(sqlite3_errmsg(db.handle()))); };

  if (!read(0, std::min(size, 64))) return failed();
  const std::size_t first = bytes.find_first_not_of(kSpace);
  if (first == std::string::npos || bytes[first] != '[') return false;
  // Back from the end: the room, the list's ']', then its last element.
  int last = -1, element = -1;
  constexpr int kChunk = 64 << 10;
  for (int end = size; end > 0 && element < 0;) {
    const int from = std::max(0, end - kChunk);
    if (!read(from, end - from)) return failed();
    for (int at = end - 1; at >= from && element < 0; --at) {
      const char c = bytes[static_cast<std::size_t>(at - from)];
      if (last >= 0) {
        if (kSpace.find(c) == std::string_view::npos) element = at;
      } else if (c == ']') {
        last = at;
      } else if (c != ' ') {
        return false;
      }
    }
    end = from;
  }
  // The '[' itself: the list is empty.
  if (element <= static_cast<int>(first)) return false;
  const std::size_t room = static_cast<std::size_t>(size - last);
  if (room < text.size() + 2) return false;
  std::string end;
  end.reserve(text.size() + 2);
  end.append(",").append(text).push_back(']');
  if (sqlite3_blob_write(opened, end.data(), static_cast<int>(end.size()), last) != SQLITE_OK)
    return failed();
  if (sqlite3_blob_close(blob.release()) != SQLITE_OK) return failed();
  return true;
}

// The text of a path; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  std::string text = text::valid_utf8(path.native());
  if (text.starts_with(R"(\\?\)")) text.erase(0, 4);
  return text;
}

} // namespace

CommandResult list_chats(Db& db) {
  return list_command(db, list_chats_db);
}

TextResult get_chat(Db& db, const std::string& id) {
  std::string chat_id, title, model, messages, created_at, updated_at;
  {
    auto conn = db.lock();
    auto found = find_row(
        conn.conn(),
        "SELECT id, title, model, messages, created_at, updated_at FROM chats WHERE id = ?1", id,
        {&chat_id, &title, &model, &messages, &created_at, &updated_at});
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::string("null");
  }
  // The chat as writing its record gives it. Stored messages already in the
  // writer's form are that text; any other text is read and written again.
  std::string out;
  out.reserve(messages.size() + chat_id.size() + title.size() + model.size() + 128);
  out += R"({"id":)";
  types::append_string(out, chat_id);
  out += R"(,"title":)";
  types::append_string(out, title);
  out += R"(,"model":)";
  types::append_string(out, model);
  out += R"(,"messages":)";
  // Less the room an append keeps after the list.
  const std::string_view list =
      std::string_view(messages).substr(0, messages.find_last_not_of(kSpace) + 1);
  if (types::is_written_messages_text(list)) {
    out += list;
  } else {
    auto parsed = types::read_messages_text(messages);
    if (!parsed)
      return std::unexpected(fmt::format("Chat {} is corrupted: {}", chat_id, parsed.error()));
    types::dump_to(out, types::messages_to_json(*parsed));
  }
  out += R"(,"created_at":)";
  types::append_string(out, created_at);
  out += R"(,"updated_at":)";
  types::append_string(out, updated_at);
  out += '}';
  return out;
}

CommandResult save_chat(Db& db, const types::Chat& chat) {
  std::string messages = types::dump(types::messages_to_json(chat.messages));
  return run_one(db,
                 "INSERT INTO chats(id, title, model, messages, created_at, updated_at) VALUES "
                 "(?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
                 "model = excluded.model, messages = excluded.messages, "
                 "updated_at = excluded.updated_at",
                 chat.id, chat.title, chat.model, messages, chat.created_at, chat.updated_at);
}

CommandResult append_chat_message(Db& db, const std::string& id,
                                  const std::optional<std::string>& model,
                                  const types::ChatMessage& message,
                                  const std::string& updated_at) {
  // The stored list gains the message's text at its end, as a save of the
  // whole list writes it; the text before it is kept byte for byte, and the
  // spaces after it are room for the next appends. Nothing here parses the
  // stored text: a message that fits the room costs its own size, any other
  // one a copy of the list.
  auto conn = db.lock();
  auto tx = sqlite::Transaction::begin(conn.conn(), sqlite::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(db_err(tx.error()));
  const std::string text = types::dump(types::to_json(message));
  auto before = message_count(conn.conn(), id);
  if (!before) return std::unexpected(std::move(before.error()));
  // A list counted above 0 with room after it takes the message in place.
  if (before->value_or(0) > 0) {
    auto in_room = append_in_room(conn.conn(), id, text);
    if (!in_room) return std::unexpected(std::move(in_room.error()));
    if (*in_room) {
      const std::int64_t after = **before + 1;
      if (auto done = run_on(conn.conn(),
                             "UPDATE chats SET model = COALESCE(?2, model), updated_at = ?3 "
                             "WHERE id = ?1",
                             id, model, updated_at);
          !done)
        return std::unexpected(std::move(done.error()));
      if (auto set = run_on(conn.conn(),
                            "UPDATE chat_counts SET message_count = ?2 WHERE id = ?1", id, after);
          !set)
        return std::unexpected(std::move(set.error()));
      if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_err(committed.error()));
      return Json{{"count", after}};
    }
  }
  std::string stored;
  auto found = find_row(conn.conn(), "SELECT messages FROM chats WHERE id = ?1", id, {&stored});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return types::Json();
  const std::size_t first = stored.find_first_not_of(kSpace);
  const std::size_t last = stored.find_last_not_of(kSpace);
  if (first == std::string::npos || stored[first] != '[' || stored[last] != ']' || first == last) {
    // Not a list: refused, and the stored text stays as it is.
    auto parsed = types::read_messages_text(stored);
    return std::unexpected(fmt::format("Chat {} is corrupted: {}", id,
                                       parsed ? "its messages are not a list" : parsed.error()));
  }
  const bool empty = stored.find_first_not_of(kSpace, first + 1) == last;
  // A list counted above 0 is valid JSON, and so is an empty one: with one
  // message more its count is known. Any other text is counted by the trigger.
  const bool known = before->has_value() && (**before > 0 || empty);
  std::string messages;
  const std::size_t list_size = (empty ? 1 : last) + (empty ? 0 : 1) + text.size() + 1;
  const std::size_t size =
      list_size <= stored.size() ? stored.size() : list_size + append_room(list_size);
  messages.reserve(size);
  messages.append(stored, empty ? first : 0, empty ? 1 : last).append(empty ? "" : ",");
  messages.append(text).push_back(']');
  messages.resize(size, ' ');
  stored = std::string();
  if (known) {
    if (auto marked = run_on(conn.conn(), "INSERT OR IGNORE INTO chat_appends(id) VALUES (?1)", id);
        !marked)
      return std::unexpected(std::move(marked.error()));
  }
  if (auto done = run_on(conn.conn(),
                         "UPDATE chats SET model = COALESCE(?2, model), updated_at = ?3, "
                         "messages = ?4 WHERE id = ?1",
                         id, model, updated_at, messages);
      !done)
    return std::unexpected(std::move(done.error()));
  if (known) {
    const std::int64_t after = **before + 1;
    if (auto set = run_on(conn.conn(),
                          "INSERT OR REPLACE INTO chat_counts(id, message_count) VALUES (?1, ?2)",
                          id, after);
        !set)
      return std::unexpected(std::move(set.error()));
    if (auto unmarked = run_on(conn.conn(), "DELETE FROM chat_appends WHERE id = ?1", id);
        !unmarked)
      return std::unexpected(std::move(unmarked.error()));
  }
  auto n = message_count(conn.conn(), id);
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(db_err(committed.error()));
  return Json{{"count", n->value_or(0)}};
}

CommandResult delete_chat(Db& db, const std::string& id) {
  return run_one(db, "DELETE FROM chats WHERE id = ?1", id);
}

CommandResult list_projects(Db& db) {
  return list_command(db, static_cast<ProjectList (*)(sqlite::Connection&)>(list_projects));
}

CommandResult add_project(Db& db, const std::string& path) {
  // Held across the file-system checks too, so two registrations of one
  // folder cannot both insert.
  auto conn = db.lock();
  // "\0x" would name the working folder.
  if (auto refused = text::paths::nul_refusal(path)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("Cannot open \"{}\": {}", path, ec.message()));
  std::string text = path_text(canonical);
  auto status = std::filesystem::status(canonical, ec);
  if (ec || !std::filesystem::is_directory(status))
    return std::unexpected(
        fmt::format("\"{}\" is not a folder. Choose a project directory.", text));

  Project project;
  auto found =
      find_row(conn.conn(), "SELECT id, name, path, added_at FROM projects WHERE path = ?1", text,
               {&project.id, &project.name, &project.path, &project.added_at});
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return to_json(project); // known folders keep their row

  try {
    project.id = new_uuid();
  } catch (const std::runtime_error& e) {
    return std::unexpected(db_err(e.what()));
  }
  std::string name = path_text(canonical.filename());
  project.name = name.empty() ? text : name;
  project.path = text;
  project.added_at = now_rfc3339();
  auto insert =
      conn->prepare("INSERT INTO projects(id, name, path, added_at) VALUES (?1,?2,?3,?4)");
  if (!insert) return std::unexpected(db_err(insert.error()));
  auto done = insert->bind_all(project.id, project.name, project.path, project.added_at);
  if (done) done = insert->run();
  if (!done) return std::unexpected(db_err(done.error()));
  return to_json(project);
}

CommandResult remove_project(Db& db, const std::string& id) {
  return run_one(db, "DELETE FROM projects WHERE id = ?1", id);
}

} // namespace store
