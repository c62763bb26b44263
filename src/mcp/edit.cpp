/*
 * Applies the page's changes to the stored tool-server list and offers them as dispatcher
 * commands. A change takes ChangeLock, loads the list with load_for_change, edits the vector in
 * memory and writes it back whole with config::save; the lock has to outlive the save, or a
 * concurrent change could be lost. Saving and deleting drop the server's connection afterwards,
 * once the lock is released. Import reads and filters the other program's file without the lock,
 * then merges under it.
 */
#include "mcp/edit.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/dispatcher.h"
#include "mcp/config.h"
#include "mcp/slots.h"
#include "platform/opener.h"
#include "platform/reveal.h"
#include "text/text.h"
#include "types/record.h"

namespace mcp {
namespace fs = std::filesystem;
namespace {

using types::Json;

// Compared with the whole value, so a text of three bullets, or one that merely contains them, is
// stored as typed.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";

// One table serves both to_json and the read specialisation at the end, so a field is written and
// parsed under the same name.
constexpr auto kInputFields = std::tuple{
    types::record::required("name", &ServerInput::name),
    types::record::required("command", &ServerInput::command),
    types::record::with_default("args", &ServerInput::args),
    types::record::with_default("env", &ServerInput::env),
    types::record::nullable("original", &ServerInput::original),
};

// Serialises every load-change-save of the configuration file: the
// process's own lock, and an exclusive lock on "mcp.json.lock" beside the
// file for other processes of ours, both held from the load to the rename.
class ChangeLock {
public:
  // Waits without a time limit until both locks are held. Neither lock is recursive: a second
  // take() on a thread that still holds one would wait for itself, so code called under the lock
  // must not take it again.
  static std::expected<ChangeLock, std::string> take() {
    static std::mutex process;
    ChangeLock held(process);
    auto path = config::config_path();
    if (!path) return std::unexpected(path.error());
    fs::path lock_path = *path;
    lock_path += ".lock";
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          fmt::format("Could not create {}: {}", lock_path.parent_path().string(), ec.message()));
    // O_CLOEXEC matters for the lock itself: flock belongs to the open file description, so a
    // started program that inherited the descriptor could keep the file locked after our close.
    // O_NOFOLLOW makes the open fail when the lock's name is a symbolic link.
    held.fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = held.fd_ < 0 ? errno : 0;
    // EINTR leaves `error` at 0 and the wait starts again; any other errno ends the loop.
    while (!error && ::flock(held.fd_, LOCK_EX) != 0)
      if (errno != EINTR) error = errno;
    if (error)
      return std::unexpected(fmt::format("Could not lock {}: {}", lock_path.string(),
                                         std::system_category().message(error)));
    return held;
  }

  // take() moves the lock into its result. Resetting the source to -1 keeps the moved-from
  // object's destructor from closing the descriptor, which would give up the file lock early.
  ChangeLock(ChangeLock&& other) noexcept
      : process_(std::move(other.process_)), fd_(std::exchange(other.fd_, -1)) {}
  ChangeLock& operator=(ChangeLock&&) = delete;
  // The body runs before the members are destroyed, so the file lock goes first and the mutex
  // after it, the reverse of taking them.
  ~ChangeLock() {
    if (fd_ >= 0) ::close(fd_); // releases the file's lock
  }

private:
  explicit ChangeLock(std::mutex& process) : process_(process) {}

  std::unique_lock<std::mutex> process_;
  int fd_ = -1;
};

// Compares ASCII ranges whatever the locale: "my-server_2" passes, "my server" does not. An empty
// name passes too, which is why save_server tests for that first.
bool valid_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = bounded::read(path, {.cap = bounded::kText});
  if (!bytes) return std::nullopt;
  std::string text = std::move(*bytes);
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

// Why an "mcpServers" entry is not imported.
std::string skip_reason(const nlohmann::json& entry) {
  // A string "type" wins over "url": {"type": "sse", "url": ...} gives "sse transport", and
  // without the type it gives "remote transport".
  if (auto type = entry.find("type"); type != entry.end() && type->is_string())
    return fmt::format("{} transport", type->get<std::string>());
  if (entry.contains("url")) return "remote transport";
  return "no command";
}

} // namespace

