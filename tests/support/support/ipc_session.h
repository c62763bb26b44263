// One `corvanthis-ipc --stdin` over a fresh data folder, talking to a fake
// local model server, for tests of commands that outlive one call.
// Header-only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace support {

// Replies of the local model server's chat: a final answer, and one call of
// the file-writing tool.
inline types::Json ollama_done_reply() {
  return {{"message", {{"role", "assistant"}, {"content", "DONE: ok"}}}, {"done", true}};
}
inline types::Json ollama_write_reply(const std::string& path, const std::string& content) {
  return {
      {"message",
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         {{{"function",
            {{"name", "write_file"}, {"arguments", {{"path", path}, {"content", content}}}}}}}}}},
      {"done", true}};
}

struct IpcSession {
  FakeOllama local;
  TempDir home{"corvanthis-ipc-home"};
  TempDir data{"corvanthis-ipc-data"};
  std::unique_ptr<LiveProcess> tool;
  int line = 0;

  // `env` (NAME=value) comes on top of HOME and XDG_DATA_HOME in the home folder.
  explicit IpcSession(std::vector<std::string> env = {}) {
    env.insert(env.begin(),
               {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()});
    tool = std::make_unique<LiveProcess>(
        std::vector<std::string>{built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
        env);
    send("set_setting " + types::Json{{"key", "endpoint"}, {"value", local.url()}}.dump());
    send("wait");
  }
  ~IpcSession() {
    tool->close_input();
    tool->wait(std::chrono::seconds(60));
  }
  int send(const std::string& text) {
    tool->write(text + "\n");
    return ++line;
  }
  // The answer of a call: its JSON, or the text "ERROR <sentence>".
  types::Json call(const std::string& name, const types::Json& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const int k = send(name + " " + args.dump());
    const std::string ok = "ANSWER " + std::to_string(k) + " ";
    const std::string error = "ERROR " + std::to_string(k) + " ";
    auto answer = tool->wait_for(
        [&](const std::string& l) { return l.starts_with(ok) || l.starts_with(error); }, timeout);
    if (!answer) {
      ADD_FAILURE() << "no answer to " << name;
      return nullptr;
    }
    if (answer->starts_with(error)) return "ERROR " + answer->substr(error.size());
    return types::Json::parse(answer->substr(ok.size()));
  }
  // The channel's events from here up to and including the first of `type`.
  std::vector<types::Json>
  events_until(int channel, const std::string& type,
               std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    const std::string prefix = "EVENT " + std::to_string(channel) + " ";
    std::vector<types::Json> out;
    while (auto next = tool->wait_for([&](const std::string& l) { return l.starts_with(prefix); },
                                      timeout)) {
      out.push_back(types::Json::parse(next->substr(prefix.size())));
      if (out.back()["type"] == type) return out;
    }
    ADD_FAILURE() << "no " << type << " on channel " << channel;
    return out;
  }
};

} // namespace support
