/*
 * Gathers six table set-up functions in one constant array and hands out a view of it.
 */
#include "shell/tables.h"

#include <array>

#include "arena_agents/ensure.h"
#include "evals/ensure.h"
#include "runs/ensure.h"
#include "ship/store.h"
#include "threads/ensure.h"
#include "usage/ensure.h"

namespace shell {

std::span<const store::TableSetup> table_setups() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::array<store::TableSetup, 6> kSetups{
      usage::ensure,        runs::ensure,        evals::ensure,
      arena_agents::ensure, ship::store::ensure, threads::ensure};
  return kSetups;
}

} // namespace shell
