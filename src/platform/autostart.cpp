/*
 * Turns launch at login on and off by writing or deleting one desktop entry in the user's
 * autostart directory. That file is the only state: enable, disable and is_enabled each work out
 * its path afresh from the environment and the entry name, so a caller must pass the same name to
 * all three. The entry's text is built around the executable's path, quoted for the Exec key, and
 * current_executable finds a path that can be given to enable.
 */
#include "platform/autostart.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"

namespace platform::autostart {

namespace {

std::expected<std::filesystem::path, std::string> config_home() {
  // A relative value counts as unset, since the entry's place would otherwise change with the
  // working directory.
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir && dir[0] == '/')
    return std::filesystem::path(dir);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".config";
}

// Quoting of one Exec argument, then the string escaping of the key's value.
std::string quote_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : arg) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // Doubled with or without quotes, because a single % starts a field code in Exec: /opt/50%
    // becomes /opt/50%%.
    if (c == '%') out += '%';
    out += c;
  }
  if (needs_quotes) out += '"';
  // Value escaping: every backslash is written twice in the file.
  std::string value;
  // This pass runs over the finished argument, so the backslashes added by quoting are doubled
  // too: $ becomes \$ and then \\$, and one backslash in a path ends up as four.
  for (char c : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

} // namespace

std::expected<std::filesystem::path, std::string> entry_path(std::string_view name) {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart" / (std::string(name) + ".desktop");
}

std::string exec_line(const std::filesystem::path& executable) {
  return quote_argument(executable.string()) + " --hidden";
}

std::string entry_text(std::string_view name, const std::filesystem::path& executable) {
  return fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\n"
                     "Comment={} at login\nExec={}\nStartupNotify=false\nTerminal=false\n",
                     name, name, exec_line(executable));
}

std::expected<void, std::string> enable(std::string_view name,
                                        const std::filesystem::path& executable) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  return write_file_atomic(*path, entry_text(name, executable));
}

std::expected<void, std::string> disable(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not remove {}: {}", path->string(), ec.message()));
  return {};
}

std::expected<bool, std::string> is_enabled(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A failed look-up answers false, like a missing file; only a path that cannot be worked out
  // gives an error.
  return std::filesystem::is_regular_file(*path, ec);
}

std::expected<std::filesystem::path, std::string> current_executable() {
  auto missing = [](int error) {
    return std::unexpected(fmt::format("The running program could not be found: {}",
                                       std::generic_category().message(error)));
  };
  std::array<char, 4096> buffer;
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return missing(errno);
  // readlink does not report truncation, so a completely filled buffer is taken as a path cut
  // short.
  if (static_cast<std::size_t>(n) == buffer.size()) return missing(ENAMETOOLONG);
  // An update renamed the new executable over the running one, whose link
  // now ends in " (deleted)": the path is the new program's.
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  // The stripped path names nothing when the file was deleted without a replacement.
  if (::access(path.c_str(), F_OK) != 0) return missing(errno);
  return std::filesystem::path(path);
}

} // namespace platform::autostart
