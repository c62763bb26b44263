// The usage and price commands.
#pragma once

namespace shell {
class Dispatcher;
}

namespace usage {

// usage_summary, usage_by_ref, usage_prices, usage_set_price, usage_set_lookup
void register_commands(shell::Dispatcher& dispatcher);

} // namespace usage
