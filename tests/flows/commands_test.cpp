#include <gtest/gtest.h>

#include <fmt/format.h>

#include "flows/commands.h"
#include "flows/files.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/process.h"

namespace flows {
namespace {

using types::Json;

Json parse(std::string_view text) {
  auto value = types::parse_strict(text);
  EXPECT_TRUE(value) << value.error();
  return value.value_or(Json());
}

Json one_node_flow(std::string name) {
  return {{"name", std::move(name)},
          {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"x", 40}, {"y", 0}}})}};
}

class FlowCommands : public ::testing::Test {
protected:
  void SetUp() override { register_commands(env.dispatcher); }
  void TearDown() override { env.dispatcher.wait_idle(); }

  std::string error_of(std::string name, Json args) {
    auto answer = env.call(std::move(name), std::move(args));
    return answer ? "<ok " + types::dump(*answer) + ">" : answer.error();
  }
  std::filesystem::path flows() const { return env.app.data_dir / "flows"; }

  support::AppEnv env;
};

TEST_F(FlowCommands, ValidateAnswersNullOrTheSentence) {
  EXPECT_EQ(env.call("flow_validate", {{"flow", one_node_flow("F")}}).value(), Json(nullptr));
  EXPECT_EQ(error_of("flow_validate", {{"flow", Json::object()}}), "The flow has no nodes.");
  struct Case {
    const char* flow;
    const char* error_start;
  } cases[] = {
      {R"({"nodes":[{"id":"a","kind":"Prompt","x":0,"y":0}]})",
       "invalid args `flow` for command `flow_validate`: unknown variant `Prompt`"},
      {R"({"nodes":[{"id":"a","kind":"prompt","y":0}]})",
       "invalid args `flow` for command `flow_validate`: missing field `x`"},
      {R"({"nodes":[{"id":"a","kind":"idea","x":0,"y":0,"config":{"seed":42}}]})",
       "invalid args `flow` for command `flow_validate`: invalid type: integer `42`"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(error_of("flow_validate", {{"flow", parse(c.flow)}}).starts_with(c.error_start))
        << error_of("flow_validate", {{"flow", parse(c.flow)}});
}

TEST_F(FlowCommands, AutosaveIsCompactAndReadBackPruned) {
  const Json flow = parse(R"({"name":"A","nodes":[{"id":"n","kind":"prompt","x":40,"y":1.5,)"
                          R"("config":{"title":"T","template":"x","Zed":"z","alpha":"a"}}],)"
                          R"("edges":[{"id":"e","from":"n","from_port":"out","to":"gone"}]})");
  EXPECT_EQ(env.call("flow_autosave_get").value(), Json(nullptr));
  ASSERT_EQ(env.call("flow_autosave_set", {{"flow", flow}}).value(), Json(nullptr));
  EXPECT_EQ(support::read_file(flows() / "current.json"),
            R"({"name":"A","nodes":[{"id":"n","kind":"prompt","x":40.0,"y":1.5,"config":)"
            R"({"Zed":"z","alpha":"a","template":"x","title":"T"}}],)"
            R"("edges":[{"id":"e","from":"n","from_port":"out","to":"gone"}]})");
  EXPECT_FALSE(std::filesystem::exists(flows() / "current.json.tmp"));
  auto back = env.call("flow_autosave_get");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["edges"], Json::array());
  EXPECT_EQ((*back)["nodes"][0]["x"], 40.0);

  support::write_file(flows() / "current.json", "{\"nodes\": [");
  EXPECT_EQ(env.call("flow_autosave_get").value(), Json(nullptr));
  EXPECT_TRUE(error_of("flow_autosave_set", {{"flow", 5}})
                  .starts_with("invalid args `flow` for command `flow_autosave_set`: "));
}

TEST_F(FlowCommands, SaveChecksConflictsWritesIndentedAndLogs) {
  auto saved = env.call("flow_save", {{"flow", one_node_flow("My  Flow / Q2.1")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["file"], "My Flow Q21");
  EXPECT_EQ((*saved)["name"], "My  Flow / Q2.1");
  EXPECT_EQ((*saved)["nodes"], 1);
  const std::string text = support::read_file(flows() / "saved" / "My Flow Q21.json");
  EXPECT_TRUE(text.starts_with("{\n  \"name\": \"My  Flow / Q2.1\",\n  \"nodes\": [\n    {\n"))
      << text;
  EXPECT_NE(text.find("\"x\": 40.0"), std::string::npos);

  ASSERT_TRUE(env.call("flow_save", {{"flow", one_node_flow("Daily")}}));
  Json other = one_node_flow("Daily");
  other["nodes"].push_back({{"id", "o"}, {"kind", "output"}, {"x", 1}, {"y", 1}});
  const std::string conflict = "A different saved flow is already named \"Daily\". Choose "
                               "another name, or confirm the overwrite.";
  EXPECT_EQ(error_of("flow_save", {{"flow", other}}), conflict);
  EXPECT_EQ(error_of("flow_save", {{"flow", other}, {"overwrite", false}}), conflict);
  auto check = env.call("flow_save_check", {{"flow", other}});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["file"], "Daily");
  EXPECT_EQ((*check)["nodes"], 1);
  EXPECT_EQ(env.call("flow_save_check", {{"flow", other}, {"openedFrom", "Daily"}}).value(),
            Json(nullptr));
  EXPECT_TRUE(env.call("flow_save", {{"flow", other}, {"openedFrom", "Daily"}}));
  EXPECT_TRUE(env.call("flow_save", {{"flow", other}, {"overwrite", true}}));
  EXPECT_EQ(env.call("flow_load", {{"file", "Daily"}}).value()["nodes"].size(), 2u);

  auto log = store::list_activity_db(env.app.db->lock().conn(), 100);
  ASSERT_TRUE(log) << log.error();
  std::vector<std::string> rows;
  for (const auto& entry : *log)
    if (entry.source == "flows") rows.push_back(entry.level + " " + entry.text);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"info Saved flow My  Flow / Q2.1", "info Saved flow Daily",
                                      "info Saved flow Daily", "info Saved flow Daily"}));

  support::write_file(flows() / "saved" / "Corrupt.json", "not json");
  auto list = env.call("flow_saved_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["file"], "Daily");
  EXPECT_EQ((*list)[1]["file"], "My Flow Q21");
  auto corrupt = env.call("flow_save_check", {{"flow", one_node_flow("Corrupt")}});
  ASSERT_TRUE(corrupt) << corrupt.error();
  EXPECT_EQ((*corrupt)["name"], "Corrupt");
  EXPECT_EQ((*corrupt)["nodes"], 0);
}

