// Crash reports and feedback: the redactor that cleans every report, the
// process-wide crash hook (uncaught exceptions and fatal signals), the crash
// folder's reading and pruning, and the pieces of the feedback mail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::feedback {

// The product's full name and version, as reports and diagnostics give them.
inline constexpr std::string_view kProduct = "Corvanthis Velmor Vodadaz";
inline constexpr std::string_view kVersion = "0.2.9";
// Where feedback mail goes.
inline constexpr std::string_view kSupportAddress = "support@corvanthis.app";

// Replaces the home folder (4 bytes or more; also with / and \ swapped) by
// "~", the user name (3 bytes or more) by "<user>", then credential-like
// tokens and the values of secret-looking keys by "[REDACTED]".
std::string redact(std::string_view text, const std::optional<std::string>& home,
                   const std::optional<std::string>& user);
// `redact` with HOME (else USERPROFILE) and USER (else USERNAME), read now.
std::string redact_here(std::string_view text);
std::optional<std::string> home_folder();
std::optional<std::string> user_name();

// The seconds of "crash-{secs}-{pid}.txt" (the stem alone counts).
std::optional<std::uint64_t> crash_time(const std::filesystem::path& path);
// Deletes all but the 10 newest reports; other files are never touched.
void prune(const std::filesystem::path& folder);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
std::string percent_encode(std::string_view text);

// Installs the crash hook: an uncaught exception or a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, on an alternate stack) writes one report
// to "{data_dir}/crashes", then hands on to what was installed before. Once
// per process; the signal path makes async-signal-safe calls only.
void install_hook(std::string_view version, const std::filesystem::path& data_dir);

} // namespace platform::feedback
