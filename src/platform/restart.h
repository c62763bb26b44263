// The restart that finishes an update: the event loop ends as for a quit, the
// exit steps run, then the process replaces itself with the executable it was
// started from, with the same arguments, so no second instance ever runs.
#pragma once

#include <atomic>
#include <string>

namespace platform {

// Set by the host's restart; read once the event loop has ended.
inline std::atomic<bool> RESTART_PENDING{false};

// execv of the running executable with `argv`; returns only on failure, with
// the system's text.
std::string restart_in_place(char** argv);

} // namespace platform
