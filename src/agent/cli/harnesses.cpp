// The registry: every harness's descriptor in `Harness` order, the dispatch
// shared by the programs that print stream-json lines of one family, and the
// relations between harnesses (whose lines another reads, whose usage an
// entry is). The one file here that names several harnesses.
#include "agent/cli/harnesses.h"

#include <algorithm>
#include <array>

namespace agent::cli {

namespace harnesses {
const Descriptor& claude();
const Descriptor& codex();
const Descriptor& gemini();
const Descriptor& cursor();
const Descriptor& opencode();
const Descriptor& grok();
const Descriptor& antigravity();
} // namespace harnesses

namespace {

using types::Harness;

// No program; a parser made for it reads the shared dispatch.
const Descriptor& builtin() {
  static const Descriptor kBuiltin{.harness = Harness::Vessric, .shared_format = true};
  return kBuiltin;
}

const std::array<const Descriptor*, 8>& table() {
  static const std::array<const Descriptor*, 8> kTable{
      &builtin(),           &harnesses::claude(),   &harnesses::codex(), &harnesses::gemini(),
      &harnesses::cursor(), &harnesses::opencode(), &harnesses::grok(),  &harnesses::antigravity()};
  return kTable;
}

// Claude Code, Codex and the Gemini CLI share one dispatch, whatever the
// run's harness; a Gemini CLI result (a status, no subtype) is told from
// Claude Code's before Claude Code's is tried.
std::vector<LineType> shared_lines() {
  std::vector<LineType> lines;
  for (const Descriptor* format : {&harnesses::gemini(), &harnesses::claude(), &harnesses::codex()})
    lines.insert(lines.end(), format->lines.begin(), format->lines.end());
  lines.push_back({.type = "error", .read = by_member<&StreamParser::error_event>});
  return lines;
}

// A harness's own kinds, then the stream-json kinds it reads as Claude Code's.
std::vector<LineType> own_lines(const Descriptor& harness) {
  std::vector<LineType> lines = harness.lines;
  for (const auto& line : harnesses::claude().lines)
    if (std::ranges::find(harness.borrowed, line.type) != harness.borrowed.end())
      lines.push_back(line);
  return lines;
}

} // namespace

const Descriptor& descriptor(Harness harness) {
  const auto index = static_cast<std::size_t>(harness);
  return index < table().size() ? *table()[index] : builtin();
}

std::span<const Descriptor* const> descriptors() {
  return table();
}

std::span<const LineType> reader(Harness harness) {
  static const std::vector<LineType> kShared = shared_lines();
  static const auto kOwn = [] {
    std::array<std::vector<LineType>, 8> own;
    for (std::size_t i = 0; i < own.size(); ++i)
      own[i] = own_lines(*table()[i]);
    return own;
  }();
  const Descriptor& found = descriptor(harness);
  if (found.shared_format) return kShared;
  return kOwn[static_cast<std::size_t>(found.harness)];
}

const Descriptor& usage_source(Harness run, const UsageEntry& entry) {
  if (!descriptor(run).shared_format) return descriptor(run);
  if (entry.claude) return harnesses::claude();
  if (entry.gemini) return harnesses::gemini();
  return harnesses::codex();
}

} // namespace agent::cli
