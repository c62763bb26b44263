// External agent programs as run harnesses: the run driver that the session
// task of the agent runtime calls for every harness but the built-in one.
#pragma once

#include <optional>
#include <string>

#include "agent/session.h"
#include "library/mcp_server.h"

namespace agent::cli {

// Runs the session's external harness to its end, emitting its events and
// exactly one final status. `endpoint` is the local model server's address;
// `library` how to start the library tool server, present only when the run
// asked for collections and this program's own executable was found.
void run(Session& session, const std::string& endpoint,
         const std::optional<library::mcp_server::Launch>& library);

} // namespace agent::cli
