/*
 * Finds unseen crash reports, builds a diagnostics text, and hands a report to the user's mail
 * app. The stored "crash_seen" time links the commands: crash_pending offers only reports with a
 * later time, and both dismissing a crash and mailing one move it to the present. Mailing saves
 * the full report to a file before opening a mailto address, whose body holds a shortened copy.
 * Crash text and diagnostics pass through redaction before they are returned, whereas mail uses
 * the report text it is given.
 */
#include "platform/feedback/commands.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <ranges>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "hardware/hw_state.h"
#include "ollama/endpoint.h"
#include "platform/feedback/feedback.h"
#include "platform/opener.h"
#include "providers/configs.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"

namespace platform::feedback {
namespace fs = std::filesystem;
namespace {

using shell::Kind;

std::uint64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 gives 0; the plain cast would wrap to a huge time and make every later
  // crash look seen.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Stores the present time, not the time of the report shown, so older unseen reports are dismissed
// along with it.
std::expected<void, std::string> mark_seen(state::AppState& app) {
  return store::set_setting_value(*app.db, "crash_seen", now_secs());
}

std::string gib(std::uint64_t bytes) {
  return fmt::format("{}", std::llround(static_cast<double>(bytes) / (1ull << 30)));
}

// Cuts the clock out of a timestamp shaped like YYYY-MM-DDThh:mm:ss, where bytes 11 to 18 are
// hh:mm:ss. Shorter text is returned whole.
std::string clock_part(const std::string& at) {
  auto starts_char = [&](std::size_t i) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting there would split it.
    // The end of the text counts as a boundary, which lets a timestamp of exactly 19 bytes pass.
    return i == at.size() || (static_cast<unsigned char>(at[i]) & 0xC0) != 0x80;
  };
  if (at.size() >= 19 && starts_char(11) && starts_char(19)) return at.substr(11, 8);
  return at;
}

// Width counts bytes, and longer text is kept uncut: "warn" at width 5 gains one space, while a
// 12-byte source at width 10 just shifts its row.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// "Corvanthis-report-{secs}.txt", then "-2", "-3" … so no report is lost.
fs::path report_path(const fs::path& folder) {
  // Read once, so all the numbered names tried below share the same second.
  const auto secs = now_secs();
  fs::path path = folder / fmt::format("Corvanthis-report-{}.txt", secs);
  std::error_code ec;
  for (int n = 2; fs::exists(path, ec); ++n)
    path = folder / fmt::format("Corvanthis-report-{}-{}.txt", secs, n);
  return path;
}

shell::Result mail(state::AppState& app, const std::string& subject, const std::string& message,
                   const std::string& report, bool is_crash) {
  const fs::path folder = app.data_dir / "reports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create the reports folder: {}", ec.message()));
  const fs::path path = report_path(folder);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(report.data(), static_cast<std::streamsize>(report.size()));
    // Closed before the check so that errors from the final flush are caught too.
    out.close();
    if (!out)
      return std::unexpected(fmt::format("Could not save the report: {}", std::strerror(errno)));
  }
  std::string file = path.filename().string();
  if (text::valid_utf8(file) != file) file = "report.txt";
  // In a mailto address "&" starts the next field, so subject and body are encoded separately
  // before they are joined.
  const std::string address =
      fmt::format("mailto:{}?subject={}&body={}", kSupportAddress, percent_encode(subject),
                  percent_encode(mail_body(message, file, report)));
  // On failure the saved file stays, and returning here skips mark_seen, so crash_pending goes on
  // offering the crash.
  if (auto opened = opener::open_with_default_handler(address); !opened)
    return std::unexpected(
        fmt::format("No mail app could be opened: {}. Use Copy report instead.", opened.error()));
  // The mail app is already open, so a failed store is ignored; its only cost is that the crash is
  // offered again.
  if (is_crash) (void)mark_seen(app);
  shell::Json out = shell::Json::object();
  out["path"] = path.string();
  return out;
}

} // namespace

std::expected<types::Json, std::string> crash_pending(state::AppState& app) {
  std::uint64_t seen = 0;
  // Anything but a non-negative integer leaves seen at 0. The unsigned test comes first because a
  // value of 2^63 or more would look negative when read as a signed one.
  if (auto stored = store::setting(*app.db, "crash_seen");
      stored && stored->is_number_integer() && !stored->is_number_float() &&
      (stored->is_number_unsigned() || stored->get<std::int64_t>() >= 0))
    seen = stored->get<std::uint64_t>();
  std::error_code ec;
  fs::directory_iterator it(app.data_dir / "crashes", ec);
  // A folder that cannot be opened, for instance because no crash has created it yet, means
  // nothing is pending.
  if (ec) return types::Json(nullptr);
  std::optional<std::pair<std::uint64_t, fs::path>> newest;
  for (const auto& entry : it) {
    auto t = crash_time(entry.path());
    // With seen at 100 and files crash-90-7.txt, crash-120-7.txt and crash-150-7.txt, the last is
    // chosen. Names without a readable time are skipped, and on equal times the later one listed
    // wins.
    if (t && *t > seen && (!newest || *t >= newest->first)) newest.emplace(*t, entry.path());
  }
  if (!newest) return types::Json(nullptr);
  auto bytes = bounded::read(newest->second, {.cap = bounded::kText});
  if (!bytes)
    return std::unexpected(
        fmt::format("Could not read the crash report: {}", bytes.error().reason));
  const std::string& text = *bytes;
  types::Json out = types::Json::object();
  out["file"] = newest->second.string();
  out["at"] = newest->first;
  // The crash writer's fixed buffers can cut text in the middle of a character, so the bytes are
  // made valid UTF-8 before they go into JSON.
  out["text"] = redact_here(text::valid_utf8(text));
  return out;
}

