/*
 * Releases the application's shared state in a fixed order, finds the per-user data folder and
 * words the errors for missing state. StateRegistry::get() ends in die_unmanaged() when its lookup
 * finds nothing, whereas not_managed_message() only builds text for a caller to return.
 */
#include "core/state.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

namespace state {

AppState::~AppState() {
  // Each reset drops only this handle; an object shared elsewhere lives on. A member without a
  // line here would be destroyed after all those listed.
  data_dir.clear();
  db.reset();
  http.reset();
  cancels.reset();
  hw.reset();
  agents.reset();
  active_flow.reset();
  decisions.reset();
  library.reset();
  mcp.reset();
  lab.reset();
  tray.reset();
  preview.reset();
}

std::expected<std::filesystem::path, std::string> default_data_dir() {
  constexpr const char* kIdentifier = "org.corvanthis.desktop";
  // The base directory specification ignores relative values.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / kIdentifier;
  // An unset, empty or relative HOME falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir) / ".local" / "share" / kIdentifier;
  return std::unexpected(std::string("Could not determine the data folder: HOME is not set."));
}

std::string not_managed_message(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call "
                     "`.manage()` before using this command",
                     field, command);
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, so it is freed here once copied into the
  // string; freeing null is harmless.
  std::free(demangled);
  return name;
}

void die_unmanaged(const std::type_info& type) {
  std::fprintf(stderr, "state() called before manage() for %s\n", type_name(type).c_str());
  std::fflush(stderr);
  std::abort();
}

} // namespace state
