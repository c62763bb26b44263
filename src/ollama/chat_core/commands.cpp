/*
 * Binds the chat and model download commands to the functions that do the work. The streaming
 * commands turn each event into JSON and send it over the caller's channel while the core function
 * runs, then return null; their failures travel as events. Deleting has no channel, so its failure
 * is the command's own result. The cancel commands only raise flags, and they find the right run
 * by building the same key that the run registered.
 */
#include "ollama/chat_core/commands.h"

#include "core/dispatcher.h"
#include "ollama/cancel.h"
#include "ollama/chat_core/chat_core.h"
#include "ollama/pull.h"

namespace ollama {
namespace {

// The messages need their own reader because they are a list, not a single record. The std::any
// must hold exactly std::vector<types::ChatMessage>, the type chat_send asks for below; a parse
// failure is passed on as its text.
shell::Param messages_param() {
  return {.key = "messages",
          .kind = shell::Kind::Record,
          .reader = [](const types::Json& value) -> std::expected<std::any, std::string> {
            auto messages = types::read_messages(value);
            if (!messages) return std::unexpected(std::move(messages.error()));
            return std::any(std::move(*messages));
          }};
}

} // namespace

void register_chat_commands(shell::Dispatcher& d) {
  const auto state = shell::state_param<state::AppState>();
  d.add({.name = "chat_send",
         .runs = shell::Runs::Task,
         .params = {state,
                    {.key = "chatId"},
                    {.key = "model"},
                    messages_param(),
                    shell::record_param<types::ChatOptions>("options"),
                    {.key = "onEvent", .kind = shell::Kind::Channel}},
         .body = [](shell::Context& c) -> shell::Result {
           const shell::Channel& channel = c.args.channel("onEvent");
           // The chat id serves as both cancel key and usage reference, so chat_cancel needs
           // nothing but that id.
           chat_core_as(
               c.app(), "chat", c.args.text("chatId"), c.args.text("model"),
               c.args.record<std::vector<types::ChatMessage>>("messages"),
               c.args.record<types::ChatOptions>("options"),
               [&](const types::ChatEvent& event) { channel.send(types::to_json(event)); });
           return nullptr;
         }});
  d.add({.name = "chat_cancel",
         .params = {state, {.key = "chatId"}},
         .body = [](shell::Context& c) -> shell::Result {
           // Returns without waiting for the reply to stop; an id with no running reply changes
           // nothing.
           set_cancel(c.app(), c.args.text("chatId"));
           return nullptr;
         }});
  d.add({.name = "pull_model",
         .runs = shell::Runs::Task,
         .params = {state, {.key = "name"}, {.key = "onProgress", .kind = shell::Kind::Channel}},
         .body = [](shell::Context& c) -> shell::Result {
           const shell::Channel& channel = c.args.channel("onProgress");
           pull_core(c.app(), c.args.text("name"),
                     [&](const types::PullEvent& event) { channel.send(types::to_json(event)); });
           return nullptr;
         }});
  d.add({.name = "cancel_pull",
         .params = {state, {.key = "name"}},
         .body = [](shell::Context& c) -> shell::Result {
           // The name must go through pull_key, as pull_core does, or the flag would not be found.
           set_cancel(c.app(), pull_key(c.args.text("name")));
           return nullptr;
         }});
  d.add({.name = "delete_model",
         .runs = shell::Runs::Task,
         .params = {state, {.key = "name"}},
         .body = [](shell::Context& c) -> shell::Result {
           auto deleted = delete_core(c.app(), c.args.text("name"));
           if (!deleted) return std::unexpected(std::move(deleted.error()));
           return nullptr;
         }});
}

} // namespace ollama
