/*
 * Serves the library commands: listing, creating, renaming and deleting collections, changing
 * their sources, and showing or cancelling things. A command body takes its arguments from the
 * context, opens the desktop `Lib` where it needs the database, and runs its SQL inside `lib.db`,
 * whose error sentence becomes the command's failure. Commands that change a collection's sources
 * answer with the collection read back afterwards, while rename and delete answer null.
 * `register_commands` ties the bodies to their names and parameters.
 */
#include "library/commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/state.h"
#include "library/db.h"
#include "library/lib.h"
#include "ollama/cancel.h"
#include "platform/reveal.h"
#include "store/clock.h"
#include "store/settings.h"
#include "text/text.h"

namespace library {
namespace {

using shell::Json;
using shell::Kind;
using shell::Result;

// The record list as a JSON array.
template <class T> Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items)
    out.push_back(db::to_json(item));
  return out;
}

// The branch is chosen at compile time: a value with `begin()` is taken as a list and becomes an
// array, anything else is converted as one record. A record type that gained a `begin()` would
// switch to the array form.
template <class T> Result json_of(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if constexpr (requires { value->begin(); })
    return array_of(*value);
  else
    return db::to_json(*value);
}

// Run in its own `lib.db` call after a change, so the reply shows the stored state, not what the
// command assumed.
Result read_collection(Lib& lib, const std::string& id) {
  return json_of(lib.db([&](db::Connection& c) { return db::get_collection(c, id); }));
}

// "{first label}" or "{first label} + {others}" for a blank name.
std::string collection_name(std::string_view name, const std::vector<std::string>& paths) {
  std::string trimmed(text::trim(name));
  if (!trimmed.empty() || paths.empty()) return trimmed;
  // Three paths and a blank name give the first path's label followed by " + 2"; a single path
  // gives the label alone.
  std::string label = file_label(paths.front());
  if (paths.size() == 1) return label;
  return fmt::format("{} + {}", label, paths.size() - 1);
}

