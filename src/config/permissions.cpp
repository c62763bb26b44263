/*
 * Decides whether a window may call a command and whether an address may be opened, by looking
 * both up in the generated tables. check_call finds the command's entry by binary search and tests
 * its grants against the window and webview labels; check_open_url matches the address against the
 * opener scope's patterns. Both put denial before permission and refuse when nothing matches. The
 * lookups depend on the byte order in which the tables are generated.
 */
#include "config/permissions.h"

#include <algorithm>

#include <fmt/format.h>

namespace config {

namespace {

// Null when the key is absent, which any_grant treats as no grant at all. An unsorted table would
// make lower_bound miss entries that exist.
const CommandEntry* find_entry(std::span<const CommandEntry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const CommandEntry& e, std::string_view k) { return e.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

bool grant_matches(const Grant& grant, std::string_view window, std::string_view webview) {
  auto has = [](std::span<const std::string_view> patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view p) { return wildcard_match(p, label); });
  };
  // One matching label is enough: a grant for the window also covers a webview whose own label is
  // not listed.
  return has(grant.webviews, webview) || has(grant.windows, window);
}

bool any_grant(const CommandEntry* entry, std::string_view window, std::string_view webview) {
  return entry && std::any_of(entry->grants.begin(), entry->grants.end(),
                              [&](const Grant& g) { return grant_matches(g, window, webview); });
}

} // namespace

const Module* find_module(std::string_view key) {
  auto mods = catalogue();
  auto it = std::lower_bound(mods.begin(), mods.end(), key,
                             [](const Module& m, std::string_view k) { return m.key < k; });
  return it != mods.end() && it->key == key ? &*it : nullptr;
}

const Permission* find_permission(const Module& module, std::string_view id) {
  auto it = std::lower_bound(module.permissions.begin(), module.permissions.end(), id,
                             [](const Permission& p, std::string_view k) { return p.id < k; });
  return it != module.permissions.end() && it->id == id ? &*it : nullptr;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: linear for patterns of plain
  // characters and "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // Pattern "a*c" on "abcc": the star sets mark to 1, "b" fails and moves mark to 2, the first "c"
  // matches but leaves text over, so mark moves to 3 and the last "c" completes the match.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over match the empty run, so "ab*" accepts "ab".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_call(std::string_view key, std::string_view window,
                                            std::string_view webview, Origin origin) {
  auto refuse = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", key)); };
  if (!key.starts_with("plugin:")) {
    if (origin == Origin::Remote) return refuse();
    return {};
  }
  // Every grant here is for local pages.
  if (origin == Origin::Remote) return refuse();
  // The denied table is asked first, so a command both denied and allowed for a window is refused.
  if (any_grant(find_entry(denied_commands(), key), window, webview)) return refuse();
  if (!any_grant(find_entry(allowed_commands(), key), window, webview)) return refuse();
  return {};
}

std::expected<void, std::string> check_open_url(std::string_view url,
                                                std::optional<std::string_view> with) {
  auto refuse = [&] {
    return std::unexpected(with ? fmt::format("Not allowed to open url {} with {}", url, *with)
                                : fmt::format("Not allowed to open url {}", url));
  };
  auto scopes = global_scopes();
  auto scope = std::find_if(scopes.begin(), scopes.end(),
                            [](const GlobalScope& s) { return s.module == "opener"; });
  if (scope == scopes.end()) return refuse();
  // An address that fits both lists is refused, because the deny patterns run before any allow
  // pattern can return.
  for (auto deny : scope->deny_urls)
    if (wildcard_match(deny, url)) return refuse();
  // No allow value names a program, so a request naming one is never admitted.
  if (with) return refuse();
  for (auto allow : scope->allow_urls)
    if (wildcard_match(allow, url)) return {};
  return refuse();
}

} // namespace config
