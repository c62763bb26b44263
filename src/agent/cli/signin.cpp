/*
 * Runs a harness's status command and turns its exit and printed text into a sign-in answer.
 * check_signin picks the descriptor's check and finds the program; status_signin runs a command,
 * lets an optional reader specific to that program judge the result first, and otherwise falls
 * back to matching words. Failing to get an answer is an error string, while an answer that cannot
 * be understood is a SignIn with no verdict.
 */
#include "agent/cli/signin.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/cli/catalogue.h"
#include "agent/cli/git.h"
#include "agent/cli/harnesses.h"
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
// The timeout sentence in run_status spells out 10 seconds, so both must change together.
constexpr auto kLimit = std::chrono::seconds(10);

std::expected<Status, std::string> run_status(Harness harness, const std::filesystem::path& path,
                                              std::vector<std::string> args) {
  proc::Options options = mcp::exec::command(path);
  options.args = std::move(args);
  // Set before the spawn, so start-up, waiting and reading output draw on one budget.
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
  // An exit after 7 seconds leaves about 3000 ms to collect output; a deadline already passed
  // would give a negative value, hence the clamp to 0 below.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto [out, err] = child->collect(std::max(left, std::chrono::milliseconds(0)));
  // A stream can stay open after the exit, and half an answer could be misread, so it counts as a
  // timeout.
  if (!out.complete || !err.complete) return timed_out();
  const std::string text = text::valid_utf8(out.bytes) + text::valid_utf8(err.bytes);
  return Status{.text = std::string(text::trim(text)), .failed = !(*exit)->success()};
}

SignIn from_words(Harness harness, const Status& status) {
  // The negative phrases must be tested first, because "not logged in" also contains "logged in".
  // A failed exit means signed out whatever the text says, and text with neither phrase leaves the
  // verdict empty.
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

std::expected<SignIn, std::string> status_signin(Harness harness,
                                                 const std::filesystem::path& program,
                                                 std::vector<std::string> args,
                                                 std::optional<SignIn> (*own)(const Status&)) {
  auto status = run_status(harness, program, std::move(args));
  if (!status) return std::unexpected(std::move(status.error()));
  // An empty answer from the program's own reader means undecided and falls through to the words.
  if (own)
    if (auto answer = own(*status)) return *answer;
  return from_words(harness, *status);
}

types::Json to_json(const SignIn& answer) {
  types::Json out = types::Json::object();
  out["harness"] = types::to_json(answer.harness);
  out["signed_in"] = answer.signed_in ? types::Json(*answer.signed_in) : types::Json(nullptr);
  out["detail"] = answer.detail;
  return out;
}

std::expected<SignIn, std::string> check_signin(Harness harness) {
  const auto check = descriptor(harness).signin;
  if (!check) return std::unexpected(std::string("This harness has no sign-in status command."));
  auto path = find_cli(harness);
  if (!path) return std::unexpected(fmt::format("{} is not installed.", harness_name(harness)));
  return check(*path);
}

} // namespace agent::cli
