// The page-view tool of the built-in agent: offered once the project has a
// page, it reports the page's title, text and console, with a screenshot
// for a local model that can see images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/runner.h"
#include "llm/target.h"
#include "types/json.h"

namespace net {
class Client;
}

namespace agent::preview_tool {

// Adds view_preview to both lists when the session has the preview registry
// and its folder has a page, unless it is there already.
void offer(const Session& session, std::vector<types::Json>& schemas,
           std::vector<std::string>& names);

std::string format_report(std::string_view page, std::string_view title, std::string_view text,
                          const std::vector<std::string>& console, std::string_view note);

// The tool itself. Blocks (the folder walk, Chrome, the vision check).
runner::CallDone run(Session& session, net::Client& http, const llm::Backend& backend);

} // namespace agent::preview_tool
