// Drives `corvanthis-ipc --stdin` for terminal tests: numbered command lines,
// their answers, and the decoded output of terminal channels.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/updater.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace terminal_test {

using types::Json;
using namespace std::chrono_literals;

class Ipc {
public:
  // Runs with HOME at `data`'s parent, so login shells read no profile of the machine's user.
  explicit Ipc(const std::filesystem::path& data, std::string window = "main",
               std::string shell = "/bin/bash")
      : process_({support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.string(),
                  "--window", std::move(window), "--stdin"},
                 {"SHELL=" + shell, "HOME=" + data.parent_path().string()}) {}

  // Sends one command line; answers its line number.
  int send(std::string_view name, const Json& args) {
    process_.write(fmt::format("{} {}\n", name, types::dump(args)));
    return ++line_;
  }
  void wait_line() {
    process_.write("wait\n");
    ++line_;
  }

  // The answer of line k: its JSON, or its error sentence.
  std::expected<Json, std::string> answer(int k, std::chrono::milliseconds limit = 10s) {
    const std::string ok = fmt::format("ANSWER {} ", k), err = fmt::format("ERROR {} ", k);
    std::optional<std::string> found;
    poll(limit, [&] {
      for (const auto& line : process_.lines())
        if (line.starts_with(ok) || line.starts_with(err)) found = line;
      return found.has_value();
    });
    if (!found) return std::unexpected(std::string("<no answer>"));
    if (found->starts_with(err)) return std::unexpected(found->substr(err.size()));
    return Json::parse(found->substr(ok.size()));
  }

  // Opens a terminal in `folder` on channel `channel`; answers its id.
  std::expected<Json, std::string> open(const std::filesystem::path& folder, int channel,
                                        int cols = 80, int rows = 24) {
    return answer(send("terminal_open", {{"projectPath", folder.string()},
                                         {"cols", cols},
                                         {"rows", rows},
                                         {"onEvent", fmt::format("__CHANNEL__:{}", channel)}}));
  }
  std::expected<Json, std::string> write(const std::string& id, const std::string& data) {
    return answer(send("terminal_write", {{"id", id}, {"data", data}}));
  }

  // The events of one channel so far, in order.
  std::vector<Json> events(int channel) const {
    std::vector<Json> out;
    const std::string prefix = fmt::format("EVENT {} ", channel);
    for (const auto& line : process_.lines())
      if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size())));
    return out;
  }
  // The decoded bytes of the channel's data events so far.
  std::string output(int channel) const {
    std::string out;
    for (const auto& event : events(channel))
      if (event["type"] == "data")
        out += platform::updater::base64_decode(event["data"].get<std::string>()).value_or("<bad>");
    return out;
  }
  bool wait_output(int channel, std::string_view text, std::chrono::milliseconds limit = 10s) {
    return poll(limit, [&] { return output(channel).find(text) != std::string::npos; });
  }
  std::vector<Json> exits(int channel) const {
    std::vector<Json> out;
    for (const auto& event : events(channel))
      if (event["type"] != "data") out.push_back(event);
    return out;
  }
  bool wait_exit(int channel, std::chrono::milliseconds limit = 10s) {
    return poll(limit, [&] { return !exits(channel).empty(); });
  }

  // Ends the input; the tool then ends every terminal and exits.
  std::optional<int> finish(std::chrono::milliseconds limit = 15s) {
    process_.close_input();
    return process_.wait(limit);
  }

  template <class F> static bool poll(std::chrono::milliseconds limit, F&& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  support::LiveProcess process_;
  int line_ = 0;
};

} // namespace terminal_test
