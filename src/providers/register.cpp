/*
 * Registers the commands that list, save and delete providers, passing each call to the functions
 * in configs.h and turning the outcome into a command result. Listing can run inline because it
 * takes the key marks from a setting and leaves the vault alone; the two that change a key run as
 * tasks.
 */
#include "providers/register.h"

#include <any>

#include "core/dispatcher.h"
#include "providers/configs.h"

namespace providers {
namespace {

// Runs as the reader of the "config" argument. The type put into the any must stay the one that
// save_provider's body asks record<>() for.
std::expected<std::any, std::string> read_config(const types::Json& value) {
  auto config = types::read<types::ProviderConfig>(value);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::any(std::move(*config));
}

// Success carries no data, so it is answered with JSON null.
shell::Result answer(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return types::Json();
}

} // namespace

void register_commands(shell::Dispatcher& d) {
  const auto state = shell::state_param<state::AppState>();
  d.add({.name = "list_providers",
         .runs = shell::Runs::Inline,
         .params = {state},
         .body = [](shell::Context& c) -> shell::Result {
           types::Json rows = types::Json::array();
           for (const ProviderEntry& row : list_providers(c.app()))
             rows.push_back(to_json(row));
           return rows;
         }});
  // The keychain may wait on a prompt: never on the command thread.
  d.add({.name = "save_provider",
         .runs = shell::Runs::Task,
         .params = {state,
                    {.key = "config", .kind = shell::Kind::Record, .reader = read_config},
                    {.key = "apiKey", .optional = true}},
         .body = [](shell::Context& c) {
           // opt_text keeps an absent key apart from an empty one, which matters because the first
           // keeps the stored key and the second removes it.
           return answer(save_provider(c.app(), c.args.record<types::ProviderConfig>("config"),
                                       c.args.opt_text("apiKey")));
         }});
  d.add({.name = "delete_provider",
         .runs = shell::Runs::Task,
         .params = {state, {.key = "id"}},
         .body = [](shell::Context& c) {
           return answer(delete_provider(c.app(), c.args.text("id")));
         }});
}

} // namespace providers
