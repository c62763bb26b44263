/*
 * Takes pictures of a project's page with a headless browser and finds them again later.
 * `take_screenshot` settles which address to show, `next_path` prunes old pictures and picks a
 * name, and `screenshot` has `run_chrome` draw the page, moves the picture into place and returns
 * the console messages from the browser's log. Pictures are named by their time in milliseconds;
 * pruning, `latest` and the reported time all rely on that name, so its form must not change in
 * one place alone. Browser runs take turns behind a process-wide lock.
 */
#include "preview/shot/shot.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/paths.h"
#include "bounded/bounded.h"
#include "core/state.h"
#include "images/transport.h"
#include "preview/entry/entry.h"
#include "preview/state.h"
#include "proc/child.h"
#include "proc/temp.h"
#include "store/clock.h"
#include "text/text.h"

namespace preview {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoBrowser = "Screenshots need Google Chrome or Chromium installed.";
constexpr std::size_t kMaxConsole = 20;
constexpr std::size_t kMaxConsoleChars = 300;
constexpr std::size_t kMaxText = 2048;

bool regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Accepts a text only when the whole of it is one number that fits: "+12" gives 12, while "12a",
// an empty text or a number past 64 bits gives nothing.
std::optional<std::int64_t> read_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_bytes(const fs::path& path, std::string& error) {
  auto bytes = bounded::read(path, {.cap = bounded::kImage});
  if (!bytes) {
    error = std::move(bytes.error().reason);
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::string decode_entities(std::string text) {
  // The ampersand must come last: "&amp;lt;" stands for the text "&lt;", and decoding "&amp;"
  // first would let a later step turn it into "<".
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&nbsp;", " "},  {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
      out.append(text, at, hit - at).append(to);
    out.append(text, at);
    text = std::move(out);
  }
  return text;
}

std::string squeeze(std::string text) {
  static const RE2 white(R"(\s+)");
  RE2::GlobalReplace(&text, white, " ");
  return std::string(text::trim(text));
}

// Where the browser's temporary folder goes: $XDG_RUNTIME_DIR when the
// socket the browser makes inside it still fits a socket address (107
// bytes), else /tmp.
fs::path browser_temp_parent() {
  // This name takes 45 bytes, which leaves 62 for the parent and the browser's folder with its
  // slash. An unset or relative variable also leads to /tmp.
  constexpr std::string_view kSocket = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
  const std::size_t folder =
      1 + proc::temp::kBrowserTemp.prefix.size() + 6 + proc::temp::kBrowserTemp.suffix.size();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && std::strlen(runtime) + folder + kSocket.size() <= 107)
    return runtime;
  return "/tmp";
}

// One browser at a time in the whole process.
std::mutex& browser_gate() {
  static std::mutex gate;
  return gate;
}

} // namespace

types::Json to_json(const ShotInfo& info) {
  return types::Json{{"path", info.path},
                     {"data_url", info.data_url},
                     {"taken_at", info.taken_at},
                     {"console", info.console}};
}

std::expected<ShotInfo, std::string> shot_info(const fs::path& path, std::int64_t taken_at,
                                               std::vector<std::string> console) {
  std::string error;
  auto bytes = read_bytes(path, error);
  if (!bytes) return std::unexpected(fmt::format("Cannot read the screenshot: {}", error));
  return ShotInfo{.path = agent::paths::text(path),
                  .data_url = "data:image/png;base64," + images::encode_base64(*bytes),
                  .taken_at = taken_at,
                  .console = std::move(console)};
}

