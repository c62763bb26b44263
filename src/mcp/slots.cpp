/*
 * Carries out the tool-server page's connect, disconnect, list and call commands on slots shared
 * by name in the application state. Each command takes the lock to read or change a slot, lets go
 * of it while it waits for a server, and takes it again to store what came of the wait. A slot may
 * be erased during such a wait, so a connect remembers the slot's generation and keeps its new
 * client only if that number still matches. Clients leave their slot by being moved out under the
 * lock and are shut down after it is released.
 */
#include "mcp/slots.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "mcp/edit.h"
#include "text/text.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using types::Json;

// Starting and listing are limited separately, so a connect can spend up to 40 seconds in the two
// together.
constexpr auto kStartTimeout = 20s;
constexpr auto kListTimeout = 20s;
constexpr auto kCallTimeout = 120s;

// The order decides: a connect under way hides anything older, then a client that is present
// counts by whether it has closed, and the error matters only when there is no client. Call it
// with the lock held.
std::string status_of(const Slot& slot) {
  if (slot.connecting) return "connecting";
  if (slot.client) return slot.client->closed() ? "failed" : "ok";
  return slot.error ? "failed" : "idle";
}

std::expected<Slots*, std::string> slots_of(shell::Context& ctx) {
  if (!ctx.app().mcp) return std::unexpected(std::string("Tool servers are not available."));
  return ctx.app().mcp.get();
}

// Loads the configuration anew at each call, so a connect uses the settings as they are now. The
// first entry with the name wins.
std::optional<config::ServerConfig> configured(const std::string& name) {
  for (auto& server : config::load())
    if (server.name == name) return server;
  return std::nullopt;
}

// The connect's outcome, worked out without the lock.
struct Connected {
  std::shared_ptr<client::Client> client;
  std::string info;
  std::vector<client::Tool> tools;
};
struct NotConnected {
  std::string error;
  std::vector<std::string> log;
};

// Touches no slot, so it can wait for the server without the lock. A client that started but could
// not list its tools is shut down here; on success the caller takes the client over and has to
// shut it down some day.
std::expected<Connected, NotConnected> connect_server(const config::ServerConfig& server) {
  auto started = client::Client::start(server, kStartTimeout);
  if (!started)
    return std::unexpected(
        NotConnected{std::move(started.error().message), std::move(started.error().log)});
  auto tools = started->client->list_tools(kListTimeout);
  if (!tools) {
    // The error and log are copied out before the shutdown, because the client is not handed on
    // and the page can show only this copy.
    NotConnected failed{std::move(tools.error()), started->client->log_lines()};
    started->client->shutdown();
    return std::unexpected(std::move(failed));
  }
  return Connected{std::move(started->client), std::move(started->info), std::move(*tools)};
}

// A server that fails to start is not a failed command: the result is still a row, with the status
// "failed" and the error in it. The command itself fails only when there are no slots or the name
// is not configured.
shell::Result connect(shell::Context& ctx) {
  auto slots = slots_of(ctx);
  if (!slots) return std::unexpected(slots.error());
  const std::string& name = ctx.args.text("name");
  auto server = configured(name);
  if (!server) return std::unexpected(fmt::format("No server named {}.", text::short_quote(name)));

  std::shared_ptr<client::Client> old;
  std::uint64_t generation = 0;
  {
    // First locked step: the slot shows "connecting" with no tools or error while the server
    // starts. Its info stays from the last success.
    std::lock_guard lock((*slots)->mutex);
    Slot& slot = (*slots)->get(name);
    slot.connecting = true;
    slot.error.reset();
    slot.tools.clear();
    old = std::move(slot.client);
    slot.client.reset();
    // Example: the slot has generation 1 and is dropped during the start, then another connect
    // creates it anew with 2. This connect finds 2 instead of 1 and gives its client up.
    generation = slot.generation;
  }
  // The old client is stopped before its successor starts, and this reference to it is let go
  // before the long wait.
  if (old) old->shutdown();
  old.reset();

  auto outcome = connect_server(*server);

  std::shared_ptr<client::Client> released;
  Json row;
  {
    std::lock_guard lock((*slots)->mutex);
    auto found = (*slots)->slots.find(name);
    if (found == (*slots)->slots.end() || found->second.generation != generation) {
      // The slot was dropped meanwhile (the server was deleted or edited):
      // no server this page no longer shows stays running.
      if (outcome) released = std::move(outcome->client);
      // Built under the lock, since the row reads the slot. With the slot gone it is an idle row.
      row = view(*server, found == (*slots)->slots.end() ? nullptr : &found->second);
    } else {
      Slot& slot = found->second;
      slot.connecting = false;
      if (outcome) {
        slot.info = std::move(outcome->info);
        slot.tools = std::move(outcome->tools);
        // Two connects of one name can overlap, as neither changes the generation. The one that
        // finishes later puts its client in and gets the earlier one back here to shut down.
        released = std::exchange(slot.client, std::move(outcome->client));
      } else {
        slot.error = std::move(outcome.error().error);
        slot.log = std::move(outcome.error().log);
      }
      row = view(*server, &slot);
    }
  }
  if (released) released->shutdown();
  return row;
}

