// One descriptor per external harness, each in harnesses/<name>.cpp, and the
// registry that finds them. The catalogue, the run driver, the program run,
// the output parser and the sign-in check read these fields and name no
// harness; what one program needs is said in its own file alone.
// Private to this module.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli/args.h"
#include "agent/cli/parser.h"
#include "agent/cli/program.h"
#include "agent/cli/signin.h"
#include "agent/session.h"
#include "library/mcp_server.h"
#include "mcp/config.h"
#include "types/agent_config.h"
#include "types/json.h"
#include "usage/record.h"

namespace agent::cli {

using Args = std::vector<std::string>;

// What the driver prepares for one run; a harness's own steps add to it:
// the user's tool servers passed on, the library server when search is on,
// the tool-server file written for the program, and environment entries set
// after the harness's own. The program's config holds the run folder in
// `project_path`.
struct Preparation {
  Session& session;
  Program program;
  std::vector<mcp::config::ServerConfig> passed;
  std::optional<library::mcp_server::Launch> library;
  std::optional<McpArgs> mcp;
  EnvPairs extra;
};

// One kind of JSON line: the value of the reader's key member, and its reading.
struct LineType {
  std::string_view type;
  bool prefix = false;                             // `type` begins the value
  bool (*when)(const types::Json& line) = nullptr; // a further condition
  void (*read)(StreamParser& parser, const types::Json& line, Events& events) = nullptr;
};

// The names a usage record is built from: the model the output reported (or
// "default"), and the configured model trimmed, or else the reported one.
struct UsageNames {
  std::string reported;
  std::string configured;
};

using Refusal = std::optional<std::string>;

struct Descriptor {
  types::Harness harness = types::Harness::Vessric;

  // Where the program is found: its name on the search path, then the
  // fallbacks in order ("~/" stands for HOME); or the fallbacks first.
  std::string_view program;
  std::vector<std::string_view> fallbacks;
  bool fallbacks_first = false;

  // Refusals, in the order they are tested: the harness's own first, then an
  // objective or a model beginning with a dash, then the project's own
  // configuration (`config_names` in the run folder, and with `config_at_top`
  // in the repository's top folder too; `loads` says what they load), then
  // the preflight.
  Refusal (*own_refusal)(const types::AgentConfig& config,
                         const std::filesystem::path& root) = nullptr;
  bool dash_objective = false;
  bool dash_model = false;
  std::vector<std::string_view> config_names;
  std::string_view loads;
  bool config_at_top = false;
  Refusal (*preflight)(const types::AgentConfig& config,
                       const std::filesystem::path& root) = nullptr;

  // The launch notes: whose account a run uses, what is added when the run
  // uses the user's own setup, and whether the program's web tools stay on
  // regardless.
  std::string_view provider;
  std::string_view (*setup_note)(const types::AgentConfig& config) = nullptr;
  bool own_web_tools = false;
  // A named model is one of the local model server's.
  bool routes_locally = false;

  // The user's trusted tool servers are passed on, and this is the note that
  // names them; without it they are not passed.
  std::string (*servers_note)(const std::vector<mcp::config::ServerConfig>& passed) = nullptr;
  // Library search can be given to the program; `library_skip` says why not
  // for this run.
  bool library = false;
  Refusal (*library_skip)(const types::AgentConfig& config) = nullptr;

  // Files the program gets, written before it starts; a sentence when the run
  // cannot start without them.
  Refusal (*prepare)(Preparation& run) = nullptr;
  // The argument list and the harness's own environment entries; with
  // library search on, `library_args` adds the library server's.
  Args (*args)(const types::AgentConfig& config, const std::optional<McpArgs>& mcp) = nullptr;
  void (*library_args)(Args& args, const library::mcp_server::Launch& launch) = nullptr;
  EnvPairs (*env)(const types::AgentConfig& config, std::string_view endpoint) = nullptr;

  // The output: the kinds of JSON object line, read either on the dispatch
  // shared by every harness with `shared_format`, or on the harness's own by
  // its `key` member, together with the kinds named in `borrowed`, read as
  // the registry's stream-json harness reads them. `plain_note` gives a line
  // that is no JSON object its own note.
  bool shared_format = false;
  std::string_view key = "type";
  std::vector<LineType> lines;
  std::vector<std::string_view> borrowed;
  std::optional<std::string> (*plain_note)(std::string_view line) = nullptr;

  // The end: a hint placed before "stopped with" when the program failed; the
  // error when a Read only run changed files (the working tree is compared
  // only when this is set); and how a usage entry without a label is recorded.
  std::string (*failure_hint)(const std::deque<std::string>& tail) = nullptr;
  std::string (*read_only_changes)(const std::vector<std::string>& changed) = nullptr;
  void (*usage)(const UsageNames& names, usage::NewUsage& record) = nullptr;

  // The sign-in check of the program found at `program`.
  std::expected<SignIn, std::string> (*signin)(const std::filesystem::path& program) = nullptr;
};

// The harness's descriptor; the built-in agent's has no program.
const Descriptor& descriptor(types::Harness harness);
// Every descriptor, in `Harness` order.
std::span<const Descriptor* const> descriptors();
// The kinds of line the harness's output is read by.
std::span<const LineType> reader(types::Harness harness);
// Whose lines made an entry without a label: on the shared dispatch, the
// format that reported it; else the run's own harness.
const Descriptor& usage_source(types::Harness run, const UsageEntry& entry);

// Helpers the descriptors share.
bool read_only(const types::AgentConfig& config);
std::string trimmed(std::string_view text);
// The text as a JSON string, in double quotes.
std::string json_string(std::string_view text);
// The endpoint without surrounding white space and slashes.
std::string base_address(std::string_view endpoint);
// The variable holds valid, non-empty text.
bool env_set(const char* name);

// An argument builder that takes no tool servers, as a descriptor's `args`.
template <Args (*build)(const types::AgentConfig&)>
Args without_servers(const types::AgentConfig& config, const std::optional<McpArgs>&) {
  return build(config);
}

// A parser's member reading, as a `LineType`'s `read`.
template <void (StreamParser::*reading)(const types::Json&, Events&)>
void by_member(StreamParser& parser, const types::Json& line, Events& events) {
  (parser.*reading)(line, events);
}

// A sign-in status command's answer: stdout then stderr, trimmed; `failed`
// when it did not exit with success.
struct Status {
  std::string text;
  bool failed = false;
};
// Runs the program with `args` for at most 10 seconds and reads its answer:
// by `own` first when it is given and tells, else by its words.
std::expected<SignIn, std::string>
status_signin(types::Harness harness, const std::filesystem::path& program,
              std::vector<std::string> args,
              std::optional<SignIn> (*own)(const Status& status) = nullptr);

} // namespace agent::cli
