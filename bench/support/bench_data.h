// A fresh data folder holding the main database with every owner's tables,
// removed with its content. Declare it before what holds the connection, so
// the connection closes first. Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "shell/tables.h"
#include "store/db.h"

namespace bench {

struct BenchData {
  BenchData() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = store::open(dir, shell::table_setups());
    if (!opened) std::abort();
    connection.emplace(std::move(*opened));
  }
  ~BenchData() {
    std::error_code ignored; // a benchmark's leftovers are not worth failing over
    std::filesystem::remove_all(dir, ignored);
  }
  BenchData(const BenchData&) = delete;
  BenchData& operator=(const BenchData&) = delete;

  std::filesystem::path dir;
  std::optional<store::sqlite::Connection> connection; // to be taken by the benchmark
};

} // namespace bench