// Works in two steps: the row is inserted first because `add_paths_core` needs the id, then the
// paths are added in a separate call. Since the two do not share one `lib.db` call, a failure in
// the second has to be undone by hand.
Result create_collection(shell::Context& ctx) {
  auto& app = ctx.app();
  Lib lib = Lib::desktop(app);
  auto paths = ctx.args.text_list("paths");
  // The outer trim covers a name made from a file label, which `collection_name` returns
  // untrimmed. Blank input without paths stays empty and is refused below before anything is
  // written.
  std::string name = std::string(text::trim(collection_name(ctx.args.text("name"), paths)));
  auto id = lib.db([&](db::Connection& c) -> std::expected<std::string, std::string> {
    if (name.empty()) return std::unexpected(std::string("Give the collection a name."));
    std::string uuid = store::new_uuid();
    std::erase(uuid, '-');
    std::string id = uuid.substr(0, 8);
    auto insert = c.cached("INSERT INTO collections(id, name, created_at) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(db::db_err(insert.error()));
    if (auto r = insert->bind_all(id, name, store::now_rfc3339()); !r)
      return std::unexpected(db::db_err(r.error()));
    if (auto r = insert->run(); !r) return std::unexpected(db::db_err(r.error()));
    return id;
  });
  if (!id) return std::unexpected(std::move(id.error()));
  // Takes the new row away again so a failed creation leaves no empty collection behind. The
  // outcome of that delete is dropped on purpose: the caller gets the error that caused it.
  if (auto added = add_paths_core(lib, *id, paths); !added) {
    (void)lib.db([&](db::Connection& c) { return db::delete_collection(c, *id); });
    return std::unexpected(std::move(added.error()));
  }
  store::log(*app.db, "info", "library", "Created collection " + name);
  return read_collection(lib, *id);
}

Result rename_collection(shell::Context& ctx) {
  Lib lib = Lib::desktop(ctx.app());
  const std::string& id = ctx.args.text("id");
  std::string name(text::trim(ctx.args.text("name")));
  auto renamed = lib.db([&](db::Connection& c) -> std::expected<void, std::string> {
    if (name.empty()) return std::unexpected(std::string("Give the collection a name."));
    // The placeholders are numbered, so `bind_all(id, name)` follows ?1 and ?2, not their order in
    // the text.
    auto update = c.cached("UPDATE collections SET name = ?2 WHERE id = ?1");
    if (!update) return std::unexpected(db::db_err(update.error()));
    if (auto r = update->bind_all(id, name); !r) return std::unexpected(db::db_err(r.error()));
    if (auto r = update->run(); !r) return std::unexpected(db::db_err(r.error()));
    // An UPDATE that matches no row still succeeds, so the change count is the only sign here that
    // the id is unknown.
    if (c.changes() == 0) return std::unexpected(std::string("That collection no longer exists."));
    return {};
  });
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  // Reached only once the new name is stored; a refused or failed rename returns above and leaves
  // the library's state for this id alone.
  lib.invalidate(id);
  return Json(nullptr);
}

Result delete_collection(shell::Context& ctx) {
  auto& app = ctx.app();
  Lib lib = Lib::desktop(app);
  const std::string& id = ctx.args.text("id");
  if (auto r = lib.db([&](db::Connection& c) { return db::delete_collection(c, id); }); !r)
    return std::unexpected(std::move(r.error()));
  // Comes after the delete, so a delete that fails invalidates nothing and logs nothing.
  lib.invalidate(id);
  store::log(*app.db, "info", "library", "Deleted a collection");
  return Json(nullptr);
}

Result add_paths(shell::Context& ctx) {
  Lib lib = Lib::desktop(ctx.app());
  const std::string& id = ctx.args.text("id");
  if (auto r = add_paths_core(lib, id, ctx.args.text_list("paths")); !r)
    return std::unexpected(std::move(r.error()));
  return read_collection(lib, id);
}

Result remove_source(shell::Context& ctx) {
  Lib lib = Lib::desktop(ctx.app());
  const std::string& id = ctx.args.text("id");
  std::int64_t source = ctx.args.int64("sourceId");
  auto removed = lib.db([&](db::Connection& c) -> std::expected<void, std::string> {
    // Both ids must match, so a source id belonging to another collection deletes nothing. The
    // change count is not looked at: removing a source that is already gone is no error, and the
    // reply is simply the collection as it stands.
    auto del = c.cached("DELETE FROM sources WHERE collection_id = ?1 AND id = ?2");
    if (!del) return std::unexpected(db::db_err(del.error()));
    if (auto r = del->bind_all(id, source); !r) return std::unexpected(db::db_err(r.error()));
    if (auto r = del->run(); !r) return std::unexpected(db::db_err(r.error()));
    return {};
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return read_collection(lib, id);
}

Result reveal(shell::Context& ctx) {
  std::error_code ec;
  // `canonical` resolves links and ".." and needs the path to exist, so a missing file ends here
  // with a message. The `error_code` overload reports that through `ec` instead of throwing.
  auto canonical = std::filesystem::canonical(ctx.args.text("path"), ec);
  if (ec) return std::unexpected(fmt::format("Could not reveal the file: {}", ec.message()));
  if (auto shown = platform::reveal(canonical); !shown)
    return std::unexpected(fmt::format("Could not reveal the file: {}", shown.error()));
  return Json(nullptr);
}

} // namespace

// The command names and parameter keys are what callers send, and each body looks its arguments up
// by the same keys, so a key changed here must change in the body too.
void register_commands(shell::Dispatcher& dispatcher) {
  register_run_commands(dispatcher);
  auto app = shell::state_param<state::AppState>();
  dispatcher.add({.name = "library_list_collections",
                  .params = {app},
                  .body = [](shell::Context& ctx) -> Result {
                    Lib lib = Lib::desktop(ctx.app());
                    return json_of(
                        lib.db([](db::Connection& c) { return db::list_collections(c); }));
                  }});
  dispatcher.add({.name = "library_create_collection",
                  .params = {app,
                             {.key = "name", .kind = Kind::Text},
                             {.key = "paths", .kind = Kind::TextList, .optional = true}},
                  .body = create_collection});
  dispatcher.add(
      {.name = "library_rename_collection",
       .params = {app, {.key = "id", .kind = Kind::Text}, {.key = "name", .kind = Kind::Text}},
       .body = rename_collection});
  dispatcher.add({.name = "library_delete_collection",
                  .params = {app, {.key = "id", .kind = Kind::Text}},
                  .body = delete_collection});
  dispatcher.add(
      {.name = "library_add_paths",
       .params = {app, {.key = "id", .kind = Kind::Text}, {.key = "paths", .kind = Kind::TextList}},
       .body = add_paths});
  dispatcher.add(
      {.name = "library_remove_source",
       .params = {app, {.key = "id", .kind = Kind::Text}, {.key = "sourceId", .kind = Kind::Int64}},
       .body = remove_source});
  dispatcher.add({.name = "library_list_documents",
                  .params = {app, {.key = "id", .kind = Kind::Text}},
                  .body = [](shell::Context& ctx) -> Result {
                    Lib lib = Lib::desktop(ctx.app());
                    const std::string& id = ctx.args.text("id");
                    return json_of(lib.db([&](db::Connection& c) { return db::list_docs(c, id); }));
                  }});
  // The body returns what `chunk_context` gives without `json_of`, unlike the commands that
  // convert records.
  dispatcher.add({.name = "library_chunk_context",
                  .params = {app, {.key = "chunkId", .kind = Kind::Int64}},
                  .body = [](shell::Context& ctx) -> Result {
                    Lib lib = Lib::desktop(ctx.app());
                    std::int64_t chunk = ctx.args.int64("chunkId");
                    return lib.db([&](db::Connection& c) { return db::chunk_context(c, chunk); });
                  }});
  // Declares no state parameter because `reveal` uses only the path.
  dispatcher.add(
      {.name = "library_reveal", .params = {{.key = "path", .kind = Kind::Text}}, .body = reveal});
  dispatcher.add({.name = "library_cancel",
                  .params = {app, {.key = "key", .kind = Kind::Text}},
                  .body = [](shell::Context& ctx) -> Result {
                    // The key "a1" raises the cancel entry "library:a1", so work meant to be
                    // stopped from here must watch the prefixed name, not the bare key.
                    ollama::set_cancel(ctx.app(), "library:" + ctx.args.text("key"));
                    return Json(nullptr);
                  }});
}

} // namespace library
