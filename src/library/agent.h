// The library tool of agent runs: a search bound to the indexed collections a
// run may use, answering with numbered passages for the model to cite.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/lib.h"
#include "types/agent_config.h"

namespace state {
struct AppState;
}

namespace library::agent {

using AgentLibrary = types::AgentLibrary;

class AgentTool {
public:
  // The desktop handle and the configured model server address.
  static std::expected<AgentTool, std::string> resolve(state::AppState& app,
                                                       const std::vector<std::string>& ids);
  // Binds the collections with indexed passages among `ids` (all when empty).
  static std::expected<AgentTool, std::string> from_lib(Lib lib, std::string endpoint,
                                                        const std::vector<std::string>& ids);

  // The answer text for the model, or the failure sentence.
  std::expected<std::string, std::string>
  search_k(const std::string& query, const std::optional<std::string>& collection, std::size_t k);

  // (id, name) in the order of the collection list.
  const std::vector<std::pair<std::string, std::string>>& collections() const {
    return collections_;
  }

private:
  AgentTool(Lib lib, std::string endpoint, std::vector<std::pair<std::string, std::string>> c)
      : lib_(std::move(lib)), endpoint_(std::move(endpoint)), collections_(std::move(c)) {}
  Lib lib_;
  std::string endpoint_;
  std::vector<std::pair<std::string, std::string>> collections_;
};

} // namespace library::agent