// A name without a slot or client is no error; the answer is null either way.
shell::Result disconnect(shell::Context& ctx) {
  auto slots = slots_of(ctx);
  if (!slots) return std::unexpected(slots.error());
  const std::string& name = ctx.args.text("name");
  std::shared_ptr<client::Client> taken;
  {
    std::lock_guard lock((*slots)->mutex);
    if (auto found = (*slots)->slots.find(name); found != (*slots)->slots.end()) {
      found->second.tools.clear();
      found->second.error.reset();
      taken = std::move(found->second.client);
      found->second.client.reset();
    }
  }
  // With no client taken, the log saved earlier stays as it is.
  if (taken) {
    {
      // The slot is looked up again because it may have been erased between the two locks, which
      // would leave the first iterator dangling. The log is saved so that the page can still show
      // it without a client.
      std::lock_guard lock((*slots)->mutex);
      if (auto found = (*slots)->slots.find(name); found != (*slots)->slots.end())
        found->second.log = taken->log_lines();
    }
    taken->shutdown();
  }
  return Json(nullptr);
}

shell::Result call_tool(shell::Context& ctx) {
  auto slots = slots_of(ctx);
  if (!slots) return std::unexpected(slots.error());
  std::shared_ptr<client::Client> client;
  {
    // The pointer is copied, not moved: the slot keeps its client, and this copy keeps the object
    // alive if the slot is emptied or erased during the call. A closed client is treated like a
    // missing one.
    std::lock_guard lock((*slots)->mutex);
    if (auto found = (*slots)->slots.find(ctx.args.text("server"));
        found != (*slots)->slots.end() && found->second.client && !found->second.client->closed())
      client = found->second.client;
  }
  if (!client) return std::unexpected(std::string("Connect the server first."));
  auto output = client->call_tool(ctx.args.text("tool"), ctx.args.value("arguments"), kCallTimeout);
  if (!output) return std::unexpected(std::move(output.error()));
  // A tool that reports an error still gives a normal answer with "is_error" set; only a call that
  // itself failed became a command error above.
  Json answer = Json::object();
  answer["text"] = std::move(output->text);
  answer["is_error"] = output->is_error;
  return answer;
}

} // namespace

// An existing slot keeps its number. A new one takes the next, and numbers are not reused, so a
// slot made again under the same name can be told from the one before.
Slot& Slots::get(const std::string& name) {
  auto [it, created] = slots.try_emplace(name);
  if (created) it->second.generation = next_generation++;
  return it->second;
}

