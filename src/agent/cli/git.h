// Change detection for runs that must not write (the repository's working
// tree recorded as file signatures and compared), and the redaction that
// every line of an external program's output passes through.
//
// git_toplevel and git_snapshot block on git, which runs with this program's
// own environment and a 60-second limit (running out counts as git failing).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace agent::cli {

// Path relative to the top folder, as git prints its bytes, to "gone" or
// "<size>:<modification time>".
using Snapshot = std::map<std::string, std::string>;

// The top folder of the repository holding `dir`, or nothing.
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir);

// The working-tree state of the repository holding `dir`; nothing outside
// git or when git fails. Reads file metadata only.
std::optional<Snapshot> git_snapshot(const std::filesystem::path& dir);

// Paths whose signature differs or that one side lacks, sorted, once each;
// a name that is not UTF-8 is given with U+FFFD.
std::vector<std::string> snapshot_changes(const Snapshot& before, const Snapshot& after);

// API keys and bearer tokens, compiled once on first use and then shared.
const re2::RE2& SECRET();

// Every match of SECRET replaced by "[REDACTED]".
std::string redact(std::string_view line);

} // namespace agent::cli
