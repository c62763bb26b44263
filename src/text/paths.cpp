#include "text/paths.h"

namespace text::paths {
namespace fs = std::filesystem;
namespace {

// Steps past the empty components at `at`.
void skip_empty(fs::path::iterator& at, const fs::path::iterator& end) {
  while (at != end && at->empty())
    ++at;
}

// Walks `path` along `root`; `at` ends after the last component matched.
bool starts_with(const fs::path& path, const fs::path& root, fs::path::iterator& at) {
  at = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    skip_empty(at, path.end());
    if (at == path.end() || *at != *r) return false;
    ++at;
  }
  return true;
}

} // namespace

bool same(const fs::path& a, const fs::path& b) {
  fs::path::iterator at;
  if (!starts_with(a, b, at)) return false;
  skip_empty(at, a.end());
  return at == a.end();
}

bool within(const fs::path& path, const fs::path& root) {
  fs::path::iterator at;
  return starts_with(path, root, at);
}

std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  fs::path::iterator at;
  if (!starts_with(path, root, at)) return std::nullopt;
  fs::path rest;
  for (; at != path.end(); ++at)
    if (!at->empty()) rest /= *at;
  return rest;
}

} // namespace text::paths
