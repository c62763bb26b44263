// The local model server's commands: ollama_status, list_models, model_details.
#pragma once

namespace shell {
class Dispatcher;
}

namespace ollama {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace ollama
