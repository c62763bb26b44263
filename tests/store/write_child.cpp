// Opens the main database in argv[1] and writes the settings "key-0000" ..
// "key-0999" in order, writing one byte to stdout after each write, so a test
// can kill it part way through.
#include <cstdio>

#include <fmt/format.h>
#include <unistd.h>

#include "shell/tables.h"
#include "store/commands.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto conn = store::open(argv[1], shell::table_setups());
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  store::Db db(std::move(*conn));
  for (int i = 0; i < 1000; ++i) {
    if (!store::set_setting(db, fmt::format("key-{:04}", i), store::Json{{"n", i}})) return 1;
    if (write(STDOUT_FILENO, "w", 1) != 1) return 1;
  }
  return 0;
}
