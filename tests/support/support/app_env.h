// A running application state for command tests: a main database in a
// temporary folder, the shared HTTP client, and a real dispatcher on a real
// runtime. Header-only, so only tests that include it link the modules.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/http.h"
#include "shell/dispatcher.h"
#include "shell/rt.h"
#include "shell/state.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace support {

class AppEnv {
public:
  AppEnv() {
    auto conn = store::open(dir.path());
    EXPECT_TRUE(conn) << conn.error();
    app->data_dir = dir.path();
    app->db = std::make_shared<store::Db>(std::move(*conn));
    app->http = std::make_shared<net::Client>();
    registry.manage(app);
  }

  // The answer of one call: its JSON value, or its error as text.
  std::expected<types::Json, std::string> call(std::string name, types::Json args = {}) {
    if (args.is_null()) args = types::Json::object();
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    bool accepted = dispatcher.dispatch(
        {.name = std::move(name), .args = std::move(args), .respond = [answered](shell::Answer a) {
           answered->set_value(std::move(a));
         }});
    if (!accepted) return std::unexpected(std::string("<not registered>"));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer>"));
    shell::Answer a = future.get();
    if (a.ok) return a.value;
    return std::unexpected(a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
  }

  void set(std::string_view key, const types::Json& value) {
    auto r = store::set_setting_value(*app->db, key, value);
    ASSERT_TRUE(r) << r.error();
  }

  TempDir dir;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
  state::StateRegistry registry;
  rt::Runtime runtime;
  shell::Dispatcher dispatcher{registry, runtime, [](std::function<void()> work) { work(); }};
};

} // namespace support
