#include "agent/cli/signin.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/cli/catalogue.h"
#include "agent/cli/git.h"
#include "agent/cli/preflight.h"
#include "agent/cli/read.h"
#include "agent/harness.h"
#include "agent/text.h"
#include "mcp/exec.h"
#include "proc/child.h"
#include "text/text.h"

namespace agent::cli {
namespace {

using types::Harness;
using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(10);

struct Status {
  std::string text; // stdout then stderr, trimmed
  bool failed = false;
};

std::expected<Status, std::string> run_status(Harness harness, const std::filesystem::path& path,
                                              std::vector<std::string> args) {
  proc::Options options = mcp::exec::command(path);
  options.args = std::move(args);
  const auto deadline = Clock::now() + kLimit;
  auto child = proc::Child::spawn(options);
  if (!child)
    return std::unexpected(
        fmt::format("Could not run {}: {}", path.string(), child.error().message));
  const auto timed_out = [&] {
    child->kill_group();
    return std::unexpected(
        fmt::format("{} did not answer within 10 seconds.", harness_name(harness)));
  };
  auto exit = child->wait_for(kLimit);
  if (!exit || !*exit) return timed_out();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto [out, err] = child->collect(std::max(left, std::chrono::milliseconds(0)));
  if (!out.complete || !err.complete) return timed_out();
  const std::string text = text::valid_utf8(out.bytes) + text::valid_utf8(err.bytes);
  return Status{.text = std::string(text::trim(text)), .failed = !(*exit)->success()};
}

std::optional<SignIn> from_claude_json(const Status& status) {
  const types::Json value = types::parse_or_discarded(status.text);
  if (!value.is_object()) return std::nullopt;
  auto logged = value.find("loggedIn");
  if (logged == value.end() || !logged->is_boolean()) return std::nullopt;
  SignIn answer{.harness = Harness::Claude, .signed_in = logged->get<bool>()};
  if (*answer.signed_in) {
    answer.detail = "Signed in";
    if (auto method = value.find("authMethod"); method != value.end() && method->is_string())
      answer.detail += fmt::format(" ({})", method->get<std::string>());
  } else {
    answer.detail = "Not signed in. Run `claude` in a terminal to sign in.";
  }
  return answer;
}

std::optional<SignIn> from_opencode_count(const Status& status) {
  if (status.failed) return std::nullopt;
  static const re2::RE2 kCount(R"((?i)(\d+)\s+credentials?)");
  std::uint32_t count = 0;
  if (!re2::RE2::PartialMatch(status.text, kCount, &count)) return std::nullopt;
  if (count == 0)
    return SignIn{.harness = Harness::OpenCode,
                  .signed_in = false,
                  .detail = "No provider is set up. Run `opencode auth login` in a terminal."};
  return SignIn{.harness = Harness::OpenCode,
                .signed_in = true,
                .detail = fmt::format("{} provider login(s) set up", count)};
}

SignIn from_words(Harness harness, const Status& status) {
  const std::string text = lower_ascii(status.text);
  std::optional<bool> signed_in;
  if (text.find("not logged in") != std::string::npos ||
      text.find("not signed in") != std::string::npos || status.failed)
    signed_in = false;
  else if (text.find("logged in") != std::string::npos ||
           text.find("signed in") != std::string::npos)
    signed_in = true;
  std::string detail = tools::truncate_chars(redact(status.text), 300);
  if (status.text.empty()) detail = status.failed ? "Not signed in." : "No answer from the CLI.";
  return SignIn{.harness = harness, .signed_in = signed_in, .detail = std::move(detail)};
}

} // namespace

types::Json to_json(const SignIn& answer) {
  types::Json out = types::Json::object();
  out["harness"] = types::to_json(answer.harness);
  out["signed_in"] = answer.signed_in ? types::Json(*answer.signed_in) : types::Json(nullptr);
  out["detail"] = answer.detail;
  return out;
}

std::expected<SignIn, std::string> check_signin(Harness harness) {
  if (harness == Harness::Vessric)
    return std::unexpected(std::string("This harness has no sign-in status command."));
  auto path = find_cli(harness);
  if (!path) return std::unexpected(fmt::format("{} is not installed.", harness_name(harness)));
  switch (harness) {
  case Harness::Grok:
    return SignIn{.harness = harness,
                  .detail = "Grok has no sign-in check. If a run says you are not signed in, run "
                            "`grok login` in a terminal."};
  case Harness::Antigravity:
    return SignIn{.harness = harness,
                  .detail = "Antigravity has no sign-in check. If a run says authentication is "
                            "required, run `agy` in a terminal and sign in."};
  case Harness::Gemini: {
    std::error_code ec;
    const auto home = home_folder();
    const auto file = home ? *home / ".gemini" / "oauth_creds.json" : std::filesystem::path();
    const bool found = home && std::filesystem::is_regular_file(file, ec) &&
                       std::filesystem::file_size(file, ec) > 0 && !ec;
    if (found)
      return SignIn{.harness = harness,
                    .signed_in = true,
                    .detail = "Google sign-in found. Whether the account may still use the CLI is "
                              "only known when a run starts."};
    return SignIn{.harness = harness,
                  .signed_in = false,
                  .detail = "Not signed in. Run `gemini` in a terminal and sign in with Google."};
  }
  default:
    break;
  }
  std::vector<std::string> args;
  if (harness == Harness::Claude) args = {"auth", "status"};
  if (harness == Harness::Codex) args = {"login", "status"};
  if (harness == Harness::Cursor) args = {"status"};
  if (harness == Harness::OpenCode) args = {"auth", "list"};
  auto status = run_status(harness, *path, std::move(args));
  if (!status) return std::unexpected(std::move(status.error()));
  if (harness == Harness::Claude)
    if (auto answer = from_claude_json(*status)) return *answer;
  if (harness == Harness::OpenCode)
    if (auto answer = from_opencode_count(*status)) return *answer;
  return from_words(harness, *status);
}

} // namespace agent::cli
