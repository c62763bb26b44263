/*
 * Binds command names to the store functions that carry them out. Each registration goes through
 * one of two helpers, which build an inline command, put the application state ahead of its own
 * parameters and wrap the body so that it fetches the database from the call's context. The
 * lambdas read their arguments by the keys the parameter list declares, so a key renamed in one
 * place must be renamed in the other.
 */
#include "store/register.h"

#include "core/dispatcher.h"
#include "store/commands.h"
#include "types/chat.h"

#include <cassert>

namespace store {
namespace {

using shell::Context;
using shell::Kind;
using shell::Param;

// Start-up opens the main database before it registers the application state,
// so every command that got the state also has the connection.
Db& db_of(Context& c) {
  assert(c.app().db);
  return *c.app().db;
}

// An inline command of the application state's database.
shell::Command db_command(std::string_view name, std::vector<Param> params) {
  params.insert(params.begin(), shell::state_param<state::AppState>());
  return {.name = name, .runs = shell::Runs::Inline, .params = std::move(params)};
}

void add(shell::Dispatcher& d, std::string_view name, std::vector<Param> params,
         std::function<CommandResult(Db&, const shell::Args&)> body) {
  shell::Command command = db_command(name, std::move(params));
  // The database is looked up at each call, not captured at registration. The body is moved into
  // the closure, as the parameter is gone once this function returns.
  command.body = [body = std::move(body)](Context& c) { return body(db_of(c), c.args); };
  d.add(std::move(command));
}

// The same for a body that writes its result as JSON text.
void add_text(shell::Dispatcher& d, std::string_view name, std::vector<Param> params,
              std::function<TextResult(Db&, const shell::Args&)> body) {
  shell::Command command = db_command(name, std::move(params));
  // Sets text_body instead of body, because a TextResult already holds finished JSON text and not
  // a Json value.
  command.text_body = [body = std::move(body)](Context& c) { return body(db_of(c), c.args); };
  d.add(std::move(command));
}

} // namespace

void register_commands(shell::Dispatcher& d) {
  using A = const shell::Args&;
  add(d, "get_setting", {{.key = "key"}},
      [](Db& db, A a) { return get_setting(db, a.text("key")); });
  add(d, "set_setting", {{.key = "key"}, {.key = "value", .kind = Kind::Value}},
      [](Db& db, A a) { return set_setting(db, a.text("key"), a.value("value")); });
  add(d, "list_chats", {}, [](Db& db, A) { return list_chats(db); });
  add_text(d, "get_chat", {{.key = "id"}}, [](Db& db, A a) { return get_chat(db, a.text("id")); });
  add(d, "save_chat", {shell::record_param<types::Chat>("chat")},
      [](Db& db, A a) { return save_chat(db, a.record<types::Chat>("chat")); });
  add(d, "delete_chat", {{.key = "id"}}, [](Db& db, A a) { return delete_chat(db, a.text("id")); });
  add(d, "list_projects", {}, [](Db& db, A) { return list_projects(db); });
  add(d, "add_project", {{.key = "path"}},
      [](Db& db, A a) { return add_project(db, a.text("path")); });
  add(d, "remove_project", {{.key = "id"}},
      [](Db& db, A a) { return remove_project(db, a.text("id")); });
  // The cast narrows to the 32 bits list_activity takes. No range is applied here: a limit of 0
  // goes through and is raised to 1 in list_activity_db.
  add(d, "list_activity", {{.key = "limit", .kind = Kind::Uint32}},
      [](Db& db, A a) { return list_activity(db, static_cast<std::uint32_t>(a.uint64("limit"))); });
  add(d, "log_activity", {{.key = "level"}, {.key = "source"}, {.key = "text"}}, [](Db& db, A a) {
    return log_activity(db, a.text("level"), a.text("source"), a.text("text"));
  });
  add(d, "append_chat_message",
      {{.key = "id"},
       {.key = "model", .optional = true},
       shell::record_param<types::ChatMessage>("message"),
       {.key = "updatedAt"}},
      [](Db& db, A a) {
        return append_chat_message(db, a.text("id"), a.opt_text("model"),
                                   a.record<types::ChatMessage>("message"), a.text("updatedAt"));
      });
}

} // namespace store
