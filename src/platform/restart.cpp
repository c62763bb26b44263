#include "platform/restart.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/autostart.h"

namespace platform {

std::string restart_in_place(char** argv) {
  auto exe = autostart::current_executable();
  if (!exe) return exe.error();
  // An update renamed the new executable over the old one, whose link now
  // ends in " (deleted)": the path is the new program's.
  std::string path = exe->string();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  ::execv(path.c_str(), argv);
  return std::strerror(errno);
}

} // namespace platform
