/*
 * Reads a Source from JSON through one table of fields, of which only project_path is required.
 */
#include "ship/source.h"

#include <tuple>

#include "types/record.h"

namespace types {

template <> std::expected<ship::Source, std::string> read(const Json& value) {
  namespace record = types::record;
  using ship::Source;
  // The order matters: an array is matched to the fields by position, so moving an entry changes
  // what such input means.
  static constexpr auto kFields = std::tuple{
      record::required("project_path", &Source::project_path),
      record::nullable("run_id", &Source::run_id),
      record::with_default("hint_paths", &Source::hint_paths),
      record::nullable("task", &Source::task),
      record::nullable("branch", &Source::branch),
  };
  return record::read<Source>(value, {.name = "Source", .positional_min = 1}, kFields);
}

} // namespace types