namespace shot {

// The first regular file wins: the path set in the environment, then the application bundles, with
// the system's before the home folder's for each name, then the programs by name. A set path that
// names no regular file is passed over without an error.
std::optional<fs::path> find_chrome() {
  std::vector<fs::path> candidates;
  if (const char* set = std::getenv("CORVANTHIS_CHROME")) {
    const std::string_view value(set);
    if (text::is_utf8(value)) candidates.emplace_back(value);
  }
  const char* home = std::getenv("HOME");
  for (const char* name : {"Google Chrome", "Chromium", "Google Chrome Canary"}) {
    const std::string bundle = fmt::format("Applications/{0}.app/Contents/MacOS/{0}", name);
    candidates.push_back(fs::path("/") / bundle);
    if (home) candidates.push_back(fs::path(home) / bundle);
  }
  for (const auto& candidate : candidates)
    if (regular(candidate)) return candidate;
  for (const char* name : {"chromium", "google-chrome"})
    if (auto found = proc::find_program(name)) return found;
  return std::nullopt;
}

// The given profile folder keeps the run apart from a browser the user has open. Logging to
// standard error is what supplies `parse_console` with its input, and the virtual time budget lets
// the page's timers run for up to 1500 ms of the page's own clock.
std::vector<std::string> common_args(const fs::path& profile) {
  return {"--headless=new",
          "--disable-gpu",
          "--hide-scrollbars",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-extensions",
          "--mute-audio",
          "--enable-logging=stderr",
          "--v=0",
          "--disable-background-networking",
          "--use-mock-keychain",
          "--password-store=basic",
          "--disable-sync",
          fmt::format("--user-data-dir={}", profile.string()),
          "--window-size=1280,800",
          "--virtual-time-budget=1500"};
}

std::vector<std::string> dump_args(std::string_view url, const fs::path& profile) {
  auto args = common_args(profile);
  args.emplace_back("--dump-dom");
  args.emplace_back(url);
  return args;
}

std::expected<BrowserRun, std::string> run_chrome(const fs::path& browser, const ArgsBuilder& build,
                                                  std::chrono::milliseconds limit) {
  // Taken first and so released last: both temporary folders are gone before the next browser
  // starts. Waiting here does not count towards `limit`, which is measured from after the
  // browser's start.
  std::lock_guard gate(browser_gate());
  // Both go, with everything inside, however the browser ends; the watcher
  // removes them should we be killed.
  auto profile = proc::temp::Entry::make(proc::temp::kBrowserProfile);
  if (!profile)
    return std::unexpected(
        fmt::format("Could not make a temporary Chrome profile: {}", profile.error()));
  auto scratch = proc::temp::Entry::make(proc::temp::kBrowserTemp, browser_temp_parent());
  if (!scratch)
    return std::unexpected(
        fmt::format("Could not make a temporary Chrome profile: {}", scratch.error()));

  proc::Options options{.program = browser.string(), .args = build(profile->path())};
  // The browser's own temporary files, its socket among them.
  options.env.emplace_back("TMPDIR", scratch->path().string());
  auto child = proc::Child::spawn(options);
  if (!child)
    return std::unexpected(
        fmt::format("Could not start Chrome ({}): {}", browser.string(), child.error().message));
  const auto start = std::chrono::steady_clock::now();
  auto ended = child->wait_for(limit);
  // The wait has three outcomes: an error, an empty value when the limit passed, or the exit
  // status. The status is handed on without being judged, so a caller must check for the result it
  // wanted.
  if (!ended) {
    child->kill_group();
    return std::unexpected(fmt::format("Chrome failed: {}", ended.error()));
  }
  if (!*ended) {
    // Not reaped yet: the group id is still the browser's own.
    child->kill_group();
    return std::unexpected(std::string("Chrome took too long to load the page."));
  }
  // Gathering the output gets only what the wait left over: with a limit of 10 s and an exit after
  // 3 s, that is 7 s. The lower bound of zero covers an exit right at the limit.
  const auto left = std::max(std::chrono::milliseconds(0),
                             limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start));
  auto [out, err] = child->collect(left);
  return BrowserRun{
      .out = text::valid_utf8(out.bytes), .err = text::valid_utf8(err.bytes), .exit = **ended};
}

std::expected<std::vector<std::string>, std::string> screenshot(std::string_view url,
                                                                const fs::path& out) {
  const auto browser = find_chrome();
  if (!browser) return std::unexpected(std::string(kNoBrowser));
  std::error_code ec;
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Could not save the screenshot: {}", ec.message()));
  }
  // Written in a hidden folder beside it and moved in when whole, so that a
  // reader of the folder never sees half a picture (the browser picks the
  // format by the name's extension, so the file itself keeps ".png").
  const fs::path part = out.parent_path() / fmt::format(".{}.part", out.filename().string());
  proc::temp::remove_tree(part);
  fs::create_directory(part, ec);
  if (ec) return std::unexpected(fmt::format("Could not save the screenshot: {}", ec.message()));
  // Removes the folder on every return below, along with a picture that was not moved out.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { proc::temp::remove_tree(path); }
  } cleanup{part};
  const fs::path drawn = part / out.filename();
  auto ran = run_chrome(*browser, [&](const fs::path& profile) {
    auto args = common_args(profile);
    args.push_back(fmt::format("--screenshot={}", drawn.string()));
    args.emplace_back(url);
    return args;
  });
  if (!ran) return std::unexpected(ran.error());
  if (!regular(drawn)) return std::unexpected(std::string("Chrome did not produce a screenshot."));
  // Both names lie under the same parent folder, so the rename puts the whole picture in place in
  // one step and replaces a file already at `out`.
  fs::rename(drawn, out, ec);
  if (ec) return std::unexpected(fmt::format("Could not save the screenshot: {}", ec.message()));
  return parse_console(ran->err);
}

