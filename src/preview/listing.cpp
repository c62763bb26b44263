/*
 * Reads one folder, types each entry without following links, and sorts by name, so a caller's
 * first match does not depend on the order in which the file system returns entries.
 */
#include "preview/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace preview {
namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

} // namespace

std::vector<Entry> list_sorted(const std::filesystem::path& dir) {
  std::vector<Entry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return entries;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Copied at once, because the next readdir call may overwrite the entry.
    Entry entry{.name = e->d_name};
    switch (e->d_type) {
    case DT_REG:
      entry.kind = EntryKind::File;
      break;
    case DT_DIR:
      entry.kind = EntryKind::Dir;
      break;
    case DT_LNK:
      entry.kind = EntryKind::Link;
      break;
    // Some file systems do not report a type, so it is read separately; on failure, `continue`
    // moves to the next entry.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.kind = kind_of_mode(st.st_mode);
      break;
    }
    default:
      entry.kind = EntryKind::Other;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // Bytes are compared, so "B.html" comes before "a.html".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

} // namespace preview
