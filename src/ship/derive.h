// Turns a ship request into a plan by asking git, gh and the ship records
// about the repository as it is now; every safety rule of shipping lives
// here. Deterministic for an unchanged repository. Blocks while git and gh
// run; the database lock is held only around single record lookups.
#pragma once

#include <expected>
#include <string>

#include "ship/core.h"
#include "ship/plan.h"
#include "store/db.h"

namespace ship::core {

// The plan, or the first refusal. Changes nothing (an amend check fetches
// the branch from origin).
std::expected<Plan, std::string> derive(const Tools& tools, ::store::Db& db, const Req& req);

} // namespace ship::core
