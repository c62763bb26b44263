// The functions the tool table names for the built-in tools: the file tools
// that run on the blocking pool and the approval previews.
#pragma once

#include <expected>
#include <string>

#include "agent/tools.h"

namespace agent::tools::builtin {

using Result = std::expected<std::string, std::string>;

Result list_files(const Tools& tools, const Json& args);
Result read_file(const Tools& tools, const Json& args);
Result search(const Tools& tools, const Json& args);
Result write_file(const Tools& tools, const Json& args);
Result edit_file(const Tools& tools, const Json& args);

std::string write_preview(const Tools& tools, const Json& args);
std::string edit_preview(const Tools& tools, const Json& args);
std::string command_preview(const Tools& tools, const Json& args);
std::string image_preview(const Tools& tools, const Json& args);

} // namespace agent::tools::builtin
