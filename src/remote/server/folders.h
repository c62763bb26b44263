// The desktop's folders kept off the phone: a run's project folder and its
// working copy are shown as the saved project's name, and any other absolute
// path is cut to "…/" and its last component, as `ApiError` cuts them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/agent_config.h"
#include "types/json.h"

namespace state {
struct AppState;
}

namespace remote::server {

// The folders of one run and what the phone sees instead of them.
struct RunFolders {
  std::string name;                 // the saved project's name; empty for none
  std::vector<std::string> folders; // the project's folder, the copy's folder
};

// The run's folders: its project's (as stored and as saved), and its work
// thread's copy when it has one.
RunFolders run_folders(state::AppState& app, const types::AgentSessionSummary& summary);

// One text as the phone is sent it.
std::string strip_text(std::string_view text, const RunFolders& folders);

// Every text inside `value` (an event, a summary) as the phone is sent it;
// keys stay.
void strip_folders(types::Json& value, const RunFolders& folders);

} // namespace remote::server
