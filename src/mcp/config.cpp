/*
 * Keeps the list of tool servers in a JSON file under the home folder, and maps server and tool
 * names to function names and back. Loading runs from capped bytes through a UTF-8 check and a
 * parse to single entries, leaving out those that do not describe a local command. Code that edits
 * the list has to start from load_for_change: load shows an unreadable file as an empty list, and
 * saving that would overwrite the file's content. Saving builds the whole text, writes it to a
 * temporary file and renames that into place.
 */
#include "mcp/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "bounded/bounded.h"
#include "store/clock.h"
#include "text/text.h"

namespace mcp::config {
namespace fs = std::filesystem;
namespace {

using Sorted = nlohmann::json; // members in byte order of their keys

// Strings come without quotes and other values as JSON text, so a port written as 8080 or "8080"
// gives the same argument.
std::string json_text(const types::Json& value) {
  return value.is_string() ? value.get<std::string>() : types::dump(value);
}

std::string system_text(int error) {
  return std::system_category().message(error);
}

// Missing and Unreadable stay apart because a missing file may be created by the next save, while
// an unreadable one must not be replaced.
enum class Read { Servers, Missing, Unreadable };

// The file's servers in load order, or why there are none.
std::pair<Read, std::vector<ServerConfig>> read_servers(const fs::path& path) {
  auto bytes = bounded::read(path, {.cap = bounded::kText});
  if (!bytes) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling symbolic link counts as present and gives
    // Unreadable, not Missing.
    const bool missing = ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    return {missing ? Read::Missing : Read::Unreadable, {}};
  }
  const std::string& text = *bytes;
  if (!text::is_utf8(text)) return {Read::Unreadable, {}};
  // The sorted parse keeps the later of two equal member names and visits
  // members in byte order.
  Sorted root = types::parse_or_discarded<Sorted>(text);
  if (root.is_discarded() || !root.is_object()) return {Read::Unreadable, {}};
  auto servers = root.find("mcpServers");
  // A valid file without this member is an empty list, not an error.
  if (servers == root.end()) return {Read::Servers, {}};
  if (!servers->is_object()) return {Read::Unreadable, {}};
  std::vector<ServerConfig> out;
  // An entry that parse_entry refuses is left out; it does not make the file unreadable.
  for (const auto& [name, entry] : servers->items())
    if (auto server = parse_entry(name, types::Json(entry))) out.push_back(std::move(*server));
  sort_by_name(out, [](const ServerConfig& server) { return std::string_view(server.name); });
  return {Read::Servers, std::move(out)};
}

} // namespace

// Lower-cases by Unicode rules in the root locale, so the order does not vary with the user's
// language; Turkish rules, for one, would turn "I" into a dotless i.
std::string sort_key(std::string_view name) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::expected<fs::path, std::string> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated as unset; it would otherwise yield paths relative to the current
  // folder.
  if (!home || !*home) return std::unexpected(std::string("Could not find your home folder."));
  return fs::path(home);
}

std::expected<fs::path, std::string> config_path() {
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / ".corvanthis" / "mcp.json";
}

std::expected<fs::path, std::string> claude_code_path() {
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / ".claude.json";
}

std::expected<fs::path, std::string> claude_desktop_path() {
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the base-directory rules ask.
  const fs::path base =
      config && *config && fs::path(config).is_absolute() ? fs::path(config) : *home / ".config";
  return base / "Claude" / "claude_desktop_config.json";
}

// A bad or missing "command" refuses the entry, while an optional member of the wrong type is
// ignored and keeps its default: "enabled": "no" is text, so it changes nothing.
std::optional<ServerConfig> parse_entry(std::string_view name, const types::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(command->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // A "url" marks a server reached over the network, which cannot be started as a child process.
  if (value.contains("url")) return std::nullopt;
  if (auto type = value.find("type"); type != value.end() && type->is_string() && *type != "stdio")
    return std::nullopt;
  ServerConfig server{.name = std::string(name), .command = std::string(trimmed)};
  if (auto args = value.find("args"); args != value.end() && args->is_array())
    for (const auto& arg : *args)
      server.args.push_back(json_text(arg));
  if (auto env = value.find("env"); env != value.end() && env->is_object())
    for (const auto& [key, entry] : env->items())
      server.env[key] = json_text(entry);
  if (auto enabled = value.find("enabled"); enabled != value.end() && enabled->is_boolean())
    server.enabled = enabled->get<bool>();
  if (auto trusted = value.find("trusted"); trusted != value.end() && trusted->is_boolean())
    server.trusted = trusted->get<bool>();
  return server;
}

// Every failure looks like an empty list here, which suits reading only.
std::vector<ServerConfig> load() {
  auto path = config_path();
  if (!path) return {};
  return read_servers(*path).second;
}

std::expected<std::vector<ServerConfig>, std::string> load_for_change() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  auto [read, servers] = read_servers(*path);
  if (read == Read::Unreadable)
    return std::unexpected(fmt::format(
        "{} could not be read, so it was left unchanged. Fix or move it, then try again.",
        path->string()));
  // `servers` is a structured binding, not a local variable, so it would be copied without the
  // explicit move.
  return std::move(servers);
}

