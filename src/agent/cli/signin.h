// Whether an external program is signed in: its own status command, run for
// at most 10 seconds in a process group of its own (killed whole when the
// limit passes), or where it has none its sign-in file or a fixed hint, as
// its descriptor says. Each call is independent and blocks its caller.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "types/agent_config.h"
#include "types/json.h"

namespace agent::cli {

struct SignIn {
  types::Harness harness = types::Harness::Vessric;
  std::optional<bool> signed_in; // null when it cannot be told
  std::string detail;
};
types::Json to_json(const SignIn& answer);

// The answer, or the sentence of a check that could not be made.
std::expected<SignIn, std::string> check_signin(types::Harness harness);

} // namespace agent::cli
