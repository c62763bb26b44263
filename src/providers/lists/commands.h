// The model-list commands: `list_all_models`, `provider_models`,
// `test_provider`. All run as tasks.
#pragma once

namespace shell {
class Dispatcher;
}

namespace providers {

void register_model_commands(shell::Dispatcher& dispatcher);

} // namespace providers