Json to_json(const ServerInput& input) {
  return types::record::write(input, kInputFields);
}

Json to_json(const ImportReport& report) {
  return Json{{"label", report.label},     {"path", report.path},
              {"added", report.added},     {"existing", report.existing},
              {"skipped", report.skipped}, {"error", report.error ? Json(*report.error) : Json()}};
}

std::expected<void, std::string> save_server(const ServerInput& input, Slots* slots) {
  {
    auto lock = ChangeLock::take();
    if (!lock) return std::unexpected(lock.error());
    auto servers = config::load_for_change();
    if (!servers) return std::unexpected(servers.error());
    const std::string name(text::trim(input.name));
    const std::string command(text::trim(input.command));
    if (name.empty()) return std::unexpected(std::string("Name is required."));
    if (!valid_name(name))
      return std::unexpected(std::string("Name may only use letters, digits, - and _."));
    if (command.empty()) return std::unexpected(std::string("Command is required."));
    // Keeping the edited server's own name is no clash: with original "a", saving as "a" passes,
    // while saving as "b" fails if "b" is stored.
    for (const auto& server : *servers)
      if (server.name == name && (!input.original || name != *input.original))
        return std::unexpected(std::string("A server with that name already exists."));

    // Points into *servers, so env values and flags must be copied out before erase_if below moves
    // the elements. Stays null for a new server and for an original that is no longer in the list.
    const config::ServerConfig* earlier = nullptr;
    if (input.original)
      for (const auto& server : *servers)
        if (server.name == *input.original) {
          earlier = &server;
          break;
        }

    config::ServerConfig next{.name = name, .command = command};
    for (const auto& [key, value] : input.env) {
      // Keys that trim alike share one entry, and the later in byte order wins: " A" is visited
      // before "A", so the value given for "A" stays.
      const std::string trimmed(text::trim(key));
      if (trimmed.empty()) continue;
      if (value == kMask) {
        // A mask on a key without a stored value, such as one renamed in the same edit, becomes an
        // empty string instead of literal bullets.
        std::string kept;
        if (earlier)
          if (auto found = earlier->env.find(trimmed); found != earlier->env.end())
            kept = found->second;
        next.env[trimmed] = std::move(kept);
      } else {
        next.env[trimmed] = value;
      }
    }
    // {" -y ", "  ", "pkg"} becomes {"-y", "pkg"}. Env values, in contrast, keep their surrounding
    // spaces.
    for (const auto& arg : input.args)
      if (auto trimmed = text::trim(arg); !trimmed.empty()) next.args.emplace_back(trimmed);
    // ServerInput carries no flags, so an edit takes them from the stored entry; a new server
    // keeps ServerConfig's defaults, enabled and not trusted.
    if (earlier) {
      next.enabled = earlier->enabled;
      next.trusted = earlier->trusted;
    }
    // Removing by the original name is what makes a rename work: "a" saved as "b" takes out "a"
    // and appends "b". Appending is enough, as the file's text orders the names itself.
    if (input.original)
      std::erase_if(*servers, [&](const auto& server) { return server.name == *input.original; });
    servers->push_back(std::move(next));
    if (auto saved = config::save(*servers); !saved) return saved;
  }
  // Reached only after a successful save and outside the lock's scope, so other changes need not
  // wait for the drop. After a rename it is the old name whose connection goes.
  if (input.original && slots) drop_connection(*slots, *input.original);
  return {};
}

