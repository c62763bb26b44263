// Checks the include graph of the modules under a source root against a table
// of layers: no cycle, no include of a higher or equal layer, GTK and WebKit
// headers only in the platform modules.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace layering {

// One problem per line of text, each naming the files that cause it.
std::vector<std::string> check(const std::filesystem::path& src_root,
                               const std::filesystem::path& layers_file);

} // namespace layering
