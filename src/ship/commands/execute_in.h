// Planning a ship and carrying out the reviewed plan, for the desktop
// commands and the phone alike. Execution checks the folder the run works
// in, that no agent works there, that the plan the user saw is unchanged and
// still what the repository gives, then runs the steps.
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

// The plan of a request in the folder its run works in (the run's work
// thread, else the project). Blocks on git and gh; changes nothing.
std::expected<core::Plan, std::string> plan_in(state::AppState& app, const core::Tools& tools,
                                               core::Req req);

// An error means nothing was changed; after the checks the answer is always
// an outcome, whose `error` names a failed step.
std::expected<core::Outcome, std::string> execute_in(state::AppState& app, const core::Tools& tools,
                                                     core::Req req, core::Plan plan,
                                                     const std::string& shown_hash);

} // namespace ship
