// The chat and download commands behind a real dispatcher, over a test
// application state, with the channel events recorded.
#pragma once

#include <gtest/gtest.h>

#include "ollama/chat_core/commands.h"
#include "ollama/stream.h"
#include "support/command_env.h"
#include "support/fake_server.h"

namespace ollama::test {

using namespace std::chrono_literals;
using types::Json;

using Recorder = support::ChannelRecorder;

struct CommandsTest : ::testing::Test, support::CommandEnv {
  support::FakeOllama local;

  CommandsTest() {
    ollama::register_chat_commands(dispatcher);
    t.set("endpoint", local.url());
  }
  ~CommandsTest() override {
    dispatcher.wait_idle();
    ollama::for_tests::reset_limits();
  }
};

} // namespace ollama::test
