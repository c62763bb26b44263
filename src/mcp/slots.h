// The tool-server page's own connections, one slot per server name, kept in
// the application state; and the rows the page shows. One lock guards the
// map; it is never held while waiting for a server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client.h"
#include "mcp/config.h"

namespace shell {
class Dispatcher;
}

namespace mcp {

struct Slot {
  std::string info; // from the last successful connect
  std::vector<client::Tool> tools;
  std::vector<std::string> log; // captured when the client went away
  std::optional<std::string> error;
  std::shared_ptr<client::Client> client;
  bool connecting = false;
  std::uint64_t generation = 0; // tells a slot from one made after it was dropped
};

class Slots {
public:
  std::mutex mutex;
  std::map<std::string, Slot> slots;
  std::uint64_t next_generation = 1;

  // The slot of `name`, created empty when missing. Hold `mutex`.
  Slot& get(const std::string& name);
};

// "(no arguments)", or "name:type*" entries joined by ", ".
std::string schema_summary(const types::Json& schema);

// One row of the page (`ServerView`); `slot` is null for a server never connected.
types::Json view(const config::ServerConfig& server, const Slot* slot);

// Removes the server's slot and shuts its client down.
void drop_connection(Slots& slots, const std::string& name);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace mcp
