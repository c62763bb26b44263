// A real main database in a temporary data folder, wrapped in an application
// state, with helpers to write usage rows and settings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "core/state.h"
#include "net/http.h"
#include "shell/tables.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/temp_dir.h"
#include "usage/fetch.h"
#include "usage/pricing.h"
#include "usage/usage.h"

namespace usage::test {

// Providers whose base URLs give the vendor keys.
inline Json vendor_providers() {
  Json list = Json::array();
  // The OpenAI entry has stray spaces and capitals to show that URLs are normalised, and the proxy
  // entry has a host that merely ends like OpenAI's. The first entry alone names std::tuple; the
  // others take their type from it.
  for (auto [id, name, base_url] :
       {std::tuple{"anthropic", "Anthropic", "https://api.anthropic.com/v1"},
        {"oai", "OpenAI", "  https://API.OpenAI.com/v1  "},
        {"groq", "Groq", "https://api.groq.com/openai/v1"},
        {"kimi", "Kimi", "https://api.moonshot.ai/v1"},
        {"proxy", "Proxy", "https://eu.api.openai.com/v1"}})
    list.push_back({{"id", id},
                    {"name", name},
                    {"preset", "custom"},
                    {"base_url", base_url},
                    {"enabled", true}});
  return list;
}

class UsageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The spawner, the fetch flags and the price list are global to the process, so an earlier
    // test could have left them set.
    reset_process_state();
    auto connection = store::open(dir.path(), shell::table_setups());
    ASSERT_TRUE(connection) << connection.error();
    app.data_dir = dir.path();
    app.db = std::make_shared<store::Db>(std::move(*connection));
    app.http = std::make_shared<net::Client>();
  }
  // Also drops the spawner, which may hold a pointer to the fixture that is about to go.
  void TearDown() override { reset_process_state(); }

  static void reset_process_state() {
    set_spawner({});
    reset_fetch_state();
  }
  // Forgets the list in memory and the last failure.
  static void reset_fetch_state() {
    // Cleared without a check for a running fetch, so callers wait for the runtime to be idle
    // first.
    pricing::FETCHING = false;
    pricing::LAST_FAILURE = 0;
    std::lock_guard lock(pricing::memory().mutex);
    pricing::memory().list.reset();
  }

  void set(std::string_view key, const Json& value) {
    ASSERT_TRUE(store::set_setting_value(*app.db, key, value));
  }
  // Stores the text as it is, without going through Json, so that a test can also write values
  // that do not parse.
  void raw_setting(std::string_view key, std::string_view text) {
    auto db = app.db->lock();
    auto statement = db->prepare("INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(statement && statement->bind_all(key, text) && statement->run());
  }
  // Goes straight to insert, past the pricing and the fetch that record can set off. A row with an
  // id already in use replaces the old one.
  void put(const UsageRecord& record) {
    auto db = app.db->lock();
    ASSERT_TRUE(insert(*db, record));
  }
  // Sorting by time and then id gives a repeatable order. A failed read is reported and gives an
  // empty list.
  std::vector<UsageRecord> all_rows() {
    auto db = app.db->lock();
    auto select =
        db->prepare(std::string("SELECT ") + std::string(kColumns) + " FROM usage ORDER BY at, id");
    EXPECT_TRUE(select);
    auto read = rows(*select);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::vector<UsageRecord>{};
  }

  // Declared before app, so the folder outlives the state and the database connection in it.
  support::TempDir dir{"corvanthis-usage"};
  state::AppState app;
};

// An unpriced row of `model` recorded at `at`.
inline UsageRecord unpriced_row(std::string id, std::string model, std::uint64_t input = 1000,
                                std::uint64_t output = 500, std::uint64_t cached = 0) {
  // The time is fixed, and the day is its UTC date. The cost stays unset, as the row is still to
  // be priced.
  return UsageRecord{.id = std::move(id),
                     .at = 1'700'000'000,
                     .day = "2023-11-14",
                     .source = "chat",
                     .provider = "p",
                     .model = std::move(model),
                     .input = input,
                     .output = output,
                     .cost_source = CostSource::Unpriced,
                     .cached = cached};
}

} // namespace usage::test