std::expected<void, std::string> delete_server(const std::string& name, Slots* slots) {
  {
    auto lock = ChangeLock::take();
    if (!lock) return std::unexpected(lock.error());
    auto servers = config::load_for_change();
    if (!servers) return std::unexpected(servers.error());
    // An unknown name erases nothing; the list is still saved and the call succeeds.
    std::erase_if(*servers, [&](const auto& server) { return server.name == name; });
    if (auto saved = config::save(*servers); !saved) return saved;
  }
  if (slots) drop_connection(*slots, name);
  return {};
}

// A flag without a value keeps its stored setting, so one can change without the other. Unlike
// deletion, an unknown name is an error here.
std::expected<void, std::string> set_flags(const std::string& name, std::optional<bool> enabled,
                                           std::optional<bool> trusted) {
  auto lock = ChangeLock::take();
  if (!lock) return std::unexpected(lock.error());
  auto servers = config::load_for_change();
  if (!servers) return std::unexpected(servers.error());
  auto found = std::find_if(servers->begin(), servers->end(),
                            [&](const auto& server) { return server.name == name; });
  if (found == servers->end())
    return std::unexpected(fmt::format("No server named {}.", text::short_quote(name)));
  if (enabled) found->enabled = *enabled;
  if (trusted) found->trusted = *trusted;
  return config::save(*servers);
}

// Trouble with the other program's file still returns a report, with `error` set. The unexpected
// result is for an unknown source, a path that cannot be formed, and trouble with our own lock or
// list.
std::expected<ImportReport, std::string> import_servers(std::string_view source) {
  std::expected<fs::path, std::string> path;
  ImportReport report;
  if (source == "claude_desktop") {
    report.label = "Claude Desktop";
    path = config::claude_desktop_path();
  } else if (source == "claude_code") {
    report.label = "Claude Code";
    path = config::claude_code_path();
  } else {
    return std::unexpected(fmt::format("Unknown import source {}.", text::short_quote(source)));
  }
  if (!path) return std::unexpected(path.error());
  report.path = path->string();
  const std::string shown =
      path->has_filename() ? path->filename().string() : std::string("the file");

  auto text = read_utf8(*path);
  if (!text) {
    report.error = fmt::format("{} was not found.", shown);
    return report;
  }
  // Members of a std::map-backed value come in byte order of their names.
  const nlohmann::json root = types::parse_or_discarded<nlohmann::json>(*text);
  if (root.is_discarded()) {
    report.error = fmt::format("{} is not valid JSON.", shown);
    return report;
  }
  const auto listed = root.is_object() ? root.find("mcpServers") : root.end();
  if (!root.is_object() || listed == root.end() || !listed->is_object() || listed->empty()) {
    report.error = fmt::format("No mcpServers in {}.", shown);
    return report;
  }

  std::vector<config::ServerConfig> candidates;
  for (const auto& [name, entry] : listed->items()) {
    if (!entry.is_object()) {
      report.skipped.push_back(fmt::format("{} (not an object)", name));
      continue;
    }
    if (auto server = config::parse_entry(name, Json(entry))) {
      // Set after parsing, so an imported server starts enabled and untrusted whatever its entry
      // said.
      server->enabled = true;
      server->trusted = false;
      candidates.push_back(std::move(*server));
    } else {
      report.skipped.push_back(fmt::format("{} ({}, stdio only)", name, skip_reason(entry)));
    }
  }
  // With nothing to import, neither the lock file nor our own list is touched.
  if (candidates.empty()) return report;

  auto lock = ChangeLock::take();
  if (!lock) return std::unexpected(lock.error());
  auto servers = config::load_for_change();
  if (!servers) return std::unexpected(servers.error());
  // A stored server wins over an import of the same name, even if their commands differ. The name
  // is copied into the report before the move below empties the candidate.
  for (auto& candidate : candidates) {
    const bool stored = std::any_of(servers->begin(), servers->end(), [&](const auto& server) {
      return server.name == candidate.name;
    });
    (stored ? report.existing : report.added).push_back(candidate.name);
    if (!stored) servers->push_back(std::move(candidate));
  }
  if (!report.added.empty())
    if (auto saved = config::save(*servers); !saved) return std::unexpected(saved.error());
  return report;
}

