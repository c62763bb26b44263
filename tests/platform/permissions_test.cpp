/*
 * Checks the permission catalogue and the front end's grants: the catalogue's order and counts,
 * what default sets expand to, the table of allowed commands, and the decisions on single calls
 * and URLs. The catalogue tests look modules and permissions up by key and id, and expand follows
 * default sets from module to module, gathering command keys and scopes. The front-end tests walk
 * the table of grants and then put calls, URLs and patterns through the checks themselves. The
 * tests share no state and may run in any order. Expected counts are literals, so a change to the
 * catalogue or the grants has to be matched here.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/permissions.h"

using namespace config;

namespace {

// Expands a set member as the catalogue defines references.
void expand(const Module& module, std::string_view ref, std::vector<std::string>& commands,
            std::vector<std::string_view>& scopes) {
  // A reference without a colon stays in the module whose set is being expanded.
  const Module* target = &module;
  std::string_view id = ref;
  // The last colon splits the reference, because module keys hold colons themselves:
  // "core:window:default" gives the module "core:window" and the id "default".
  if (auto colon = ref.rfind(':'); colon != std::string_view::npos) {
    target = find_module(ref.substr(0, colon));
    id = ref.substr(colon + 1);
  }
  // A failed ASSERT returns from this call only, so the caller's loop goes on with its next
  // member.
  ASSERT_NE(target, nullptr) << ref;
  // "default" names a set, not a permission. Its members are resolved against the target module,
  // not the one the expansion began in, and the recursion ends only if no default set reaches
  // itself.
  if (id == "default") {
    for (auto member : target->default_set.members)
      expand(*target, member, commands, scopes);
    return;
  }
  const Permission* p = find_permission(*target, id);
  ASSERT_NE(p, nullptr) << ref;
  // Repeats are kept, so the size of the result counts grants and not distinct commands. Denied
  // commands are not gathered.
  for (auto c : p->allow)
    commands.push_back(std::string(target->key) + "|" + std::string(c));
  if (!p->allow_scope.empty()) scopes.push_back(p->allow_scope);
}

} // namespace

TEST(PermissionCatalogue, HoldsTheModulesInKeyOrderWithTheirPermissionCounts) {
  const std::vector<std::pair<std::string_view, std::size_t>> expected = {
      {"autostart", 6},     {"core", 0},          {"core:app", 32},     {"core:event", 8},
      {"core:image", 10},   {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2},
      {"core:tray", 24},    {"core:webview", 36}, {"core:window", 158}, {"dialog", 10},
      {"notification", 34}, {"opener", 7},        {"updater", 8}};
  auto modules = catalogue();
  // Stops the test on a differing size, since the loop indexes both lists with the same i.
  ASSERT_EQ(modules.size(), expected.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(modules[i].key, expected[i].first);
    EXPECT_EQ(modules[i].permissions.size(), expected[i].second) << modules[i].key;
    EXPECT_EQ(modules[i].default_set.id, "default");
    EXPECT_EQ(modules[i].default_set.description, "");
    EXPECT_TRUE(modules[i].sets.empty());
    // Strictly less proves both the order and that no id occurs twice. Starting at 1 keeps j - 1
    // in range and passes over a module without permissions, such as core.
    for (std::size_t j = 1; j < modules[i].permissions.size(); ++j)
      EXPECT_LT(modules[i].permissions[j - 1].id, modules[i].permissions[j].id);
    total += modules[i].permissions.size();
  }
  EXPECT_EQ(total, 395u);
}

// The rule turns the hyphens after allow- or deny- into underscores: "allow-is-enabled" allows
// "is_enabled". The exceptions are the dialog ids that stand for "message" and the opener
// permission that holds a scope but no command.
TEST(PermissionCatalogue, FollowsTheNamingRuleAndItsTwoExceptions) {
  const Module* autostart = find_module("autostart");
  ASSERT_NE(autostart, nullptr);
  const Permission* allow = find_permission(*autostart, "allow-is-enabled");
  const Permission* deny = find_permission(*autostart, "deny-is-enabled");
  ASSERT_TRUE(allow && deny);
  EXPECT_EQ(std::vector<std::string_view>(allow->allow.begin(), allow->allow.end()),
            std::vector<std::string_view>{"is_enabled"});
  EXPECT_TRUE(allow->deny.empty());
  EXPECT_EQ(deny->deny.front(), "is_enabled");

  const Module* dialog = find_module("dialog");
  // "allow-message" follows the rule; the other two lead to the same command instead of one named
  // after themselves.
  for (auto id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(find_permission(*dialog, id)->allow.front(), "message") << id;
  for (auto id : {"deny-ask", "deny-confirm"})
    EXPECT_EQ(find_permission(*dialog, id)->deny.front(), "message") << id;

  const Permission* urls = find_permission(*find_module("opener"), "allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->allow.empty() && urls->deny.empty() && urls->deny_scope.empty());
  // Compared as text, not as parsed JSON, so spacing and the order of the entries count too.
  EXPECT_EQ(urls->allow_scope,
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(PermissionCatalogue, DefaultSetsExpandToTheWindowsCommands) {
  std::vector<std::string> core, opener;
  std::vector<std::string_view> core_scopes, opener_scopes;
  expand(*find_module("core"), "default", core, core_scopes);
  // The table test below finds the same number, 92, of keys granted to both windows.
  EXPECT_EQ(core.size(), 92u);
  EXPECT_TRUE(core_scopes.empty());
  expand(*find_module("opener"), "default", opener, opener_scopes);
  EXPECT_EQ(opener, (std::vector<std::string>{"opener|open_url", "opener|reveal_item_in_dir"}));
  EXPECT_EQ(opener_scopes.size(), 1u);
  EXPECT_EQ(find_module("core:webview")->default_set.members.size(), 4u);
  EXPECT_EQ(find_module("core:window")->default_set.members.size(), 28u);
}

TEST(FrontEndPermissions, TableHoldsOneGrantPerWindowInWindowOrder) {
  auto table = allowed_commands();
  ASSERT_EQ(table.size(), 100u);
  EXPECT_TRUE(denied_commands().empty());
  std::size_t both = 0, main_only = 0;
  for (const auto& entry : table) {
    ASSERT_TRUE(entry.key.starts_with("plugin:")) << entry.key;
    // The table drops the "core:" of the catalogue's module keys: commands of core:window are
    // keyed "plugin:window|...", and the longer form is refused in the call test below.
    EXPECT_FALSE(entry.key.starts_with("plugin:core:")) << entry.key;
    // A key with two grants must list main before quick; any other key must belong to main. The
    // two tallies, 92 and 8, add up to the table's 100 entries.
    if (entry.grants.size() == 2) {
      ++both;
      EXPECT_EQ(entry.grants[0].windows.front(), "main");
      EXPECT_EQ(entry.grants[1].windows.front(), "quick");
    } else {
      ++main_only;
      EXPECT_EQ(entry.grants[0].windows.front(), "main") << entry.key;
    }
  }
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only, 8u);
  auto scopes = global_scopes();
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].module, "opener");
  EXPECT_EQ(std::vector<std::string_view>(scopes[0].allow_urls.begin(), scopes[0].allow_urls.end()),
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(FrontEndPermissions, ChecksEachCallByKeyWindowAndOrigin) {
  struct Case {
    std::string_view key, window;
    Origin origin;
    bool allowed;
  };
  // Near misses stand beside the grants: a trailing space, a capital W or an unknown window is
  // refused, and a remote origin is refused even what main may call locally. "get_setting" passes
  // although it lacks the "plugin:" that begins each key of the table.
  const Case cases[] = {
      {"plugin:dialog|open", "main", Origin::Local, true},
      {"plugin:dialog|open", "quick", Origin::Local, false},
      {"plugin:opener|open_url", "quick", Origin::Local, false},
      {"plugin:autostart|enable", "quick", Origin::Local, false},
      {"plugin:autostart|enable", "main", Origin::Local, true},
      {"plugin:window|title", "quick", Origin::Local, true},
      {"plugin:event|listen", "main", Origin::Local, true},
      {"plugin:notification|notify", "main", Origin::Local, false},
      {"plugin:updater|check", "main", Origin::Local, false},
      {"plugin:window|hide", "main", Origin::Local, false},
      {"plugin:opener|open_path", "main", Origin::Local, false},
      {"plugin:window|title", "other", Origin::Local, false},
      {"plugin:window|title ", "main", Origin::Local, false},
      {"plugin:Window|title", "main", Origin::Local, false},
      {"plugin:core:window|title", "main", Origin::Local, false},
      {"plugin:window|title", "main", Origin::Remote, false},
      {"get_setting", "quick", Origin::Local, true},
      {"get_setting", "main", Origin::Remote, false},
  };
  for (const auto& c : cases) {
    // The window's name serves as both the second and the third argument, so no case here covers
    // the two differing.
    auto result = check_call(c.key, c.window, c.window, c.origin);
    EXPECT_EQ(result.has_value(), c.allowed) << c.key << " from " << c.window;
    if (!result) {
      EXPECT_EQ(result.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
  // Every core key passes from both windows.
  for (const auto& entry : allowed_commands())
    if (entry.grants.size() == 2) {
      for (auto window : {"main", "quick"})
        EXPECT_TRUE(check_call(entry.key, window, window, Origin::Local)) << entry.key;
    }
}

TEST(FrontEndPermissions, OpenerAdmitsOnlyTheDefaultSchemes) {
  // A URL must match from its first character and in the same case, so a leading space or "HTTPS"
  // is refused. A bare "mailto:" passes because the star also matches nothing.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/a?b", true},
      {"http://localhost:1420/", true},
      {"mailto:", true},
      {"mailto:team@example.org", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org", false},
      {"HTTPS://example.org", false},
      {"javascript:alert(1)", false},
      {" https://example.org", false},
  };
  for (auto [url, allowed] : cases) {
    auto result = check_open_url(url, std::nullopt);
    EXPECT_EQ(result.has_value(), allowed) << url;
    if (!result) {
      EXPECT_EQ(result.error(), "Not allowed to open url " + std::string(url));
    }
  }
  // Naming a program gets even an admitted URL refused, and the message then ends with that name.
  auto with = check_open_url("https://example.org", "firefox");
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), "Not allowed to open url https://example.org with firefox");
}

// Text outside the stars must match in full: "main" does not match "main2", and "a*b" still needs
// its b.
TEST(FrontEndPermissions, WildcardMatchesRunsIncludingSlashes) {
  EXPECT_TRUE(wildcard_match("http://*", "http://a/b/c"));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXXbYYc"));
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_FALSE(wildcard_match("a*b", "a"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
  // Several stars over one long run can be split in many ways. The first text ends in the b that
  // the pattern needs, the second has none and must fail after the splits are ruled out.
  EXPECT_TRUE(wildcard_match("a*a*a*a*b", "aaaaaaaaaaaaaaaaaaab"));
  EXPECT_FALSE(wildcard_match("a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaa"));
}
