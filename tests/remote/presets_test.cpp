// Agent presets as stored by the window, the phone's preset list, and
// starting runs from the phone within the Agent defaults.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/registry.h"
#include "agent/view.h"
#include "phone.h"
#include "presets/presets.h"
#include "remote/server/agents.h"
#include "store/commands.h"

namespace {

using presets::Preset;
using presets::Sel;

std::optional<Preset> one(const types::Json& element) {
  return presets::read_preset(element);
}

TEST(Presets, TheStoredListIsCleaned) {
  // An absent setting, or one that is not a list, gives the four built-in presets. A stored empty
  // list is respected and stays empty, so presets that were removed do not come back.
  auto builtins = presets::from_setting(std::nullopt);
  ASSERT_EQ(builtins.size(), 4u);
  EXPECT_EQ(builtins[0].id, "builtin-claude");
  EXPECT_EQ(builtins[3].id, "builtin-review");
  EXPECT_EQ(builtins[3].access, types::Access::ReadOnly);
  EXPECT_EQ(presets::from_setting(types::Json::object()).size(), 4u);
  EXPECT_TRUE(presets::from_setting(types::Json::array()).empty());

  EXPECT_EQ(one({{"id", "  a "}, {"name", "x"}})->id, "a");
  EXPECT_FALSE(one({{"id", "a"}, {"name", "   "}}));
  EXPECT_FALSE(one(types::Json("a")));
  struct Steps {
    types::Json value;
    std::optional<std::uint32_t> steps;
  };
  // Numbers are rounded and then held within 1 to 500: 2.5 becomes 3, -3 becomes 1 and 100000
  // becomes 500. A number written as text is ignored and leaves the preset without a limit.
  for (const auto& c :
       {Steps{0, 1}, Steps{2.5, 3}, Steps{-3, 1}, Steps{100000, 500}, Steps{"10", std::nullopt}}) {
    EXPECT_EQ(one({{"id", "a"}, {"name", "x"}, {"max_steps", c.value}})->max_steps, c.steps)
        << types::dump(c.value);
  }
  // One preset with several odd values shows that a bad field falls back without costing the whole
  // preset. An unknown harness becomes Vessric and the ten-character icon is cut to eight.
  auto p = one({{"id", "a"},
                {"name", "x"},
                {"skills", "none"},
                {"access", "AUTO"},
                {"auto_mode", " free "},
                {"harness", "bogus"},
                {"icon", "0123456789"}});
  EXPECT_EQ(p->skills, Sel::off());
  EXPECT_EQ(p->library, Sel::off());
  // Access is matched by case, so "AUTO" counts as unknown and falls back to asking, the more
  // careful setting. The skills word below is read in either case.
  EXPECT_EQ(p->access, types::Access::Ask);
  EXPECT_EQ(p->auto_mode, "free");
  EXPECT_EQ(p->harness, types::Harness::Vessric);
  EXPECT_EQ(p->icon, "01234567");
  EXPECT_EQ(one({{"id", "a"}, {"name", "x"}, {"skills", "ALL"}})->skills, Sel::all());
  // Entries of a list that are not text are dropped and the rest keep their order.
  EXPECT_EQ(one({{"id", "a"}, {"name", "x"}, {"skills", {"x", 3, "y"}}})->skills,
            (Sel{Sel::Kind::List, {"x", "y"}}));
  EXPECT_EQ(one({{"id", "a"}, {"name", "x"}, {"auto_mode", "Free"}})->auto_mode, std::nullopt);

  // Of these 62 entries 61 have distinct ids. The second "dup" loses to the first, and the list is
  // then cut to 50.
  types::Json many = types::Json::array();
  many.push_back({{"id", "dup"}, {"name", "first"}});
  many.push_back({{"id", "dup"}, {"name", "second"}});
  for (int i = 0; i < 60; ++i)
    many.push_back({{"id", fmt::format("p{}", i)}, {"name", "n"}});
  auto kept = presets::from_setting(many);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept[0].name, "first");
}

// The base class is built first, so the server is already running when `token` pairs a device with
// it. The project is added last, in the constructor body.
struct Phone : phone::Server {
  support::TempDir folder{"corvanthis-project"};
  // Runs started here look for skills and settings under a home of their own.
  support::EnvGuard home{"HOME", folder.path().string()};
  std::string token = pair();
  std::string project_id;
  Phone() {
    // Added straight to the database and not through a command. It is the sole project there, so
    // the first entry of the list is its id.
    auto added = store::add_project(*env.t.app.db, folder.path().string());
    EXPECT_TRUE(added);
    project_id = remote::server::project_list(env.t.app).value().at(0).id;
  }
  phone::Reply start(types::Json body) {
    // Only missing fields are filled in, so a test can send a wrong value on purpose. The default
    // model is empty, which some harnesses accept and the default one refuses.
    if (!body.contains("project_id")) body["project_id"] = project_id;
    if (!body.contains("objective")) body["objective"] = "Fix it";
    if (!body.contains("model")) body["model"] = "";
    return send({.method = "POST",
                 .path = "/api/agents",
                 .headers = {phone::bearer(token)},
                 .body = types::dump(body)});
  }
  types::AgentConfig config_of(const phone::Reply& reply) {
    // The reply is used for its id; the settings come from the run as the application holds it, so
    // they show what the server decided and not what was asked.
    auto view = agent::run_view(env.t.app, reply.json()["id"].get<std::string>());
    EXPECT_TRUE(view) << reply.body;
    return view ? view->config : types::AgentConfig{};
  }
};

