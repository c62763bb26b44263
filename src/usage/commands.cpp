/*
 * Connects command names to the functions that do the work: each entry declares its parameters,
 * and its body reads them from the call's context and passes them on with the application state.
 */
#include "usage/commands.h"

#include "core/dispatcher.h"
#include "core/state.h"
#include "usage/by_ref.h"
#include "usage/price_view.h"

namespace usage {

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  using shell::Runs;
  // Builds a new state parameter for each entry that lists it; the bodies below reach that state
  // through c.app().
  auto app = [] { return shell::state_param<state::AppState>(); };
  dispatcher.add({.name = "usage_summary",
                  .runs = Runs::Inline,
                  .params = {app()},
                  .body = [](shell::Context& c) { return summary_command(c.app()); }});
  // The key declared here and the one the body reads are separate strings, so a rename has to
  // change both.
  dispatcher.add({.name = "usage_by_ref",
                  .runs = Runs::Inline,
                  .params = {app(), {.key = "refs", .kind = Kind::TextList}},
                  .body = [](shell::Context& c) {
                    return by_ref_command(c.app(), c.args.text_list("refs"));
                  }});
  dispatcher.add({.name = "usage_prices",
                  .runs = Runs::Inline,
                  .params = {app()},
                  .body = [](shell::Context& c) { return prices_command(c.app()); }});
  // The model is required, but either price may be left out; the body therefore reads both with
  // opt_number, and set_price_command has to handle a missing one.
  dispatcher.add({.name = "usage_set_price",
                  .runs = Runs::Inline,
                  .params = {app(),
                             {.key = "model", .kind = Kind::Text},
                             {.key = "input", .kind = Kind::Number, .optional = true},
                             {.key = "output", .kind = Kind::Number, .optional = true}},
                  .body = [](shell::Context& c) {
                    return set_price_command(c.app(), c.args.text("model"),
                                             c.args.opt_number("input"),
                                             c.args.opt_number("output"));
                  }});
  dispatcher.add({.name = "usage_set_lookup",
                  .runs = Runs::Inline,
                  .params = {app(), {.key = "enabled", .kind = Kind::Boolean}},
                  .body = [](shell::Context& c) {
                    return set_lookup_command(c.app(), c.args.boolean("enabled"));
                  }});
}

} // namespace usage