// Members are written in byte order of their names, so an unchanged list gives the same text. Of
// two servers with one name, the later replaces the earlier.
std::string file_text(const std::vector<ServerConfig>& servers) {
  Sorted list = Sorted::object();
  for (const auto& server : servers)
    list[server.name] = Sorted{{"args", server.args},
                               {"command", server.command},
                               {"enabled", server.enabled},
                               {"env", server.env.empty() ? Sorted::object() : Sorted(server.env)},
                               {"trusted", server.trusted}};
  // The replace handler writes U+FFFD for invalid UTF-8; the default one would throw.
  return Sorted{{"mcpServers", list}}.dump(2, ' ', false, Sorted::error_handler_t::replace);
}

std::expected<void, std::string> save(const std::vector<ServerConfig>& servers) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  return write_private(*path, file_text(servers));
}

// The target is touched only by the final rename, so a reader sees the old content or the new, and
// a failed write leaves the old file in place.
std::expected<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          fmt::format("Could not create {}: {}", path.parent_path().string(), ec.message()));
  }
  std::string digits = store::new_uuid();
  std::erase(digits, '-');
  fs::path temporary = path;
  // mcp.json becomes mcp.tmp- plus the digits, in the same folder, because rename cannot cross
  // file systems.
  temporary.replace_extension("tmp-" + digits);

  int error = 0;
  // O_EXCL refuses a name that already exists, and mode 0600 limits access to the owner before any
  // byte is written; the rename keeps that mode.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
  } else {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, so EIO stands in and the loop cannot spin.
        error = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that after a crash the final name does not refer to data that
    // never reached the disk.
    if (!error && ::fsync(fd) != 0) error = errno;
    // close can report a late write error; an earlier error is kept, being the first cause.
    if (::close(fd) != 0 && !error) error = errno;
  }
  if (error) {
    ::unlink(temporary.c_str());
    return std::unexpected(
        fmt::format("Could not write {}: {}", path.string(), system_text(error)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("Could not save {}: {}", path.string(), system_text(error)));
  }
  return {};
}

// Keeps ASCII letters, digits and "_". "é-x" becomes "__x": one mark for the two bytes of "é", one
// for "-".
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at++]);
    const bool kept =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(kept ? static_cast<char>(c) : '_');
    // One "_" per character: skip the continuation bytes of a sequence.
    const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Stops at the first byte that is not a continuation, so a broken sequence does not swallow
    // the character after it.
    for (std::size_t i = 0;
         i < extra && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
         ++i)
      ++at;
  }
  return out;
}

// The caller has to add the result to `taken` itself before asking for the next name.
std::string exposed_name(std::string_view server, std::string_view tool,
                         const std::set<std::string>& taken) {
  constexpr std::size_t kLimit = 64;
  // Sanitized text is ASCII, so characters are bytes.
  std::string base = "mcp__" + sanitize(server) + "__" + sanitize(tool);
  if (base.size() > kLimit) base.resize(kLimit);
  if (!taken.contains(base)) return base;
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = fmt::format("_{}", n);
    // The base is shortened to make room for the suffix: a 64-character base keeps 62 before "_2"
    // and 61 before "_10".
    std::string candidate = base.substr(0, kLimit - suffix.size()) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

std::optional<std::pair<std::string, std::string>> parse_function_name(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  // Splits at the first "__" after the prefix: mcp__files__read_all gives "files" and "read_all".
  // Without one, the whole rest is the server and the tool is empty.
  const auto at = rest.find("__");
  if (at == std::string_view::npos) return std::pair{std::string(rest), std::string()};
  return std::pair{std::string(rest.substr(0, at)), std::string(rest.substr(at + 2))};
}

} // namespace mcp::config