// Example: "path" of type "string" and required, and "limit" of type ["integer", "null"], give
// "limit:integer|null, path:string*". A property without a usable type is written as "any".
std::string schema_summary(const Json& schema) {
  const Json properties = schema.is_object() ? schema.value("properties", Json()) : Json();
  if (!properties.is_object() || properties.empty()) return "(no arguments)";
  std::vector<std::string> required;
  if (auto list = schema.find("required"); list != schema.end() && list->is_array())
    for (const auto& entry : *list)
      if (entry.is_string()) required.push_back(entry.get<std::string>());
  std::map<std::string, std::string> entries; // byte order of the names
  for (const auto& [name, property] : properties.items()) {
    std::string type = "any";
    const Json declared = property.is_object() ? property.value("type", Json()) : Json();
    if (declared.is_string()) {
      type = declared.get<std::string>();
    } else if (declared.is_array()) {
      type.clear();
      for (const auto& part : declared)
        if (part.is_string()) type += (type.empty() ? "" : "|") + part.get<std::string>();
    }
    const bool needed = std::find(required.begin(), required.end(), name) != required.end();
    entries[name] = name + ":" + type + (needed ? "*" : "");
  }
  std::string out;
  for (const auto& [name, entry] : entries)
    out += (out.empty() ? "" : ", ") + entry;
  return out;
}

// Reads the slot without locking, so the caller holds the lock whenever `slot` is not null.
Json view(const config::ServerConfig& server, const Slot* slot) {
  // Only the names of the environment variables go into the row, never their values.
  Json env_keys = Json::array();
  for (const auto& [key, value] : server.env)
    env_keys.push_back(key);
  Json tools = Json::array();
  Json log = Json::array();
  std::string status = "idle";
  Json error = nullptr;
  if (slot) {
    status = status_of(*slot);
    for (const auto& tool : slot->tools)
      tools.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"schema_summary", schema_summary(tool.input_schema)},
                       {"input_schema", tool.input_schema}});
    // A client that is present is asked for its current log; the saved lines serve only once it is
    // gone.
    for (const auto& line : slot->client ? slot->client->log_lines() : slot->log)
      log.push_back(line);
    // A recorded error comes first. The fixed text covers a client that closed by itself, for
    // which no error was recorded.
    if (slot->error)
      error = *slot->error;
    else if (status == "failed" && slot->client)
      error = "The server exited. See its log.";
  }
  return Json{{"name", server.name},         {"command", server.command},
              {"args", server.args},         {"env_keys", std::move(env_keys)},
              {"enabled", server.enabled},   {"trusted", server.trusted},
              {"status", std::move(status)}, {"info", slot ? slot->info : std::string()},
              {"error", std::move(error)},   {"tools", std::move(tools)},
              {"log", std::move(log)}};
}

// Erasing the slot is also what tells a connect under way to discard its client, as it then finds
// no slot or another generation.
void drop_connection(Slots& slots, const std::string& name) {
  std::shared_ptr<client::Client> client;
  {
    std::lock_guard lock(slots.mutex);
    if (auto found = slots.slots.find(name); found != slots.slots.end()) {
      client = std::move(found->second.client);
      slots.slots.erase(found);
    }
  }
  if (client) client->shutdown();
}

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  // Listing waits for no server and runs inline; the three commands below can wait long and run as
  // tasks.
  dispatcher.add({.name = "mcp_list",
                  .runs = shell::Runs::Inline,
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    Json rows = Json::array();
                    Slots* slots = ctx.app().mcp.get();
                    // Declared outside the `if` so that the lock lasts through the loop, where the
                    // slot pointers are used. Without slots every server gets an idle row.
                    std::unique_lock<std::mutex> lock;
                    if (slots) lock = std::unique_lock(slots->mutex);
                    for (const auto& server : config::load()) {
                      const Slot* slot = nullptr;
                      if (slots)
                        if (auto found = slots->slots.find(server.name);
                            found != slots->slots.end())
                          slot = &found->second;
                      rows.push_back(view(server, slot));
                    }
                    return rows;
                  }});
  dispatcher.add({.name = "mcp_connect",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(), {.key = "name"}},
                  .body = connect});
  dispatcher.add({.name = "mcp_disconnect",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(), {.key = "name"}},
                  .body = disconnect});
  dispatcher.add({.name = "mcp_call_tool",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "server"},
                             {.key = "tool"},
                             {.key = "arguments", .kind = Kind::Value}},
                  .body = call_tool});
  register_config_commands(dispatcher);
}

} // namespace mcp