// A line such as [7:INFO:CONSOLE(3)] "hi", source: app.js (3) gives the message hi. Lines without
// the marker are skipped, which also drops the further lines of a message that spans several.
// Reading stops once 20 messages are kept, so later ones are lost.
std::vector<std::string> parse_console(std::string_view log) {
  std::vector<std::string> messages;
  while (!log.empty() && messages.size() < kMaxConsole) {
    const auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto marker = line.find(":CONSOLE");
    if (marker == std::string_view::npos) continue;
    const auto bracket = line.find("] ", marker);
    if (bracket == std::string_view::npos) continue;
    std::string_view message = line.substr(bracket + 2);
    // The last match is used because the message itself may contain the same words; the first
    // would cut it short.
    if (const auto source = message.rfind(", source: "); source != std::string_view::npos)
      message = message.substr(0, source);
    message = text::trim(message);
    message = text::ascii_trim(message, "\"");
    if (message.empty()) continue;
    messages.emplace_back(text::first_chars(text::valid_utf8(message), kMaxConsoleChars));
  }
  return messages;
}

std::pair<std::string, std::string> page_text(std::string_view html) {
  static const RE2 title_re(R"((?is)<title[^>]*>(.*?)</title>)");
  static const RE2 blocks(
      R"((?is)<(script|style|noscript|head)\b.*?</(script|style|noscript|head)>|<!--.*?-->)");
  static const RE2 tags(R"((?s)<[^>]*>)");
  const std::string valid = text::valid_utf8(html);
  std::string title;
  // Read from the page before the replacements below, which would take the title out.
  if (RE2::PartialMatch(valid, title_re, &title)) title = squeeze(decode_entities(title));
  std::string text = valid;
  // The order matters. Scripts and styles go with their content before the bare tags do, or their
  // code would stay behind as text. Entities are decoded last, so that "&lt;b&gt;" ends as the
  // visible text "<b>" and is not removed as a tag.
  RE2::GlobalReplace(&text, blocks, " ");
  RE2::GlobalReplace(&text, tags, " ");
  text = squeeze(decode_entities(std::move(text)));
  text.resize(text::prefix_bytes(text, kMaxText).size());
  return {std::move(title), std::move(text)};
}

// Keeps ASCII letters, digits and hyphens and drops the rest, so "../x" becomes "x" and the result
// lies at most one level under "previews". An id with nothing left gives "previews" itself, which
// `latest_png` refuses.
fs::path run_dir(const fs::path& data_dir, std::string_view run_id) {
  std::string kept;
  for (char c : run_id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      kept.push_back(c);
  const fs::path previews = data_dir / "previews";
  return kept.empty() ? previews : previews / kept;
}

fs::path next_path(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> pictures;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".png") pictures.push_back(it->path());
  std::ranges::sort(pictures);
  // Leaves the last `kMaxShots - 1` in name order, so the new picture brings the folder up to
  // `kMaxShots`. Adding on the left avoids subtracting from an unsigned size, which would wrap in
  // a folder with few pictures.
  for (std::size_t i = 0; i + (kMaxShots - 1) < pictures.size(); ++i) {
    std::error_code ignored;
    fs::remove(pictures[i], ignored);
  }
  // The current millisecond, or the next one neither present nor handed out
  // before in this process, so that shots at once get names of their own.
  static std::mutex guard;
  // A name is handed out before its file exists, so looking at the disk alone could give two shots
  // the same one. With this set, two calls in millisecond 1700000000000 for one folder get that
  // number and 1700000000001.
  static std::set<fs::path> handed;
  std::lock_guard hold(guard);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  for (;; ++ms) {
    fs::path path = dir / fmt::format("{}.png", ms);
    std::error_code ignored;
    if (handed.contains(path) || fs::exists(fs::symlink_status(path, ignored))) continue;
    handed.insert(path);
    return path;
  }
}

