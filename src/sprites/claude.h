// Sprite prompts answered by the user's own `claude` program, run once per
// request in print mode with a fixed argument list.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.h"

namespace shell {
class Dispatcher;
}

namespace sprites {

// The notification `sprites_cancel_claude` fires; every waiting request stops.
rt::Broadcast& cancel();

// The folders searched for "claude", in order.
std::vector<std::filesystem::path> search_dirs();
// The first regular file named "claude" in them.
std::expected<std::filesystem::path, std::string> find_claude();

// The program's standard output, or one sentence; "stopped" after a cancel.
// An output past 4 MiB ends the program at once and is not used.
std::expected<std::string, std::string> sprites_ask_claude(std::string_view prompt);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace sprites
