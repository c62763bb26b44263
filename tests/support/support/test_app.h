// An application state over a real main database in a temporary folder, the
// real HTTP client and an in-memory secret store in place of the keychain.
// Header-only: a test using it links store, secrets, net and shell_core.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "net/http.h"
#include "ollama/cancel.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "shell/tables.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace support {

struct TestApp {
  TempDir dir{"corvanthis-app"};
  std::shared_ptr<secrets::MemoryBackend> keychain = std::make_shared<secrets::MemoryBackend>();
  state::AppState app;

  TestApp() {
    auto connection = store::open(dir.path(), shell::table_setups());
    if (!connection) throw std::runtime_error(connection.error());
    app.data_dir = dir.path();
    app.db = std::make_shared<store::Db>(std::move(*connection));
    app.http = std::make_shared<net::Client>();
    app.cancels = std::make_shared<ollama::CancelRegistry>();
    secrets::use_backend(keychain);
  }

  void set(std::string_view key, const store::Json& value) {
    if (auto done = store::set_setting_value(*app.db, key, value); !done)
      throw std::runtime_error(done.error());
  }
  std::optional<store::Json> get(std::string_view key) { return store::setting(*app.db, key); }

  // "level source text" per activity row, oldest first.
  std::vector<std::string> activity() {
    auto db = app.db->lock();
    auto rows = store::list_activity_db(db.conn(), 100);
    std::vector<std::string> out;
    for (const auto& row : *rows)
      out.push_back(row.level + " " + row.source + " " + row.text);
    return out;
  }

  // "source model input output cached ref" per usage row, in the order written.
  std::vector<std::string> usage_rows() {
    auto db = app.db->lock();
    auto statement =
        db.conn().prepare("SELECT source || ' ' || model || ' ' || input || ' ' || output || ' ' "
                          "|| cached || ' ' || ref FROM usage ORDER BY rowid");
    std::vector<std::string> out;
    while (statement && statement->step().value_or(false))
      out.push_back(statement->text(0).value_or(""));
    return out;
  }
};

} // namespace support
