/*
 * Swaps the process image for the running executable through execv, handing back text only when
 * that fails.
 */
#include "platform/restart.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/autostart.h"

namespace platform {

std::string restart_in_place(char** argv) {
  auto exe = autostart::current_executable();
  if (!exe) return exe.error();
  ::execv(exe->c_str(), argv);
  return std::strerror(errno);
}

} // namespace platform
