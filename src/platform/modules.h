// The framework and plugin module commands a page reaches as
// "plugin:<module>|<command>", after the permission check has let them pass.
// They run on the command thread and reach the desktop through the host.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace config {
struct Context;
}

namespace platform {

struct ModuleCall {
  std::string_view key; // "plugin:dialog|open"
  const Json& args;
  std::string_view window; // calling window's label
};

// The command's JSON result or its error text.
std::expected<Json, std::string> run_module_command(Host& host, const config::Context& context,
                                                    const ModuleCall& call);

} // namespace platform
