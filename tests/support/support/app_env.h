// A test application (see test_app.h) with a real dispatcher on a real
// runtime, for calling commands as the front end does. Header-only.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "support/channel_recorder.h"
#include "support/test_app.h"

namespace support {

class AppEnv {
public:
  // The registry holds the application state without owning it.
  AppEnv() { registry.manage(std::shared_ptr<state::AppState>(std::shared_ptr<void>(), &app)); }

  // The answer of one call: its JSON value, or its error as text.
  std::expected<types::Json, std::string> call(std::string name, types::Json args = {}) {
    if (args.is_null()) args = types::Json::object();
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    bool accepted = dispatcher.dispatch(
        {.name = std::move(name),
         .args = std::move(args),
         .channels = channels,
         .respond = [answered](shell::Answer a) { answered->set_value(std::move(a)); }});
    if (!accepted) return std::unexpected(std::string("<not registered>"));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer>"));
    shell::Answer a = future.get();
    if (a.ok) return a.value;
    return std::unexpected(a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
  }

  void set(std::string_view key, const types::Json& value) { test.set(key, value); }

  // Events of channel arguments "__CHANNEL__:<n>", by n.
  std::shared_ptr<ChannelRecorder> channels = std::make_shared<ChannelRecorder>();
  TestApp test;
  state::AppState& app = test.app;
  state::StateRegistry registry;
  rt::Runtime runtime;
  shell::Dispatcher dispatcher{registry, runtime, [](std::function<void()> work) { work(); }};
};

} // namespace support
