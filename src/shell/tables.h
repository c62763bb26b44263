// Every owner's table set-up for the main database, in the order they run.
#pragma once

#include <span>

#include "store/db.h"

namespace shell {

// Usage, runs, evaluations, agent arenas, ship records, work threads.
std::span<const store::TableSetup> table_setups();

} // namespace shell
