// crash_pending, crash_dismiss, feedback_diagnostics and feedback_mail.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "types/json.h"

namespace shell {
class Dispatcher;
}
namespace state {
struct AppState;
}

namespace platform::feedback {

void register_commands(shell::Dispatcher& dispatcher);

// The newest report after "crash_seen": {file, at, text}, or null.
std::expected<types::Json, std::string> crash_pending(state::AppState& app);
// The diagnostics text for the feedback sheet, redacted.
std::expected<std::string, std::string> diagnostics(state::AppState& app,
                                                    const std::optional<std::string>& page);
// "localhost" or "remote host" for a server address.
std::string server_place(std::string_view address);
// The mail body before encoding: the message (or "(no message)"), the note
// naming the file, the report; cut at 1800 characters.
std::string mail_body(const std::string& message, const std::string& file,
                      const std::string& report);

} // namespace platform::feedback