std::string server_place(std::string_view address) {
  auto slashes = address.find("//");
  if (slashes == std::string_view::npos) return "remote host";
  std::string_view rest = address.substr(slashes + 2);
  rest = rest.substr(0, rest.find("//"));
  std::string_view host;
  if (rest.starts_with('[')) {
    // An IPv6 host contains colons, so it is taken up to its bracket; cutting at the first colon
    // would turn "[::1]" into "[".
    auto end = rest.find(']');
    host = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" ? "localhost"
                                                                       : "remote host";
}

std::string mail_body(const std::string& message, const std::string& file,
                      const std::string& report) {
  // Trimming only tests for emptiness; a real message keeps its own spacing.
  std::string body = text::trim(message).empty() ? std::string("(no message)") : message;
  body += fmt::format("\n\n(The full report is on my clipboard / attached as {}.)\n\n", file);
  body += report;
  // The report comes last, so the cut reaches it before the message. The closing note is added
  // afterwards and comes on top of the 1800 characters.
  std::string_view head = text::first_chars(body, 1800);
  if (head.size() == body.size()) return body;
  return std::string(head) +
         "\n\u2026(cut: the full report is on your clipboard and saved as a file)";
}

// Gathers every value first, then formats the lines. Only a failed activity listing returns an
// error here; a missing version, model list, setting or page becomes a placeholder, zero or false.
std::expected<std::string, std::string> diagnostics(state::AppState& app,
                                                    const std::optional<std::string>& page) {
  auto status = ollama::status_core(app);
  auto models = ollama::list_models_core(app);
  hardware::HwSnapshot hw;
  if (app.hw) {
    // Held only while the snapshot is taken. Without hardware state, the default snapshot is
    // reported.
    std::lock_guard lock(app.hw->mutex);
    hw = app.hw->snapshot();
  }
  std::string model;
  if (auto stored = store::setting(*app.db, "default_model"); stored && stored->is_string())
    model = stored->get<std::string>();
  // A name containing "::" is replaced by a general label, so the report does not reveal which
  // cloud model is set.
  const std::string model_label = model.find("::") != std::string::npos ? "(cloud model)"
                                  : model.empty()                       ? "(none)"
                                                                        : model;
  std::size_t enabled = 0;
  for (const auto& p : providers::list_providers(app))
    if (p.config.enabled) ++enabled;
  auto done = store::setting(*app.db, "setup_done");
  const bool setup_done = done && done->is_boolean() && done->get<bool>();

  std::vector<std::string> lines{
      fmt::format("{} {}", kProduct, kVersion),
      fmt::format("{} \u00b7 x86_64 \u00b7 {} \u00b7 {} GB RAM \u00b7 {} GB free", hw.os,
                  hw.cpu_name, gib(hw.ram_total), gib(hw.disk_free)),
      fmt::format("Ollama {} at {} \u00b7 connected {} \u00b7 {} models \u00b7 default {}",
                  status.version.value_or("not reachable"), server_place(status.endpoint),
                  status.connected, models ? models->size() : 0, model_label),
      fmt::format("Cloud providers enabled: {}", enabled),
      fmt::format("Page: {} \u00b7 setup done {}", page.value_or("?"), setup_done),
      "",
      "Recent activity:"};
  std::vector<store::ActivityEntry> rows;
  {
    // This scope releases the database before the rows are formatted; they are moved out for that
    // reason.
    auto db = app.db->lock();
    auto listed = store::list_activity_db(db.conn(), 30);
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
  }
  // The listing is oldest first; the report reads newest first.
  for (const auto& row : std::views::reverse(rows))
    lines.push_back(fmt::format("  {} {} {} {}", clock_part(row.at), padded(row.level, 5),
                                padded(row.source, 10), row.text));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += (i ? "\n" : "") + lines[i];
  // Redacting the joined text covers the activity rows as well as the header lines.
  return redact_here(text);
}

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "crash_pending",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) { return crash_pending(ctx.app()); }});
  dispatcher.add({.name = "crash_dismiss",
                  .params = {shell::state_param<state::AppState>()},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // Here a failed store is the command's own failure, so it is reported, unlike
                    // in mail.
                    if (auto stored = mark_seen(ctx.app()); !stored)
                      return std::unexpected(std::move(stored.error()));
                    return shell::Json(nullptr);
                  }});
  dispatcher.add({.name = "feedback_diagnostics",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "page", .kind = Kind::Text, .optional = true}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto text = diagnostics(ctx.app(), ctx.args.opt_text("page"));
                    if (!text) return std::unexpected(std::move(text.error()));
                    return shell::Json(std::move(*text));
                  }});
  dispatcher.add({.name = "feedback_mail",
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "subject", .kind = Kind::Text},
                             {.key = "message", .kind = Kind::Text},
                             {.key = "report", .kind = Kind::Text},
                             {.key = "isCrash", .kind = Kind::Boolean}},
                  .body = [](shell::Context& ctx) {
                    return mail(ctx.app(), ctx.args.text("subject"), ctx.args.text("message"),
                                ctx.args.text("report"), ctx.args.boolean("isCrash"));
                  }});
}

} // namespace platform::feedback
