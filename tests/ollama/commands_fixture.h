// The chat and download commands behind a real dispatcher, over a test
// application state, with the channel events recorded.
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "ollama/chat_core/commands.h"
#include "ollama/stream.h"
#include "store/settings.h"
#include "support/channel_recorder.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace ollama::test {

using namespace std::chrono_literals;
using types::Json;

using Recorder = support::ChannelRecorder;

struct CommandsTest : ::testing::Test {
  support::TestApp t;
  support::FakeOllama local;
  rt::Runtime runtime;
  rt::SerialExecutor serial{"cmd-serial"};
  state::StateRegistry registry;
  shell::Dispatcher dispatcher{
      registry, runtime, [this](std::function<void()> work) { serial.post(std::move(work)); }};
  std::shared_ptr<Recorder> channels = std::make_shared<Recorder>();

  CommandsTest() {
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
    ollama::register_chat_commands(dispatcher);
    t.set("endpoint", local.url());
  }
  ~CommandsTest() override {
    dispatcher.wait_idle();
    ollama::for_tests::reset_limits();
  }

  std::future<std::string> start(std::string name, Json args) {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto future = answered->get_future();
    EXPECT_TRUE(dispatcher.dispatch({.name = std::move(name),
                                     .args = std::move(args),
                                     .channels = channels,
                                     .respond = [answered](shell::Answer a) {
                                       answered->set_value(a.ok ? "<ok> " + types::dump(a.value)
                                                                : a.value.get<std::string>());
                                     }}));
    return future;
  }
  // "<ok> {json}" or the error sentence.
  std::string call(std::string name, Json args) {
    auto future = start(std::move(name), std::move(args));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  std::vector<std::string> activity() {
    auto db = t.app.db->lock();
    auto rows = store::list_activity_db(db.conn(), 100);
    std::vector<std::string> out;
    for (const auto& row : *rows)
      out.push_back(row.level + " " + row.source + " " + row.text);
    return out;
  }
};

} // namespace ollama::test
