// Commands behind a real dispatcher on a real runtime and a serial command
// thread, over a test application state, with every channel event recorded.
// Header-only; register the commands under test in the fixture's constructor.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "store/settings.h"
#include "support/channel_recorder.h"
#include "support/test_app.h"

namespace support {

struct CommandEnv {
  TestApp t;
  rt::Runtime runtime;
  rt::SerialExecutor serial{"cmd-serial"};
  state::StateRegistry registry;
  shell::Dispatcher dispatcher{
      registry, runtime, [this](std::function<void()> work) { serial.post(std::move(work)); }};
  std::shared_ptr<ChannelRecorder> channels = std::make_shared<ChannelRecorder>();

  CommandEnv() {
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
  }
  ~CommandEnv() { dispatcher.wait_idle(); }

  // The answer arrives as "<ok> {json}" or the error sentence.
  std::future<std::string> start(std::string name, types::Json args) {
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
  std::string call(std::string name, types::Json args) {
    auto future = start(std::move(name), std::move(args));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 10 s";
      return "<no answer>";
    }
    return future.get();
  }

  // "level source text" per activity row, oldest first.
  std::vector<std::string> activity() { return t.activity(); }
};

} // namespace support
