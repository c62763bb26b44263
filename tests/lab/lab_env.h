// The lab's commands behind a real dispatcher, with the fake local model
// server as the endpoint and a "custom" provider "p" on the fake
// OpenAI-compatible server.
#pragma once

#include <gtest/gtest.h>

#include "lab/commands.h"
#include "lab/probe.h"
#include "lab/state.h"
#include "support/command_env.h"
#include "support/fake_server.h"

namespace lab::test {

using namespace std::chrono_literals;
using types::Json;

struct LabTest : ::testing::Test, support::CommandEnv {
  support::FakeOllama local;
  support::FakeOpenAi cloud{"/v1"};

  LabTest() {
    t.app.lab = std::make_shared<lab::State>();
    lab::register_commands(dispatcher);
    t.set("endpoint", local.url());
    t.set("providers", Json::array({{{"id", "p"},
                                     {"name", "Prov"},
                                     {"preset", "custom"},
                                     {"base_url", cloud.base_url()},
                                     {"enabled", true}}}));
  }
  ~LabTest() override {
    dispatcher.wait_idle();
    probe::for_tests::reset_limits();
  }

  // The events of channel 1, parsed.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& text : channels->events(1))
      out.push_back(Json::parse(text));
    return out;
  }
  // The requests the local server received, without the model list that a
  // run asks first to tell embedding models.
  std::vector<support::Received> sent_to_local() {
    auto sent = local.requests();
    std::erase_if(sent, [](const support::Received& r) { return r.path == "/api/tags"; });
    return sent;
  }
  // "source model input output cached ref" per usage row, oldest first.
  std::vector<std::string> usage_rows() { return t.usage_rows(); }
};

} // namespace lab::test
