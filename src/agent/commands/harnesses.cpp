/*
 * Registers two dispatcher commands that answer in JSON: one lists the known harnesses row by row,
 * the other checks the sign-in of the harness given in its arguments.
 */
#include "agent/commands/harnesses.h"

#include "agent/cli/catalogue.h"
#include "agent/cli/signin.h"
#include "core/dispatcher.h"

namespace agent {

void register_harness_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "agent_harnesses", .body = [](shell::Context&) -> shell::Result {
                    shell::Json rows = shell::Json::array();
                    for (const auto& row : agent_harnesses())
                      rows.push_back(cli::to_json(row));
                    return rows;
                  }});
  // Declared as `Runs::Task`, while the listing above keeps the default way of running.
  dispatcher.add({.name = "agent_check_signin",
                  .runs = shell::Runs::Task,
                  .params = {shell::record_param<types::Harness>("harness")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto answer = cli::check_signin(ctx.args.record<types::Harness>("harness"));
                    // The check's own error text becomes the command's error, unchanged.
                    if (!answer) return std::unexpected(std::move(answer.error()));
                    return cli::to_json(*answer);
                  }});
}

} // namespace agent