TEST(PhonePresets, TheListAndItsDefault) {
  Phone s;
  auto list = s.send({.path = "/api/presets", .headers = {phone::bearer(s.token)}}).json();
  ASSERT_EQ(list.size(), 4u);
  // Comparing the whole text also proves that the phone gets these five fields and no others, such
  // as the preset's access.
  EXPECT_EQ(
      types::dump(list[0]),
      R"x({"default":true,"harness":"claude","icon":"◆","id":"builtin-claude","name":"Claude (my account)"})x");
  EXPECT_EQ(list[1]["default"], false);
  // The default moves from the first preset to the one named here, which stands at index 2.
  s.env.t.set("agent_preset_default", "builtin-free");
  list = s.send({.path = "/api/presets", .headers = {phone::bearer(s.token)}}).json();
  EXPECT_EQ(list[0]["default"], false);
  EXPECT_EQ(list[2]["default"], true);
  s.env.t.set("agent_presets", types::Json::array());
  EXPECT_EQ(s.send({.path = "/api/presets", .headers = {phone::bearer(s.token)}}).body, "[]");
  // With an empty list saved, even a built-in id is unknown: the preset is looked up in the saved
  // list, not among the built-ins.
  auto refused = s.start({{"preset_id", "builtin-claude"}, {"model", "m"}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"That preset is not saved on the computer."})");
}

TEST(PhoneStart, RefusalsInOrder) {
  Phone s;
  struct Case {
    types::Json body;
    int status;
    std::string error;
  };
  const std::string describe = "Describe what the agent should do (up to 4000 characters).";
  // Each body breaks one rule and is otherwise complete, with start filling in the rest, so the
  // message belongs to that rule. The lengths sit just past what is accepted: 4001 characters is
  // one over the limit in the message.
  const std::vector<Case> cases = {
      {{{"objective", std::string(4001, 'o')}, {"model", "m"}}, 400, describe},
      {{{"objective", "   "}, {"model", "m"}}, 400, describe},
      {{{"preset_id", "nope"}, {"model", "m"}}, 404, "That preset is not saved on the computer."},
      {{{"project_id", " " + s.project_id}, {"model", "m"}},
       404,
       "That project is not saved on the computer."},
      {{{"model", ""}}, 400, "Choose a model first."},
      {{{"model", std::string(201, 'm')}}, 400, "Choose a model first."},
  };
  for (const auto& c : cases) {
    auto reply = s.start(c.body);
    EXPECT_EQ(reply.status, c.status) << types::dump(c.body);
    EXPECT_EQ(reply.body, types::dump(types::Json{{"error", c.error}})) << types::dump(c.body);
  }
  // Kept out of the table because an unknown harness is refused with 422, and its text is not
  // checked.
  EXPECT_EQ(s.start({{"harness", "bogus"}, {"model", "m"}}).status, 422);
}

TEST(PhoneStart, RunsWithinTheAgentDefaults) {
  Phone s;
  const std::string name = s.folder.path().filename().string();
  auto plain = s.start({{"model", "tiny:1b"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(s.config_of(plain).access, types::Access::Ask);
  EXPECT_EQ(s.config_of(plain).max_steps, 25u);
  auto rows = s.env.activity();
  // The activity line names the device, the project by its folder name and the model, so each part
  // has to match what the fixture set up.
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      fmt::format("info remote [Pixel] started an agent on {} with tiny:1b", name)),
            rows.end());

  auto claude = s.start({{"harness", "claude"}, {"model", "qwen3:8b"}, {"web", true}});
  ASSERT_EQ(claude.status, 200) << claude.body;
  // The request asked for web access and the run does not get it. Its access is read-only as well,
  // although the defaults would allow asking.
  EXPECT_FALSE(s.config_of(claude).web);
  EXPECT_EQ(s.config_of(claude).access, types::Access::ReadOnly);
  // Fetched again because the earlier rows were copied before this run was started.
  rows = s.env.activity();
  EXPECT_NE(
      std::find(
          rows.begin(), rows.end(),
          fmt::format("info remote [Pixel] started an agent on {} with qwen3:8b via Claude Code",
                      name)),
      rows.end());

  // Both runs below start under the same defaults. Cursor stays read-only although they say
  // "auto", while Codex takes both the access and the 9 steps. Neither request names a model,
  // which these harnesses accept.
  s.env.t.set("agent_defaults", {{"access", "auto"}, {"max_steps", 9}});
  auto cursor = s.start({{"harness", "cursor"}});
  ASSERT_EQ(cursor.status, 200) << cursor.body;
  EXPECT_EQ(s.config_of(cursor).access, types::Access::ReadOnly);
  auto codex = s.start({{"harness", "codex"}});
  EXPECT_EQ(s.config_of(codex).access, types::Access::Auto);
  EXPECT_EQ(s.config_of(codex).max_steps, 9u);
}

} // namespace
