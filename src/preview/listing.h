// One folder's entries in byte order of their names, each with its own type
// (links not followed): the directory walk under the signature, the entry
// page search and the file list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace preview {

enum class EntryKind { File, Dir, Link, Other };

struct Entry {
  std::string name; // the name's bytes as stored
  EntryKind kind = EntryKind::Other;
};

// "." and ".." left out; an unreadable folder gives nothing, an entry whose
// type cannot be read is left out.
std::vector<Entry> list_sorted(const std::filesystem::path& dir);

} // namespace preview
