// External agent programs as run harnesses: the run driver that the session
// task of the agent runtime calls for every harness but the built-in one.
#pragma once

#include <string>

#include "agent/session.h"

namespace agent::cli {

// Runs the session's external harness to its end, emitting its events and
// exactly one final status. `endpoint` is the local model server's address.
// The session's `library_launch`, set only when the run asked for collections
// and this program's own executable was found, starts the library tool server.
void run(Session& session, const std::string& endpoint);

} // namespace agent::cli
