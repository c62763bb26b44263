// The Gemini CLI: its refusals, its arguments, the isolation settings file
// and the cleared keys it runs with, its stream-json output, the hints for a
// failed sign-in, its usage and its sign-in file.
#include <fmt/format.h>

#include "agent/cli/harnesses.h"
#include "agent/cli/preflight.h"
#include "agent/cli/read.h"
#include "agent/text.h"
#include "proc/temp.h"
#include "text/text.h"

namespace agent::cli {

using tools::truncate_chars;
using types::Json;
using Event = types::AgentEvent;

// Builds the command line and isolation settings for a Gemini run and turns its lines into agent
// events. prepare must succeed before the start, since it puts the settings file's path into the
// environment. Message text gathers in pending_text until a tool call or the result flushes it. A
// file write is noted in calls when the tool is used and settled under the same id when its result
// arrives. failure_hint reads the last lines of output to explain a failed sign-in.
std::vector<std::string> gemini_args(const types::AgentConfig& config) {
  return {"--output-format",
          "stream-json",
          "--skip-trust",
          "--extensions=none",
          "--allowed-mcp-server-names=corvanthis-none",
          "--approval-mode",
          read_only(config) ? "plan" : "auto_edit",
          "--prompt=" + config.objective};
}

// The shell tool is excluded in every run and the two web tools unless web is on. Hooks are off,
// and the one server name allowed is the same placeholder that gemini_args passes, so the two must
// be changed together.
std::string gemini_settings(bool web) {
  types::Json exclude = types::Json::array({"run_shell_command"});
  if (!web) {
    exclude.push_back("web_fetch");
    exclude.push_back("google_web_search");
  }
  types::Json settings = types::Json::object();
  settings["hooksConfig"] = {{"enabled", false}};
  settings["mcp"] = {{"allowed", types::Json::array({"corvanthis-none"})}};
  settings["tools"] = {{"exclude", std::move(exclude)}};
  return types::dump(settings);
}

bool gemini_account_moved(const std::deque<std::string>& lines) {
  const std::string text = tail_text(lines);
  return text.find("ineligibletier") != std::string::npos ||
         text.find("this client is no longer supported") != std::string::npos;
}

// Also matches "ineligibletier", which gemini_account_moved looks for, so a moved account makes
// both true. Code that tells them apart has to ask the other function first.
bool gemini_auth_problem(const std::deque<std::string>& lines) {
  const std::string text = tail_text(lines);
  for (const char* phrase : {"error authenticating", "ineligibletier", "please set an auth method",
                             "not logged in", "login required"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

void StreamParser::gemini_init(const Json& line, Events& events) {
  model = read::text(line, "model");
  events.push_back(
      Event::Note{.text = "Session ready · model " + (model.empty() ? "default" : model)});
}

// Sends no event: the text comes in pieces, and "Hel" and "lo" should appear as one "Hello". Lines
// from other roles, such as the echoed prompt, are dropped.
void StreamParser::gemini_message(const Json& line) {
  if (read::text(line, "role") != "assistant") return;
  if (const auto* content = read::str(line, "content")) pending_text += *content;
}

void StreamParser::gemini_tool_use(const Json& line, Events& events) {
  // Text gathered so far was said before this call, so it has to be sent first to keep the events
  // in order.
  flush_text(events);
  const std::string id = read::text(line, "tool_id");
  const auto* tool_name = read::str(line, "tool_name");
  const std::string name = tool_name ? *tool_name : "Tool";
  Json params = read::copy(line, "parameters");
  if (name == "write_file" || name == "replace")
    if (const auto* path = read::str(params, "file_path")) {
      // The flag tells whether the path lies in the project. With root /p, "src/a.c" is inside and
      // kept as given, "/p/a.c" is inside and replaced by what under_root returns, and "/tmp/x" is
      // outside. A path that contains ".." counts as outside wherever it leads.
      PendingCall call{.name = name, .path = *path};
      if (path_has_dotdot(*path)) {
        call.flag = false;
      } else if (auto inside = under_root(*path, root); inside && path->starts_with('/')) {
        call.path = text::valid_utf8(*inside);
        call.flag = true;
      } else {
        // Reached by relative paths, which count as inside, and by absolute ones that under_root
        // did not place in the project.
        call.flag = !path->starts_with('/');
      }
      // Nothing is reported yet, because the write may still fail. gemini_tool_result takes the
      // entry out again.
      calls[id] = std::move(call);
    }
  std::string summary;
  // The order is a ranking: the first key with text wins, so a search with both a path and a
  // pattern is summed up by its path.
  for (auto key : {"file_path", "absolute_path", "dir_path", "path", "pattern", "query", "url"})
    if (const auto* value = read::nonempty(params, key)) {
      summary = truncate_chars(*value, 200);
      break;
    }
  if (summary.empty()) {
    // A command is shown with "$ " only for the shell tool. Another tool that has a "command"
    // field falls through to the compact JSON.
    if (const auto* command = read::str(params, "command"); command && name == "run_shell_command")
      summary = "$ " + *command;
    else
      summary = truncate_chars(compact(params), 200);
  }
  events.push_back(Event::ToolCall{
      .call_id = id, .name = name, .args = std::move(params), .summary = std::move(summary)});
}

void StreamParser::gemini_tool_result(const Json& line, Events& events) {
  const std::string id = read::text(line, "tool_id");
  const bool ok = read::text(line, "status") == "success";
  std::string text;
  // The tool's output comes first and the error's message is used only without it. With neither,
  // the text is empty and result_summary works from ok alone.
  if (const auto* output = read::nonempty(line, "output"))
    text = *output;
  else if (const auto* message = read::str(read::object(line, "error"), "message"))
    text = *message;
  events.push_back(Event::ToolResult{.call_id = id,
                                     .ok = ok,
                                     .summary = result_summary(text, ok),
                                     .output = truncate_chars(text, 4000)});
  auto it = calls.find(id);
  if (it == calls.end()) return;
  // Moved out before the erase, which destroys the entry. Erasing at once also means that a second
  // result with this id reports no file again.
  PendingCall call = std::move(it->second);
  calls.erase(it);
  // A failed write reports no changed file, but its entry has already been removed.
  if (!ok) return;
  if (!call.flag) {
    events.push_back(Event::Note{.text = "Gemini wrote a file outside the project: " + call.path});
    return;
  }
  // The line does not say whether the file is new, so the tool's own words decide: "Created file"
  // contains "creat" and gives "created", while "Wrote file" gives "modified". A replace is always
  // "modified", as it needs a file to work on.
  const bool created =
      call.name == "write_file" && lower_ascii(text).find("creat") != std::string::npos;
  events.push_back(Event::FileChanged{.path = call.path, .kind = created ? "created" : "modified"});
}

void StreamParser::gemini_result(const Json& line, Events& events) {
  flush_text(events);
  // The failed flag keeps an error that was already reported from being followed by this general
  // one.
  if (read::text(line, "status") != "success" && !failed)
    error("Gemini CLI stopped with an error.", events);
  const Json& stats = read::object(line, "stats");
  if (!stats.is_object()) return;
  // The number of tool calls is taken as the number of turns. It replaces the earlier value and
  // does not add to it.
  if (auto n = read::count(stats, "tool_calls")) turns = read::turns(*n);
  const auto input = read::tokens(stats, "input_tokens");
  const auto output = read::tokens(stats, "output_tokens");
  usage.push_back(UsageEntry{.input = input, .output = output, .gemini = true});
  events.push_back(Event::Note{.text = fmt::format("Usage: {} tokens in, {} out", input, output)});
}

namespace {

// Checked before the shared refusals; a dangling ".gemini" link loads nothing.
Refusal own_refusal(const types::AgentConfig& config, const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::exists(root / ".gemini", ec))
    return "This project has its own .gemini settings, which Gemini would load and could run "
           "code from. Remove or rename .gemini, or use another harness.";
  // Trimmed first, so spaces or line breaks before the slash do not hide it.
  if (text::trim(config.objective).starts_with('/'))
    return "Gemini would read an objective that starts with / as one of its slash commands. "
           "Start the objective with a word instead.";
  return std::nullopt;
}

// The isolation settings: without them the program is not started.
Refusal prepare(Preparation& run) {
  auto file = proc::temp::Entry::holding(proc::temp::kGeminiSettings,
                                         gemini_settings(run.program.config.web));
  // A text returned here refuses the run, unlike Claude Code's prepare, which goes on without its
  // file. The settings carry the tool exclusions, so a run without them would have more tools than
  // intended.
  if (!file)
    return fmt::format("Could not write Gemini's isolation settings, so it was not started: {}",
                       file.error());
  // The path is read before the next line moves the entry into the program's list, which then owns
  // the file.
  run.extra.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", file->path().string());
  run.program.temp.push_back(std::move(*file));
  return std::nullopt;
}

EnvPairs environment(const types::AgentConfig&, std::string_view) {
  return {{"GEMINI_API_KEY", ""},
          {"GOOGLE_API_KEY", ""},
          {"GOOGLE_GENAI_USE_VERTEXAI", ""},
          {"GOOGLE_CLOUD_PROJECT", ""},
          {"GOOGLE_CLOUD_LOCATION", ""},
          {"GOOGLE_APPLICATION_CREDENTIALS", ""}};
}

// A result with a status and no subtype; others are the stream-json kind.
bool is_result(const Json& line) {
  // A null subtype is treated like a missing one. The status must be a string, or the line is left
  // to other readers.
  const Json* subtype = read::member(line, "subtype");
  return (!subtype || subtype->is_null()) && read::str(line, "status");
}

// Returns the middle of a sentence: it starts with a verb and ends with "It ", so the caller's
// words must fit on both sides. No match gives an empty string. The moved account is tested first
// because its error also passes the sign-in test, and signing in again would not help.
std::string failure_hint(const std::deque<std::string>& tail) {
  if (gemini_account_moved(tail))
    return "was refused: Google moved this account off the Gemini CLI (This client is no longer "
           "supported). It ";
  if (gemini_auth_problem(tail))
    return "could not sign in; run `gemini` in a terminal to check your account, then try again. "
           "It ";
  return {};
}

void usage_record(const UsageNames& names, usage::NewUsage& record) {
  record.provider = "Gemini CLI";
  record.model = "gemini::" + names.reported;
}

// No program is run: the sign-in file tells.
std::expected<SignIn, std::string> signin(const std::filesystem::path&) {
  std::error_code ec;
  const auto home = home_folder();
  const auto file = home ? *home / ".gemini" / "oauth_creds.json" : std::filesystem::path();
  // The order of the tests matters. Without a home folder the path is empty and is not looked at.
  // On failure file_size returns the largest possible number, which passes "> 0", so the error
  // code is checked after it. An empty file counts as not signed in.
  const bool found = home && std::filesystem::is_regular_file(file, ec) &&
                     std::filesystem::file_size(file, ec) > 0 && !ec;
  if (found)
    return SignIn{.harness = types::Harness::Gemini,
                  .signed_in = true,
                  .detail = "Google sign-in found. Whether the account may still use the CLI is "
                            "only known when a run starts."};
  return SignIn{.harness = types::Harness::Gemini,
                .signed_in = false,
                .detail = "Not signed in. Run `gemini` in a terminal and sign in with Google."};
}

} // namespace

namespace harnesses {

const Descriptor& gemini() {
  // The "result" row has a condition because other stream-json programs use the same type name;
  // is_result picks out Gemini's form.
  static const Descriptor kGemini{
      .harness = types::Harness::Gemini,
      .program = "gemini",
      .fallbacks = {"~/.npm-global/bin/gemini", "/opt/homebrew/bin/gemini",
                    "/usr/local/bin/gemini"},
      .own_refusal = own_refusal,
      .provider = "Google",
      .prepare = prepare,
      .args = without_servers<gemini_args>,
      .env = environment,
      .shared_format = true,
      .lines = {{.type = "result",
                 .when = is_result,
                 .read = by_member<&StreamParser::gemini_result>},
                {.type = "init", .read = by_member<&StreamParser::gemini_init>},
                {.type = "message",
                 .read = [](StreamParser& parser, const Json& line,
                            Events&) { parser.gemini_message(line); }},
                {.type = "tool_use", .read = by_member<&StreamParser::gemini_tool_use>},
                {.type = "tool_result", .read = by_member<&StreamParser::gemini_tool_result>}},
      .failure_hint = failure_hint,
      .usage = usage_record,
      .signin = signin};
  return kGemini;
}

} // namespace harnesses
} // namespace agent::cli
