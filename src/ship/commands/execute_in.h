// Carrying out a reviewed ship plan, for the desktop command and the phone
// alike: the folder the run works in, no agent working there, the plan the
// user saw unchanged and still what the repository gives, then the steps.
#pragma once

#include <expected>
#include <string>

#include "ship/core.h"
#include "ship/execute.h"
#include "ship/plan.h"

namespace state {
struct AppState;
}

namespace ship {

// An error means nothing was changed; after the checks the answer is always
// an outcome, whose `error` names a failed step.
std::expected<core::Outcome, std::string> execute_in(state::AppState& app, const core::Tools& tools,
                                                     core::Req req, core::Plan plan,
                                                     const std::string& shown_hash);

} // namespace ship
