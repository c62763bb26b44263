// The provider commands: list_providers, save_provider, delete_provider.
#pragma once

namespace shell {
class Dispatcher;
}

namespace providers {

void register_commands(shell::Dispatcher& dispatcher);

} // namespace providers
