// Which page of a project folder a preview shows, the files a run touched,
// an entry page's text, and the package.json script a development server
// would run. Synchronous file-system work without state; nothing here fails
// outward: every failure means no page, no path or no text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/agent_session.h"
#include "types/json.h"

namespace preview::entry {

// The largest page `read_entry` reads.
inline constexpr std::size_t kMaxPage = 16 * 1024 * 1024;

// The folder's regular "index.html", else the shallowest index page found
// breadth-first (four levels down, hidden and dependency folders skipped),
// else the first HTML file met. "/"-separated, relative to `folder`.
std::optional<std::string> detect_entry(const std::filesystem::path& folder);

// A page in the folders the run touched most recently (the last touched
// first, nearest folder first), else `root_page` of the folder.
std::optional<std::string> detect_entry_for(const std::filesystem::path& folder,
                                            std::span<const std::string> touched);

// "index.html" when it is a regular file, else the smallest HTML file name
// directly in the folder.
std::optional<std::string> root_page(const std::filesystem::path& folder);

// The files a run's events touched, relative to the folder, each once, the
// most recent last; an undo note forgets the touches before it.
std::vector<std::string> run_paths(std::span<const types::AgentEventRecord> events,
                                   const std::filesystem::path& folder);
// `run_paths` one record at a time.
class RunPaths {
public:
  explicit RunPaths(const std::filesystem::path& folder);
  void push(const types::AgentEventRecord& record);
  std::vector<std::string> take() { return std::move(list_); }

private:
  std::string given_, root_; // the folder as given and canonical
  std::vector<std::string> list_;
};

// The page's whole text when it is a regular UTF-8 file inside the folder,
// reached without a link at the page itself, of at most `kMaxPage` bytes.
std::optional<std::string> read_entry(const std::filesystem::path& folder, std::string_view page);

// "dev" or "start": the first of the two package.json scripts that is a
// non-blank string; nothing otherwise.
std::optional<std::string> dev_script(const std::filesystem::path& folder);

// What a development server start would run, for the user to review.
struct DevPlan {
  std::string script;  // "dev" or "start"
  std::string command; // "npm run {script}"
  // The command, then "{name}: {body}" for the pre-hook, script and post-hook.
  std::vector<std::string> lines;
  // The .npmrc lines that change how npm runs or fetches; secrets hidden.
  std::vector<std::string> npmrc;
  std::vector<std::string> warnings;
  // SHA-256 of package.json, one zero byte, then .npmrc (absent: nothing).
  std::string hash;
};
types::Json to_json(const DevPlan& plan);

// The folder's plan; nothing without a usable script or a readable package.json.
std::optional<DevPlan> dev_plan(const std::filesystem::path& folder);

} // namespace preview::entry
