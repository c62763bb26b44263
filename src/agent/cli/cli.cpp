#include "agent/cli/cli.h"

#include <fmt/format.h>

#include "agent/harness.h"

namespace agent::cli {

std::string not_built(types::Harness harness) {
  return fmt::format("{} runs are not built into this program yet.", harness_name(harness));
}

void run(Session& session, const std::string&) {
  session.emit(types::AgentEvent::Error{.message = not_built(session.config().harness)});
  session.emit(types::AgentEvent::Status{.state = "failed"});
}

std::expected<void, std::string> antigravity_preflight(types::Access, const std::filesystem::path&,
                                                       const std::optional<std::string>&) {
  return std::unexpected(not_built(types::Harness::Antigravity));
}

} // namespace agent::cli