std::optional<std::pair<std::int64_t, fs::path>> latest(const fs::path& dir) {
  std::error_code ec;
  std::optional<std::pair<std::int64_t, fs::path>> best;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".png") continue;
    auto value = read_i64(path.stem().string());
    if (!value) continue;
    std::pair<std::int64_t, fs::path> entry{*value, path};
    // Compares the numbers first, so 1000 beats 999 although it sorts lower as text; the path
    // decides between equal numbers.
    if (!best || *best < entry) best = std::move(entry);
  }
  return best;
}

std::expected<std::optional<std::string>, std::string> latest_png(const fs::path& data_dir,
                                                                  std::string_view run_id) {
  const fs::path dir = run_dir(data_dir, run_id);
  // `run_dir` drops characters silently, so comparing its last part with the id shows whether it
  // changed anything: "a/b" becomes "ab" and is refused.
  if (run_id.empty() || dir.filename() != fs::path(run_id))
    return std::unexpected(std::string("That is not a run id."));
  auto newest = latest(dir);
  if (!newest) return std::optional<std::string>();
  const std::string outside = "Refusing to read a screenshot outside the previews folder.";
  std::error_code e1, e2, e3;
  const fs::path previews = fs::canonical(data_dir / "previews", e1);
  const fs::path canon_dir = fs::canonical(dir, e2);
  const fs::path file = fs::canonical(newest->second, e3);
  if (e1 || e2 || e3) return std::unexpected(outside);
  // The paths are resolved by now, so a run folder or picture that is a link to somewhere else has
  // a different parent and is refused. A link above "previews" changes both sides alike and
  // passes.
  if (canon_dir.parent_path() != previews || file.parent_path() != canon_dir || !regular(file))
    return std::unexpected(outside);
  std::error_code size_error;
  // Checked before the read, so that a picture over the limit is not loaded just to be refused.
  const auto size = fs::file_size(file, size_error);
  if (size_error || size > kMaxPhoneShot)
    return std::unexpected(std::string("That screenshot is too large to send."));
  std::string error;
  auto bytes = read_bytes(file, error);
  if (!bytes) return std::unexpected(fmt::format("Could not read the screenshot: {}", error));
  return std::optional<std::string>(std::move(*bytes));
}

} // namespace shot

std::expected<ShotInfo, std::string> take_screenshot(state::AppState& app, std::string_view run_id,
                                                     const fs::path& folder,
                                                     const std::optional<std::string>& dev_url) {
  if (!shot::find_chrome()) return std::unexpected(std::string(kNoBrowser));
  // Held to the end of the function, so that it covers the browser's visit to the page.
  const Lease lease = app.preview->lease(folder);
  const auto port = remembered_port(app, folder);
  const auto touched = touched_by(app, run_id, folder);
  auto info = app.preview->info_pref(touched, folder, port, true);
  if (!info) return std::unexpected(info.error());
  remember_port(app, folder);
  std::string url;
  if (!dev_url) {
    if (!info->url) return std::unexpected(std::string("This project has no page to show yet."));
    url = *info->url;
  } else {
    // The caller's address is used only if it equals that of the dev server now running for this
    // folder; anything else is refused before the browser starts.
    const auto status = app.preview->dev_status(folder, 0);
    if (!status || !status->running || status->url != *dev_url)
      return std::unexpected(std::string("That address is not this project's running dev server."));
    url = *dev_url;
  }
  // Comes after the refusals above because `next_path` deletes old pictures, which a refused
  // request should not cost.
  const fs::path out = shot::next_path(shot::run_dir(app.data_dir, run_id));
  auto console = shot::screenshot(url, out);
  if (!console) return std::unexpected(console.error());
  // The time is read back from the name: "1700000000000.png" gives 1700000000000, the number
  // `latest` finds for the same file.
  return shot_info(out, read_i64(out.stem().string()).value_or(0), std::move(*console));
}

// Gives up quietly when the project has no entry or there is no browser, and drops the result of
// the shot, so the caller learns of no failure.
void auto_shot(state::AppState& app, const fs::path& folder, std::string_view run_id) {
  const auto touched = touched_by(app, run_id, folder);
  if (!entry::detect_entry_for(folder, touched)) return;
  if (!shot::find_chrome()) return;
  (void)take_screenshot(app, run_id, folder, std::nullopt);
}

} // namespace preview