TEST_F(FlowCommands, FlowArgumentIsReadBeforeAnyFileIsTouched) {
  EXPECT_TRUE(error_of("flow_save", {{"flow", {{"nodes", 3}}}})
                  .starts_with("invalid args `flow` for command `flow_save`: "));
  EXPECT_FALSE(std::filesystem::exists(flows()));
}

TEST_F(FlowCommands, LoadAndDeleteCheckTheFileName) {
  for (const char* command : {"flow_load", "flow_delete_saved", "flow_template_delete"})
    for (const char* file : {"my.flow", "../x", "a/b", ""})
      EXPECT_EQ(error_of(command, {{"file", file}}), "That is not a valid flow file name.")
          << command << " " << file;
  EXPECT_TRUE(error_of("flow_load", {{"file", "Nope"}}).starts_with("Could not read "));
  ASSERT_TRUE(env.call("flow_save", {{"flow", one_node_flow("Gone")}}));
  EXPECT_EQ(env.call("flow_delete_saved", {{"file", "Gone"}}).value(), Json(nullptr));
  EXPECT_EQ(error_of("flow_delete_saved", {{"file", "Gone"}}),
            "Could not delete the flow: No such file or directory");
  EXPECT_EQ(error_of("flow_template_delete", {{"file", "Gone"}}),
            "Could not delete the template: No such file or directory");
}

