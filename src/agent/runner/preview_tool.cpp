/*
 * Lets the agent look at the project's web page, as a tool that is offered once there is a page to
 * show and then run on request. A run replays the session's events to learn which paths were
 * touched, leases the preview server and asks it for the page's address. A local model that takes
 * images gets a screenshot, left on the session for the step loop to collect. Otherwise Chrome
 * prints the loaded page as text, and without Chrome the HTML file itself is read. The successful
 * paths end in the same plain-text report.
 */
#include "agent/runner/preview_tool.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "agent/tool_schemas.h"
#include "agent/tool_table.h"
#include "bounded/bounded.h"
#include "images/transport.h"
#include "net/http.h"
#include "preview/entry/entry.h"
#include "preview/shot/shot.h"
#include "preview/state.h"
#include "proc/temp.h"
#include "store/clock.h"
#include "text/text.h"

namespace agent::preview_tool {

namespace fs = std::filesystem;
using types::Json;

namespace {

// Compared for equality with the error from screenshot in run. If the two texts drift apart, a
// missing browser ends the call with an error instead of falling back to text.
constexpr std::string_view kNoChrome = "Screenshots need Google Chrome or Chromium installed.";
constexpr std::size_t kErrorChars = 400;

// Whether the local model server says the model takes images (8 s at most).
bool can_see(net::Client& http, const llm::Backend& backend, const std::string& model) {
  // Other backends are not asked and count as unable to see, which leads run to the text report.
  const auto* local = std::get_if<llm::Ollama>(&backend);
  if (!local) return false;
  auto response = http.send(net::Request{.method = net::Method::Post,
                                         .url = fmt::format("{}/api/show", local->endpoint),
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = Json{{"model", model}}.dump(),
                                         .timeout = std::chrono::seconds(8)});
  // A failed request is no error for the caller, just a "no": the page can still be described in
  // text.
  if (!response || response->status() < 200 || response->status() > 299) return false;
  const Json reply = types::parse_or_discarded(response->body);
  if (!reply.is_object() || !reply.contains("capabilities") || !reply["capabilities"].is_array())
    return false;
  const auto& list = reply["capabilities"];
  // Entries that are not strings are passed over, since get would throw on them.
  return std::any_of(list.begin(), list.end(), [](const Json& c) {
    return c.is_string() && c.get<std::string>() == "vision";
  });
}

// A browser that ended badly without printing a page: how it ended and the
// end of what it wrote to standard error.
std::optional<std::string> browser_failure(const preview::shot::BrowserRun& run) {
  // Printed output outweighs a bad exit: if there is a page in run.out, it is used.
  if (run.exit.success() || !text::trim(run.out).empty()) return std::nullopt;
  const std::string_view err = text::trim(run.err);
  const std::size_t chars = text::char_count(err);
  // Measured in characters, then turned into a byte offset, so that a multi-byte character is not
  // split. With 1000 characters, the bytes of the first 600 are skipped and the last 400 remain.
  const std::string_view tail =
      chars > kErrorChars ? err.substr(text::first_chars(err, chars - kErrorChars).size()) : err;
  if (run.exit.exited)
    return fmt::format("Error: Chrome failed (exit code {}): {}", run.exit.code, tail);
  return fmt::format("Error: Chrome failed (signal {}): {}", run.exit.signal, tail);
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::optional<std::string> bytes;
  if (auto read = bounded::read(path, {.cap = bounded::kImage})) bytes = std::move(*read);
  return bytes;
}

} // namespace

void offer(const Session& session, std::vector<Json>& schemas, std::vector<std::string>& names) {
  const std::string_view name = tools::name(tools::Tool::ViewPreview);
  // The names list doubles as the mark that the tool was already offered, so calling this
  // repeatedly adds it once.
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  if (!session.preview.get()) return;
  if (!preview::entry::detect_entry(session.root())) return;
  // Schema and name are added together, keeping what the model is told in step with the names it
  // may use.
  schemas.push_back(tools::view_preview_schema());
  names.emplace_back(name);
}

std::string format_report(std::string_view page, std::string_view title, std::string_view text,
                          const std::vector<std::string>& console, std::string_view note) {
  // An empty title is written as "(none)"; an empty note or text leaves its part out, while the
  // console part is present even without output.
  std::string out = fmt::format("Page: {}\nTitle: {}\n", page,
                                title.empty() ? std::string_view("(none)") : title);
  if (!note.empty()) out += fmt::format("{}\n", note);
  if (console.empty()) {
    out += "Console: no output.\n";
  } else {
    out += fmt::format("Console ({} line{}):\n", console.size(), console.size() == 1 ? "" : "s");
    for (const auto& line : console)
      out += fmt::format("- {}\n", line);
  }
  if (!text.empty()) out += fmt::format("Visible text:\n{}\n", text);
  return out;
}

runner::CallDone run(Session& session, net::Client& http, const llm::Backend& backend) {
  const auto* registry = session.preview.get();
  if (!registry)
    return {.ok = false, .text = "Error: the preview is not available in this session."};
  const fs::path root = session.root();
  preview::entry::RunPaths paths(root);
  // Reads from the first event on, so files touched early in the session count too.
  session.read_events(0, [&](std::size_t, types::AgentEventRecord record) {
    paths.push(record);
    return true;
  });
  const auto touched = paths.take();
  // Leased before the server is made sure of, so it cannot be evicted meanwhile.
  const preview::Lease lease = (*registry)->lease(root);
  auto info = (*registry)->info_pref(touched, root, std::nullopt, true);
  if (!info) return {.ok = false, .text = fmt::format("Error: {}", info.error())};
  if (!info->url || !info->entry)
    return {.ok = false,
            .text = "Error: this project has no web page yet (no index.html or other .html file). "
                    "Create one first."};
  const std::string& page = *info->entry;
  // An entry file that cannot be read gives empty text here and does not end the call, as the
  // browser may still load the page.
  const auto [title, visible] =
      preview::shot::page_text(preview::entry::read_entry(root, page).value_or(""));

  if (can_see(http, backend, session.config().model)) {
    // The picture is drawn in a folder of ours that goes with it.
    auto folder = proc::temp::Entry::make(proc::temp::kView);
    if (!folder)
      return {.ok = false,
              .text = fmt::format("Error: Could not save the screenshot: {}", folder.error())};
    const fs::path file = folder->path() / "page.png";
    auto shot = preview::shot::screenshot(*info->url, file);
    std::optional<std::string> bytes;
    // Must come before the folder is removed, since the picture goes with it.
    if (shot) bytes = read_whole(file);
    folder->remove();
    // A missing browser is let through to the text report below, as is a picture that was taken
    // but could not be read back; other errors end the call.
    if (!shot && shot.error() != kNoChrome)
      return {.ok = false, .text = fmt::format("Error: {}", shot.error())};
    if (shot && bytes) {
      // The tool result carries text alone. The step loop takes the image from the session after
      // the reply's calls are done.
      session.set_pending_image(images::encode_base64(*bytes));
      return {.ok = true,
              .text = format_report(page, title, "", *shot,
                                    fmt::format("A {}x{} screenshot of the page follows as an "
                                                "image.",
                                                1280, 800))};
    }
  }

  const auto chrome = preview::shot::find_chrome();
  // Still a success: the model gets the file's title and text, and the note says what is missing
  // from them.
  if (!chrome)
    return {.ok = true,
            .text = format_report(page, title, visible, {},
                                  "Chrome is not installed, so this is the page's HTML text only: "
                                  "scripts did not run and the console is not available.")};
  const std::string url = *info->url;
  auto report = preview::shot::run_chrome(
      *chrome, [&](const fs::path& profile) { return preview::shot::dump_args(url, profile); });
  if (!report) return {.ok = false, .text = fmt::format("Error: {}", report.error())};
  // Checked before parsing, so a crashed browser is reported as such and not as an empty page.
  if (auto failed = browser_failure(*report)) return {.ok = false, .text = std::move(*failed)};
  // Title and text now come from the page as Chrome printed it, replacing those read from the
  // file.
  const auto [dom_title, dom_text] = preview::shot::page_text(report->out);
  return {.ok = true,
          .text = format_report(page, dom_title, dom_text,
                                preview::shot::parse_console(report->err), "")};
}

} // namespace agent::preview_tool
