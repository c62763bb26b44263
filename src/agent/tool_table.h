// The built-in agent's tools as one table, in the order a run offers them.
// An entry holds the tool's name and schema, when a run offers it, which
// access levels ask before it runs, its call label and approval preview, how
// it treats the file it writes, and how much of its result goes back to the
// model. The code that offers, labels, asks for and runs a tool reads its
// entry; the run binds each entry's executor by its `Tool` constant. A new
// tool is one entry here and its executor there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "agent/tool_schemas.h"
#include "types/json.h"

namespace agent::tools {

struct Tools;

// One constant per entry, in table order.
enum class Tool {
  ListFiles,
  ReadFile,
  Search,
  WriteFile,
  EditFile,
  RunCommand,
  GenerateImage,
  SearchDocs,
  ViewPreview,
  FetchUrl,
  UseSkill,
};

// When a run offers the tool.
enum class Offer {
  Always,   // every run
  Writable, // runs that may change files
  Images,   // runs that may change files and have an image model
  Library,  // runs with library collections
  Page,     // once the project has a page to view
  Web,      // runs with web access
  Skills,   // runs with skills, which own the tool
};

// The access levels that ask the user before the tool runs.
enum class Asks { Never, InAsk, InAskAndAuto };

struct Entry {
  Tool id;
  std::string_view name;
  // Library search's names the collections where it holds "{}".
  std::string_view description;
  std::span<const ParamSpec> params;
  std::span<const std::string_view> required;
  Offer offer;
  Asks asks = Asks::Never;
  // Recognised in reply text, and "not available" rather than "does not
  // exist" when a run does not offer it.
  bool known = true;
  // The `summary` of its tool_call event; none: the arguments as compact JSON.
  std::string (*label)(const Json& args) = nullptr;
  // The text shown with an approval request; none: empty.
  std::string (*preview)(const Tools& tools, const Json& args) = nullptr;
  // A file tool run on the blocking pool by `Tools::execute_with`.
  std::expected<std::string, std::string> (*run)(const Tools& tools, const Json& args) = nullptr;
  // Writes the file its `path` names: refused before anything is asked when
  // that path cannot be written.
  bool writes_path = false;
  // The `path` file is snapshotted before the tool runs, so the write can be
  // undone (the image tool takes its own of the file it saves).
  bool snapshot_first = false;
  // Characters of its result fed back to the model, by the session's context
  // window (null when unknown); none: 16000.
  std::size_t (*result_cut)(const std::uint64_t* window) = nullptr;
};

std::span<const Entry> table();
const Entry& entry(Tool id);
std::string_view name(Tool id);
// The entry of that name, or nullptr.
const Entry* find(std::string_view name);

// The entry's schema, every object's keys in ascending order.
Json schema(const Entry& entry);

// Characters of a tool's result fed back to the model (16000 for a name
// outside the table).
std::size_t result_cut(std::string_view name, const std::uint64_t* window);
// The characters a web fetch may return: the context window held between
// 16000 and 41000, 16000 when it is unknown.
std::size_t page_budget(const std::uint64_t* window);

// The image preview's last line, which a local image back end replaces.
inline constexpr std::string_view kCloudImageNote = "☁ This prompt is sent to the image provider.";

} // namespace agent::tools
