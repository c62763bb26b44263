/*
 * Compares paths component by component and makes file names and paths fit to show in a sentence.
 * The comparisons share one walk that matches a root's components and leaves an iterator at the
 * rest of the path: nothing left means the same path, and what is left is the path below the root.
 */
#include "text/paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/text.h"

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
    // A root of "/a/" yields "/", "a" and an empty component, which must not count against "/a". A
    // root with no components matches any path.
    if (r->empty()) continue;
    skip_empty(at, path.end());
    // Whole components are compared, so "/a/bc" does not lie under "/a/b".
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
  // Joining the components anew drops empty ones: "/a/b/c/" below "/a" gives "b/c".
  for (; at != path.end(); ++at)
    if (!at->empty()) rest /= *at;
  return rest;
}

std::optional<std::string> nul_refusal(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  std::string shown;
  for (char c : path)
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  return fmt::format("Cannot open \"{}\": the path holds a NUL character.", short_quote(shown));
}

std::string one_line(std::string_view name) {
  // The unsigned parameter matters: where char is signed, a byte such as 0xC3 would be negative
  // and pass for a control character.
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::none_of(name.begin(), name.end(), [&](char c) { return control(c); }))
    return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    constexpr std::string_view kLetters = "abtnvfr"; // bytes 7 to 13
    // A tab is byte 9, so index 2 picks 't' and the name shows "\t".
    if (byte >= 7 && byte <= 13)
      out.append({'\\', kLetters[byte - 7]});
    else if (c == '"' || c == '\\')
      out.append({'\\', c});
    else if (control(byte))
      out += fmt::format("\\{:03o}", byte);
    else
      out += c;
  }
  out += '"';
  return out;
}

} // namespace text::paths
