// A fresh data folder holding the main database with every owner's tables,
// removed with its content. Declare it before what holds the connection, so
// the connection closes first. Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell/tables.h"
#include "store/db.h"
#include "support/temp_folder.h"

namespace bench {

struct BenchData {
  BenchData() {
    auto opened = store::open(dir, shell::table_setups());
    if (!opened) std::abort();
    connection.emplace(std::move(*opened));
  }

  TempFolder folder{"corvanthis-bench"};
  std::filesystem::path dir = folder.path;
  std::optional<store::sqlite::Connection> connection; // to be taken by the benchmark
};

} // namespace bench
