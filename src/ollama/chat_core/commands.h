// The commands of streamed chats and local model downloads: chat_send,
// chat_cancel, pull_model, cancel_pull, delete_model.
#pragma once

namespace shell {
class Dispatcher;
}

namespace ollama {

void register_chat_commands(shell::Dispatcher& dispatcher);

} // namespace ollama