TEST_F(FlowCommands, TemplatesListBuiltinsThenTheUsersOwn) {
  auto list = env.call("flow_templates");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 11u);
  EXPECT_EQ((*list)[0]["id"], "builtin.idea-build");
  EXPECT_EQ((*list)[10]["id"], "builtin.shadow-council");
  EXPECT_EQ((*list)[0]["file"], Json(nullptr));

  EXPECT_EQ(error_of("flow_template_save",
                     {{"name", "   "}, {"blurb", ""}, {"flow", one_node_flow("x")}}),
            "Give the template a name.");
  EXPECT_EQ(
      error_of("flow_template_save", {{"name", "!!!"}, {"blurb", ""}, {"flow", Json::object()}}),
      "The flow is empty.");
  auto saved =
      env.call("flow_template_save",
               {{"name", "  Weekly  "}, {"blurb", " sums up "}, {"flow", one_node_flow("x")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(
      types::dump(*saved).substr(0, 88),
      R"({"id":"user.Weekly","name":"Weekly","blurb":"sums up","category":"MINE","file":"Weekly",)");
  EXPECT_EQ((*saved)["flow"]["name"], "Weekly");
  const std::string file = support::read_file(flows() / "templates" / "Weekly.json");
  EXPECT_TRUE(
      file.starts_with("{\n  \"name\": \"Weekly\",\n  \"blurb\": \"sums up\",\n  \"flow\": {"))
      << file;
  ASSERT_TRUE(env.call("flow_template_save",
                       {{"name", "!!!"}, {"blurb", ""}, {"flow", one_node_flow("x")}}));
  EXPECT_TRUE(std::filesystem::exists(flows() / "templates" / "template.json"));

  list = env.call("flow_templates");
  ASSERT_EQ(list->size(), 13u);
  EXPECT_EQ((*list)[11]["id"], "user.Weekly");
  EXPECT_EQ((*list)[12]["id"], "user.template");
  EXPECT_EQ(env.call("flow_template_delete", {{"file", "Weekly"}}).value(), Json(nullptr));
  EXPECT_EQ(env.call("flow_templates")->size(), 12u);
}

model::RunRecord run(int n) {
  return {.id = fmt::format("run{}", n),
          .flow_name = "F",
          .started_at = fmt::format("2026-01-01T00:00:{:02}+00:00", n),
          .finished_at = "2026-01-01T00:01:00+00:00",
          .status = "done",
          .result = "x",
          .nodes = {{.id = "o",
                     .title = "OUTPUT",
                     .kind = model::NodeKind::Output,
                     .state = model::NodeState::Done,
                     .output = "x"}},
          .log = {"l"}};
}

TEST_F(FlowCommands, HistoryKeepsTheNewest30AndSkipsDamagedRows) {
  auto count = [&] {
    return env.app.db->lock()->query_text("SELECT CAST(count(*) AS TEXT) FROM flow_runs");
  };
  EXPECT_FALSE(count()) << "opening the database does not create the table";
  EXPECT_EQ(env.call("flow_history").value(), Json::array());
  EXPECT_EQ(count().value(), "0");

  for (int n = 1; n <= 31; ++n) {
    auto db = env.app.db->lock();
    ASSERT_TRUE(files::history_add(db.conn(), run(n)));
  }
  EXPECT_EQ(count().value(), "30");
  auto all = env.call("flow_history");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 30u);
  EXPECT_EQ((*all)[0]["id"], "run31");
  EXPECT_EQ((*all)[29]["id"], "run2");
  EXPECT_EQ((*all)[0]["nodes"][0]["error"], Json(nullptr));
  EXPECT_EQ(env.call("flow_history", {{"limit", 0}}).value(), Json::array());
  EXPECT_EQ(env.call("flow_history", {{"limit", 5}})->size(), 5u);

  {
    auto db = env.app.db->lock();
    model::RunRecord again = run(31);
    again.status = "failed";
    ASSERT_TRUE(files::history_add(db.conn(), again));
    ASSERT_TRUE(db->exec("UPDATE flow_runs SET record = '{\"id\":' WHERE id = 'run30'"));
    ASSERT_TRUE(db->exec("UPDATE flow_runs SET record = json_remove(record, '$.nodes[0].error') "
                         "WHERE id = 'run29'"));
    ASSERT_TRUE(db->exec("UPDATE flow_runs SET record = json_remove(record, '$.log') "
                         "WHERE id = 'run28'"));
  }
  all = env.call("flow_history", {{"limit", 4}});
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["status"], "failed");
  EXPECT_EQ((*all)[1]["id"], "run29");
  EXPECT_EQ((*all)[1]["nodes"][0]["error"], Json(nullptr));

  EXPECT_EQ(env.call("flow_history_clear").value(), Json(nullptr));
  EXPECT_EQ(count().value(), "0");
}

TEST(FlowIpc, AcceptanceThroughTheTool) {
  support::TempDir home{"corvanthis-flows-home"};
  auto ipc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                               (home / "data").string()});
    return support::run_process(args, {.env = {"HOME=" + home.path().string(),
                                               "XDG_DATA_HOME=" + (home / "xdg").string()}});
  };
  EXPECT_EQ(ipc({"flow_validate", R"({"flow":{}})"}).out, "ERROR The flow has no nodes.\n");
  EXPECT_EQ(
      ipc({"flow_validate", R"({"flow":{"nodes":[{"id":"o","kind":"output","x":0,"y":0}]}})"}).out,
      "ERROR Add a START node: it holds the text that kicks the flow off.\n");
  EXPECT_EQ(
      ipc({"flow_autosave_set", R"({"flow":{"nodes":[{"id":"s","kind":"start","x":40,"y":0}]}})"})
          .out,
      "null\n");
  EXPECT_EQ(ipc({"flow_autosave_get"}).out,
            R"({"name":"Untitled flow","nodes":[{"id":"s","kind":"start","x":40.0,"y":0.0,)"
            R"("config":{}}],"edges":[]})"
            "\n");
  EXPECT_EQ(ipc({"flow_history"}).out, "[]\n");
}

} // namespace
} // namespace flows
