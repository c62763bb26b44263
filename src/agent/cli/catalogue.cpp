/*
 * Finds where each harness's program is installed and turns the answers into rows for the harness
 * list. find_cli reads the harness's descriptor and tries the search path and the fallback places
 * in the order the descriptor sets; agent_harnesses runs it for the listed descriptors, and
 * to_json writes one row. An empty program name marks the built-in agent, which is never looked
 * up.
 */
#include "agent/cli/catalogue.h"

#include <cstdlib>
#include <string_view>

#include "agent/cli/harnesses.h"
#include "agent/harness.h"
#include "mcp/exec.h"
#include "text/text.h"

namespace agent::cli {
namespace {

std::optional<std::filesystem::path> from_fallbacks(const Descriptor& entry) {
  const char* env = std::getenv("HOME");
  const std::string home = env ? env : "";
  for (const std::string_view fallback : entry.fallbacks) {
    std::filesystem::path candidate;
    if (fallback.starts_with("~/")) {
      if (home.empty()) continue;
      // Dropping both characters of "~/" matters: a right side that still began with a slash would
      // replace home instead of extending it. With HOME as /home/u, "~/bin/x" becomes
      // /home/u/bin/x; with HOME unset or empty, such entries are skipped above.
      candidate = std::filesystem::path(home) / fallback.substr(2);
    } else {
      candidate = fallback;
    }
    if (mcp::exec::find_executable(candidate.string())) return candidate;
  }
  return std::nullopt;
}

} // namespace

types::Json to_json(const HarnessInfo& info) {
  types::Json out = types::Json::object();
  out["harness"] = types::to_json(info.harness);
  out["name"] = info.name;
  out["installed"] = info.installed;
  out["path"] = info.path ? types::Json(*info.path) : types::Json(nullptr);
  return out;
}

std::optional<std::filesystem::path> find_cli(types::Harness harness) {
  const Descriptor& found = descriptor(harness);
  if (found.program.empty()) return std::nullopt;
  if (found.fallbacks_first) {
    if (auto path = from_fallbacks(found)) return path;
    return mcp::exec::find_executable(found.program);
  }
  if (auto path = mcp::exec::find_executable(found.program)) return path;
  return from_fallbacks(found);
}

bool offers_library(types::Harness harness) {
  return descriptor(harness).library;
}

} // namespace agent::cli

namespace agent {

std::vector<cli::HarnessInfo> agent_harnesses() {
  std::vector<cli::HarnessInfo> rows;
  for (const cli::Descriptor* entry : cli::descriptors()) {
    const types::Harness harness = entry->harness;
    cli::HarnessInfo row{.harness = harness, .name = std::string(harness_name(harness))};
    if (entry->program.empty()) {
      row.installed = true; // the built-in agent
    } else if (auto path = cli::find_cli(harness)) {
      row.installed = true;
      row.path = text::valid_utf8(path->string());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

} // namespace agent
