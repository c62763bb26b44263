/*
 * Expands a list of files and folders into one flat list of files to index. scan_sources() adds
 * named files directly and walks folders depth first; both ways go through Scan::add(), which uses
 * lexical_normal() to drop a path already listed. Files that a walk rejects for type or size are
 * counted by reason. A walk that fills the list ends the whole scan.
 */
#include "library/scan.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

#include "library/extract.h"

namespace library::index {
namespace {

// Compared with the exact name of each folder met inside a source. The source folder itself is not
// compared, so naming a build folder as a source does scan it.
constexpr std::array<std::string_view, 13> kSkippedFolders = {
    ".git",   "venv",   "dist",   "Pods",        ".venv",       "build",       ".next",
    ".build", ".cache", "target", "DerivedData", "__pycache__", "node_modules"};

constexpr std::array<std::string_view, 6> kDocumentExtensions = {"docx", "html", "pdf",
                                                                 "odt",  "rtf",  "htm"};

constexpr std::array<std::string_view, 12> kCompressedExtensions = {
    "gz", "tgz", "bz2", "xz", "zst", "zip", "7z", "rar", "lz", "lzma", "z", "lz4"};

// Why a file that is not read is passed over.
std::string_view unread_reason(const std::string& name) {
  const std::string ext = extract::extension_of(name);
  if (std::find(kCompressedExtensions.begin(), kCompressedExtensions.end(), ext) !=
      kCompressedExtensions.end())
    return "compressed";
  return "unknown type";
}

// A name without an extension is unsupported, and walk() counts it as "unknown type".
bool supported(const std::string& name) {
  std::string ext = extract::extension_of(name);
  if (ext.empty()) return false;
  auto text = extract::text_extensions();
  return std::find(text.begin(), text.end(), ext) != text.end() ||
         std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), ext) !=
             kDocumentExtensions.end();
}

struct Scan {
  std::vector<std::string> files;
  std::unordered_set<std::string> keys;
  Skipped skipped;

  void skip(std::string_view reason) { ++skipped[std::string(reason)]; }

  void add(std::string path) {
    // The first spelling wins: after "/a/b.txt", the path "/a/./b.txt" gives the same key and is
    // dropped.
    if (keys.insert(lexical_normal(path)).second) files.push_back(std::move(path));
  }
  bool full() const { return files.size() >= kMaxScannedFiles; }

  // False once the list is full: the whole scan ends.
  bool walk(const std::string& folder) {
    // Names are gathered and the directory closed before descending, so a deep tree does not hold
    // one open directory per level.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.starts_with('.')) continue;
        names.emplace_back(name);
      }
      ::closedir(dir);
    } else {
      // A folder that cannot be opened is passed over; false would end the whole scan.
      return true;
    }
    // Sorting makes the order, and so the files that fit under the limit, independent of the order
    // readdir gives.
    std::sort(names.begin(), names.end());
    std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (const std::string& name : names) {
      std::string path = prefix + name;
      struct stat st {};
      // lstat does not follow links, so linked files and folders are passed over and a link back
      // to a parent cannot cause endless recursion.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) !=
            kSkippedFolders.end())
          continue;
        if (!walk(path)) return false;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!supported(name)) {
        skip(unread_reason(name));
        continue;
      }
      if (st.st_size < 1) {
        skip("empty");
        continue;
      }
      if (static_cast<std::uint64_t>(st.st_size) > kMaxScannedFileBytes) {
        skip("too large");
        continue;
      }
      add(std::move(path));
      if (full()) return false;
    }
    return true;
  }
};

} // namespace

// Turns "/a/b/../c" into "/a/c", unless "/a/b" is a symbolic link: its target's parent may lie
// elsewhere, so the ".." stays. Relative paths stay relative, and an empty one becomes ".".
std::string lexical_normal(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::string built(absolute ? 1 : 0, '/'); // the path of `parts`, for the link test
  auto rebuild = [&] {
    built.assign(absolute ? 1 : 0, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) built += '/';
      built.append(parts[i]);
    }
  };
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Leading ".." parts of a relative path have nothing to cancel, so "../../x" is kept whole.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      struct stat st {};
      if (::lstat(built.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        parts.pop_back();
        rebuild();
        continue;
      }
    }
    if (part == ".." && parts.empty() && absolute) continue; // "/.." is "/"
    parts.push_back(part);
    if (!built.empty() && built.back() != '/') built += '/';
    built.append(part);
  }
  rebuild();
  if (built.empty()) return ".";
  return built;
}

std::vector<std::string> scan_sources(const std::vector<std::string>& sources, Skipped* skipped) {
  Scan scan;
  for (const std::string& source : sources) {
    struct stat st {};
    // stat follows links, so a source that is itself a link is accepted, unlike links met during a
    // walk.
    if (::stat(source.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      scan.add(source);
    } else if (S_ISDIR(st.st_mode)) {
      if (!scan.walk(source)) break;
    }
  }
  if (skipped) *skipped = std::move(scan.skipped);
  return std::move(scan.files);
}

} // namespace library::index
