/*
 * Connects named page commands to the desktop. Each body takes the App from the call's context,
 * acts through it or its host, and answers with JSON: the saved path for a completed save, null
 * otherwise. Failures from revealing or saving travel back as error strings. Only the save command
 * is registered as a task; the others leave the run mode at its default.
 */
#include "platform/commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "platform/app.h"
#include "platform/background.h"
#include "platform/tray.h"
#include "text/text.h"

namespace platform {
namespace {

using shell::Kind;

// Resolves symlinks and relative parts first. canonical fails for a path that does not exist, so
// such a path gives the system's message and never reaches the host.
std::expected<void, std::string> reveal_path(Host& host, const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return host.reveal(canonical);
}

// Writes the text's bytes as they are; no temporary file, as the dialog has
// already asked before replacing the file.
shell::Result save_text(Host& host, const std::string& suggested, const std::string& text) {
  SaveDialogOptions options;
  if (!suggested.empty()) options.default_path = std::filesystem::path(suggested);
  auto chosen = host.save_dialog(options);
  // No chosen file is an ordinary outcome: the caller gets null, not an error.
  if (!chosen) return shell::Json(nullptr);
  // For messages and the reply only. A Linux file name may hold bytes that are not UTF-8, so the
  // file itself is opened by the unchanged path.
  const std::string shown = text::valid_utf8(chosen->string());
  std::ofstream out(*chosen, std::ios::binary | std::ios::trunc);
  if (!out)
    return std::unexpected(fmt::format("Could not save {}: {}", shown, std::strerror(errno)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write error such as a full disk is seen by the check
  // below; the destructor would drop it.
  out.close();
  if (!out)
    return std::unexpected(fmt::format("Could not save {}: {}", shown, std::strerror(errno)));
  return shell::Json(shown);
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "platform_reveal",
                  .params = {shell::state_param<App>("app"), {.key = "path", .kind = Kind::Text}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto shown = reveal_path(ctx.state<App>().host, ctx.args.text("path"));
                    if (!shown) return std::unexpected(std::move(shown.error()));
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "platform_save_text",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<App>("app"),
                             {.key = "suggestedName", .kind = Kind::Text},
                             {.key = "text", .kind = Kind::Text}},
                  .body = [](shell::Context& ctx) {
                    return save_text(ctx.state<App>().host, ctx.args.text("suggestedName"),
                                     ctx.args.text("text"));
                  }});
  dispatcher.add({.name = "update_restart",
                  .params = {shell::state_param<App>("app")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    background::request_restart(ctx.state<App>());
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "platform_open_main",
                  .params = {shell::state_param<App>("app"),
                             {.key = "path", .kind = Kind::Text, .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    tray::show_main(ctx.state<App>().host, ctx.args.opt_text("path"));
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "platform_hide_quick",
                  .params = {shell::state_param<App>("app")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    Host& host = ctx.state<App>().host;
                    // With no quick window there is nothing to hide, and the command still
                    // succeeds.
                    if (host.window_exists("quick")) host.hide_window("quick");
                    return shell::Json(nullptr);
                  }});
}

} // namespace platform
