// Finds reads of files that bypass the bounded reader (src/bounded): an
// open/openat whose flags hold neither O_WRONLY nor O_RDWR (folders opened
// with O_DIRECTORY or O_PATH aside, as they cannot read a file), an fopen
// with a mode starting "r", and any std::ifstream.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace doors {

// One problem per line, "{file}:{line}: {what}", for every such read under
// `src_root` outside the allowed places.
std::vector<std::string> check(const std::filesystem::path& src_root);

} // namespace doors
