// The desktop mode: one GTK application on the main thread with the windows
// "main" and "quick", the page bridge and the embedded front end.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/context.h"
#include "core/dispatcher.h"
#include "platform/background.h"
#include "platform/command_thread.h"
#include "platform/host.h"

namespace platform {

// What the start-up hook and the window-event handler are given.
struct DesktopApp {
  Host& host;
  // Runs inline commands one at a time, never on the GTK thread.
  CommandThread& commands;
  const config::Context& context;
  // `--hidden` was given (launch at login): "main" stays hidden.
  bool hidden = false;
  // Folder whose "images" subfolder the image scheme serves.
  std::filesystem::path data_dir;
};

// Hands one page call to the dispatcher. False: the name is unknown and the
// bridge answers "Command {name} not found".
using CallHandler = std::function<bool(shell::Call)>;

struct DesktopHooks {
  // The start-up hook: runs once when the loop is ready, before "main" is
  // shown, and gives the call handler. An error stops the program with
  // "Failed to setup app: {error}".
  std::function<std::expected<CallHandler, std::string>(DesktopApp&)> setup;
  // A close request of a window. Without a hook, "main" hides (background
  // running is on by default) and other windows close.
  std::function<CloseAction(DesktopApp&, std::string_view label)> close_requested;
  // Called on the GTK thread when the loop is about to end.
  std::function<void(DesktopApp&)> exiting;
  // Called once on the GTK thread when the first page has loaded.
  std::function<void()> first_page;
};

// Runs the desktop mode to its end and gives the event loop's exit status.
int run_desktop(int argc, char** argv, DesktopHooks hooks);
// The same without a start-up hook: every command is unknown.
int run_desktop(int argc, char** argv);

} // namespace platform
