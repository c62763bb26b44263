// Pictures and text of a project's page from a headless Chromium or Chrome:
// one browser at a time in the whole process, each with a fresh temporary
// profile, killed with its process group after 45 seconds. Screenshots are
// kept per run under "<data>/previews/<run>/<ms>.png", ten at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc/child.h"
#include "types/json.h"

namespace state {
struct AppState;
}

namespace preview {

struct ShotInfo {
  std::string path;
  std::string data_url;      // "data:image/png;base64,..."
  std::int64_t taken_at = 0; // milliseconds since 1970, from the file name
  std::vector<std::string> console;
};
types::Json to_json(const ShotInfo& info);

// Reads the picture back; the error is the user's sentence.
std::expected<ShotInfo, std::string> shot_info(const std::filesystem::path& path,
                                               std::int64_t taken_at,
                                               std::vector<std::string> console);

// Photographs the run's page (or the folder's running dev server at
// `dev_url`) into the run's folder.
std::expected<ShotInfo, std::string> take_screenshot(state::AppState& app, std::string_view run_id,
                                                     const std::filesystem::path& folder,
                                                     const std::optional<std::string>& dev_url);

// The picture taken when a run ends, when the folder has a page and a
// browser is found; its outcome is dropped. Blocks: run it as a task.
void auto_shot(state::AppState& app, const std::filesystem::path& folder, std::string_view run_id);

namespace shot {

inline constexpr std::chrono::seconds kBrowserLimit{45};
inline constexpr std::size_t kMaxShots = 10;
inline constexpr std::uintmax_t kMaxPhoneShot = 12 * 1024 * 1024;

// CORVANTHIS_CHROME, the application bundle locations, then "chromium" and
// "google-chrome" on the PATH.
std::optional<std::filesystem::path> find_chrome();
std::vector<std::string> common_args(const std::filesystem::path& profile);
// The arguments that print the page's final DOM.
std::vector<std::string> dump_args(std::string_view url, const std::filesystem::path& profile);

using ArgsBuilder = std::function<std::vector<std::string>(const std::filesystem::path& profile)>;
// What a browser printed (UTF-8, invalid sequences replaced) and how it ended.
struct BrowserRun {
  std::string out;
  std::string err;
  proc::Exit exit;
};
// Runs the browser under the process-wide gate.
std::expected<BrowserRun, std::string> run_chrome(const std::filesystem::path& browser,
                                                  const ArgsBuilder& args,
                                                  std::chrono::milliseconds limit = kBrowserLimit);
// Photographs `url` into `out`; the page's console messages.
std::expected<std::vector<std::string>, std::string> screenshot(std::string_view url,
                                                                const std::filesystem::path& out);

// The bare console messages of a browser log, 20 at most.
std::vector<std::string> parse_console(std::string_view log);
// The page's title and visible text (2048 bytes at most).
std::pair<std::string, std::string> page_text(std::string_view html);

std::filesystem::path run_dir(const std::filesystem::path& data_dir, std::string_view run_id);
// Prunes the folder to its nine last PNG files; the path of the next one.
std::filesystem::path next_path(const std::filesystem::path& dir);
// The newest picture by the number in its name.
std::optional<std::pair<std::int64_t, std::filesystem::path>>
latest(const std::filesystem::path& dir);
// The newest picture's bytes for the phone, checked to lie in the run's folder.
std::expected<std::optional<std::string>, std::string>
latest_png(const std::filesystem::path& data_dir, std::string_view run_id);

} // namespace shot
} // namespace preview