std::expected<void, std::string> reveal_path(const fs::path& path) {
  std::error_code ec;
  // A dangling link or a failed check also counts as not existing and takes the folder route
  // below.
  if (fs::exists(path, ec)) {
    const fs::path canonical = fs::canonical(path, ec);
    if (ec)
      return std::unexpected(fmt::format("Could not open {}: {}", path.string(), ec.message()));
    // The opener's errors are already whole "Could not open" sentences.
    if (auto shown = platform::reveal(canonical); !shown)
      return std::unexpected(
          shown.error().starts_with("Could not open ")
              ? shown.error()
              : fmt::format("Could not open {}: {}", path.string(), shown.error()));
    return {};
  }
  const fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("No folder to open."));
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create {}: {}", folder.string(), ec.message()));
  (void)fs::status(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not open {}: {}", folder.string(), ec.message()));
  if (auto opened = platform::opener::open_with_default_handler(folder.string()); !opened)
    return std::unexpected(std::move(opened.error()));
  return {};
}

void register_config_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  const auto null_or = [](std::expected<void, std::string> done) -> shell::Result {
    if (!done) return std::unexpected(std::move(done.error()));
    return Json(nullptr);
  };
  dispatcher.add({.name = "mcp_save_server",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             shell::record_param<ServerInput>("server")},
                  .body = [null_or](shell::Context& ctx) {
                    return null_or(
                        save_server(ctx.args.record<ServerInput>("server"), ctx.app().mcp.get()));
                  }});
  dispatcher.add({.name = "mcp_delete_server",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(), {.key = "name"}},
                  .body = [null_or](shell::Context& ctx) {
                    return null_or(delete_server(ctx.args.text("name"), ctx.app().mcp.get()));
                  }});
  dispatcher.add({.name = "mcp_set_flags",
                  .runs = shell::Runs::Inline,
                  .params = {{.key = "name"},
                             {.key = "enabled", .kind = Kind::Boolean, .optional = true},
                             {.key = "trusted", .kind = Kind::Boolean, .optional = true}},
                  .body = [null_or](shell::Context& ctx) {
                    return null_or(set_flags(ctx.args.text("name"), ctx.args.opt_boolean("enabled"),
                                             ctx.args.opt_boolean("trusted")));
                  }});
  dispatcher.add({.name = "mcp_import",
                  .runs = shell::Runs::Inline,
                  .params = {{.key = "source"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto report = import_servers(ctx.args.text("source"));
                    if (!report) return std::unexpected(std::move(report.error()));
                    return to_json(*report);
                  }});
  dispatcher.add({.name = "mcp_paths",
                  .runs = shell::Runs::Inline,
                  .body = [](shell::Context&) -> shell::Result {
                    Json out = Json::object();
                    // One path that cannot be formed fails the whole command, so the reply holds
                    // all three keys or is an error.
                    for (auto [key, path] :
                         {std::pair{"config", config::config_path()},
                          std::pair{"claude_desktop", config::claude_desktop_path()},
                          std::pair{"claude_code", config::claude_code_path()}}) {
                      if (!path) return std::unexpected(path.error());
                      out[key] = path->string();
                    }
                    return out;
                  }});
  dispatcher.add({.name = "mcp_reveal_config",
                  .runs = shell::Runs::Inline,
                  .body = [null_or](shell::Context&) -> shell::Result {
                    auto path = config::config_path();
                    if (!path) return std::unexpected(path.error());
                    return null_or(reveal_path(*path));
                  }});
}

} // namespace mcp

namespace types {
template <> std::expected<mcp::ServerInput, std::string> read<mcp::ServerInput>(const Json& value) {
  return record::read<mcp::ServerInput>(value, {.name = "ServerInput"}, mcp::kInputFields);
}
} // namespace types
