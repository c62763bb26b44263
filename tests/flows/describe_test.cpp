#include <gtest/gtest.h>

#include <fmt/format.h>

#include "flows/describe.h"

namespace flows::describe {
namespace {

using model::NodeKind;

Repaired repaired(const char* text, std::optional<std::string_view> home = std::nullopt) {
  auto value = types::parse_strict(text);
  EXPECT_TRUE(value) << value.error();
  auto result = repair(*value, home);
  EXPECT_TRUE(result) << text << ": " << result.error();
  return result.value_or(Repaired{});
}

std::vector<std::string> ids(const model::Flow& flow) {
  std::vector<std::string> out;
  for (const auto& node : flow.nodes)
    out.push_back(node.id);
  return out;
}

TEST(CutOut, FindsTheObjectInProseOrSaysWhy) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {"Sure! No braces here.", "The reply has no JSON object."},
      {"Here: {\"nodes\": [{\"kind\": \"start\"}", "The JSON object in the reply is cut off "
                                                   "(unbalanced braces)."},
      {"x {\"nodes\": []} y", "The draft has no usable nodes."},
      {"{\"nodes\": 1}", "The JSON has no \"nodes\" list."},
      {"{\"nodes\": [}", ""},
  };
  for (const auto& c : cases) {
    auto result = process(c.reply, std::nullopt);
    ASSERT_FALSE(result) << c.reply;
    if (*c.error) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
  EXPECT_TRUE(process("{\"nodes\": [}", std::nullopt)
                  .error()
                  .starts_with("The reply is not valid "
                               "JSON ("));

  auto braces =
      process(R"(Draft: {"name": "a } b \" {", "nodes": [{"kind": "start"}]} done)", std::nullopt);
  ASSERT_TRUE(braces) << braces.error();
  EXPECT_EQ(braces->flow.name, "a } b \" {");
}

TEST(RepairNodes, KindsIdsAndSettings) {
  auto ids_made = repaired(R"({"nodes": [{"kind": "start"}, {"kind": "prompt"}, {"kind": "output"}],
    "edges": [{"from": "start1", "to": "prompt2"}]})");
  EXPECT_EQ(ids(ids_made.flow), (std::vector<std::string>{"start1", "prompt2", "output3"}));

  auto r = repaired(R"({"nodes": [
      "junk",
      {"kind": "Prompt ", "id": "step", "config": {"temperature": 0.2, "model": "big", "template": "t"}},
      {"kind": "llm"},
      {"kind": "start", "id": "step"},
      {"kind": "router", "id": "pick", "config": {"routes": ["red", " green ", ""], "title": "Pick"}},
      {"kind": "router", "config": {"routes": [1, 2]}},
      {"kind": "router", "config": {"routes": ["a", null], "seed": 1, "text": ""}}],
    "edges": [{"from": "step", "to": "pick"}]})");
  ASSERT_EQ(r.flow.nodes.size(), 5u);
  EXPECT_EQ(ids(r.flow),
            (std::vector<std::string>{"step", "start2", "pick", "router4", "router5"}));
  EXPECT_EQ(r.flow.nodes[0].kind, NodeKind::Prompt);
  EXPECT_EQ(r.flow.nodes[0].config, (std::map<std::string, std::string>{{"template", "t"}}));
  EXPECT_EQ(r.flow.nodes[2].cfg("routes"), "red, green");
  EXPECT_EQ(r.flow.nodes[3].cfg("routes"), "1, 2");
  EXPECT_TRUE(r.flow.nodes[4].config.empty());
  ASSERT_EQ(r.flow.edges.size(), 1u);
  EXPECT_EQ(r.flow.edges[0].from, "step") << "a repeated draft id keeps naming the first node";
  const std::vector<std::string> notes{
      "Ignored a node that was not an object.",
      "Dropped the unknown setting \"temperature\" on a PROMPT node.",
      "Dropped a node of unknown kind \"llm\".",
      "Two nodes were both called \"step\"; renamed the second.",
      "Dropped the setting \"routes\" on a ROUTER node: it must be text.",
      "Dropped the unknown setting \"seed\" on a ROUTER node.",
      "Dropped the unknown setting \"text\" on a ROUTER node.",
      "Cleared the model choices the drafter made: pick one on a node, or let Ziruvevir choose.",
      "PROMPT has no wire coming in, so it will never get any text. Connect it or delete it.",
      "ROUTER has no wire coming in, so it will never get any text. Connect it or delete it.",
      "ROUTER has no wire coming in, so it will never get any text. Connect it or delete it.",
  };
  EXPECT_EQ(r.notes, notes);
  EXPECT_EQ(r.problems, std::vector<std::string>(notes.end() - 3, notes.end()));
}

TEST(RepairWires, PortsTargetsAndRepeats) {
  auto r = repaired(R"({"nodes": [
      {"kind": "start", "id": "s"}, {"kind": "router", "id": "one", "config": {"routes": "only"}},
      {"kind": "router", "id": "two", "config": {"routes": "a, b"}}, {"kind": "prompt", "id": "p"},
      {"kind": "output", "id": "o"}],
    "edges": [{"from": "s", "to": "one"}, {"from": "s", "to": "two"}, {"from": "one", "to": "p"},
      {"from": "two", "to": "o"}, {"from": "two", "to": "o", "from_port": " B "},
      {"from": "p", "to": "o", "from_port": "OUT"}, {"from": "p", "to": "o", "from_port": "out"},
      {"from": "p", "to": "s"}, {"from": "p", "to": "ghost"}, 7, {"from": 1, "to": "o"}]})");
  ASSERT_EQ(r.flow.edges.size(), 5u);
  EXPECT_EQ(r.flow.edges[2].from_port, "only");
  EXPECT_EQ(r.flow.edges[3].from_port, "b");
  EXPECT_EQ(r.flow.edges[4].from_port, "out");
  EXPECT_EQ(r.flow.edges[4].id, "e5");
  const std::vector<std::string> problems{
      "Dropped a wire from ROUTER: it has no output \"out\".",
      "Dropped a wire into START: it has no input.",
      "Dropped a wire that points at a node that does not exist.",
      "Dropped a wire that points at a node that does not exist.",
      "Dropped a wire that points at a node that does not exist.",
  };
  EXPECT_EQ(r.problems, problems);
  EXPECT_EQ(r.notes, problems);
}

TEST(RepairStart, AddedAtTheFrontAndWiredToTheFirstUnfedNode) {
  auto r = repaired(R"({"nodes": [{"kind": "prompt", "id": "A"}, {"kind": "output", "id": "B"}],
    "edges": [{"from": "A", "to": "B"}]})");
  EXPECT_EQ(ids(r.flow), (std::vector<std::string>{"start", "A", "B"}));
  ASSERT_EQ(r.flow.edges.size(), 2u);
  EXPECT_EQ(r.flow.edges[1].id, "e2");
  EXPECT_EQ(r.flow.edges[1].from, "start");
  EXPECT_EQ(r.flow.edges[1].to, "A");
  EXPECT_EQ(r.notes, std::vector<std::string>{"Added a START node: the draft had none."});
  EXPECT_TRUE(r.problems.empty());

  auto taken = repaired(R"({"nodes": [{"kind": "output", "id": "start"}, {"kind": "merge"}]})");
  EXPECT_EQ(ids(taken.flow), (std::vector<std::string>{"start2", "start", "merge2"}));
  EXPECT_EQ(taken.flow.edges.at(0).to, "start");
  EXPECT_EQ(taken.problems,
            std::vector<std::string>{"MERGE has no wire coming in, so it will never get any text. "
                                     "Connect it or delete it."});
}

TEST(RepairAgentsAndShells, AccessProjectsAndFolders) {
  auto r = repaired(R"({"name": "  ", "nodes": [{"kind": "start", "id": "s"},
      {"kind": "agent", "id": "a", "config": {"access": "auto", "project": " ~/code "}},
      {"kind": "agent", "id": "b", "config": {"title": "Bee", "access": "ASK"}},
      {"kind": "shell", "id": "c", "config": {"command": "  make  ", "continueOnError": "1"}},
      {"kind": "shell", "id": "d", "config": {"command": "ls", "cwd": "~"}}],
    "edges": [{"from": "s", "to": "a"}, {"from": "s", "to": "b"}, {"from": "s", "to": "c"},
      {"from": "s", "to": "d"}]})",
                    "/Users/me/");
  EXPECT_EQ(r.flow.name, "Drafted flow");
  EXPECT_EQ(r.flow.nodes[1].cfg("access"), "ask");
  EXPECT_EQ(r.flow.nodes[1].cfg("project"), "/Users/me/code");
  EXPECT_EQ(r.flow.nodes[2].cfg("access"), "ask");
  EXPECT_FALSE(r.flow.nodes[2].config.contains("project"));
  EXPECT_EQ(r.flow.nodes[3].cfg("command"), "  make  ");
  EXPECT_FALSE(r.flow.nodes[3].config.contains("cwd"));
  EXPECT_EQ(r.flow.nodes[4].cfg("cwd"), "/Users/me");
  const std::vector<std::string> notes{
      "Dropped the unknown setting \"continueOnError\" on a SHELL node.",
      "AGENT asked for access \"auto\"; set to \"ask\". Change it in the Inspector if you want.",
      "Agent AGENT uses project /Users/me/code — check it. It will ask before each change.",
      "Agent Bee has no project yet — pick one before running. It will ask before each change.",
      "Shell SHELL runs in your home folder: make",
      "Shell SHELL runs in /Users/me: ls",
  };
  EXPECT_EQ(r.notes, notes);
}

TEST(RepairHelpers, TextHomeAndNames) {
  EXPECT_EQ(text_of(types::Json(3)), "3");
  EXPECT_EQ(text_of(types::Json(0.5)), "0.5");
  EXPECT_EQ(text_of(types::Json(false)), "false");
  EXPECT_EQ(text_of(types::Json(" a ")), " a ");
  EXPECT_FALSE(text_of(types::Json(nullptr)));
  EXPECT_FALSE(text_of(types::Json::array()));

  EXPECT_EQ(expand_tilde(" ~/src ", "/Users/me/"), "/Users/me/src");
  EXPECT_EQ(expand_tilde("~", "/home/u"), "/home/u");
  EXPECT_EQ(expand_tilde("~x/src", "/home/u"), "~x/src");
  EXPECT_EQ(expand_tilde("~/src", std::nullopt), "~/src");

  const std::string seventy(70, 'n');
  auto long_name =
      repaired(("{\"name\": \"" + seventy + "\", \"nodes\": [{\"kind\": \"start\"}]}").c_str());
  EXPECT_EQ(long_name.flow.name, std::string(60, 'n') + "…");
  // 59 ASCII bytes and a two-byte letter: the cut may not split it.
  const std::string split = std::string(59, 'n') + "é" + "tail";
  auto cut =
      repaired(("{\"name\": \"" + split + "\", \"nodes\": [{\"kind\": \"start\"}]}").c_str());
  EXPECT_EQ(cut.flow.name, std::string(59, 'n') + "…");
}

TEST(Process, ValidatesAndLaysOutInBands) {
  auto diamond = process(R"({"nodes": [{"kind": "start", "id": "S"}, {"kind": "prompt", "id": "A"},
      {"kind": "prompt", "id": "B"}, {"kind": "output", "id": "C"}],
    "edges": [{"from": "S", "to": "A"}, {"from": "S", "to": "B"}, {"from": "A", "to": "C"},
      {"from": "B", "to": "C"}]})",
                         std::nullopt);
  ASSERT_TRUE(diamond) << diamond.error();
  std::vector<std::pair<double, double>> at;
  for (const auto& node : diamond->flow.nodes)
    at.emplace_back(node.x, node.y);
  EXPECT_EQ(
      at, (std::vector<std::pair<double, double>>{{40, 160}, {330, 160}, {330, 330}, {620, 160}}));

  std::string chain = R"({"nodes": [{"kind": "start", "id": "n0"})";
  std::string wires;
  for (int i = 1; i < 7; ++i) {
    chain += fmt::format(R"(, {{"kind": "prompt", "id": "n{}"}})", i);
    wires += fmt::format(R"({}{{"from": "n{}", "to": "n{}"}})", i == 1 ? "" : ",", i - 1, i);
  }
  auto seven = process(chain + R"(], "edges": [)" + wires + "]}", std::nullopt);
  ASSERT_TRUE(seven) << seven.error();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(seven->flow.nodes[i].y, 160) << i;
  EXPECT_EQ(seven->flow.nodes[5].x, 40);
  EXPECT_EQ(seven->flow.nodes[5].y, 390);
  EXPECT_EQ(seven->flow.nodes[6].x, 330);
  EXPECT_EQ(seven->flow.nodes[6].y, 390);

  auto loop = process(R"({"nodes": [{"kind": "start", "id": "s"}, {"kind": "prompt", "id": "p"}],
    "edges": [{"from": "s", "to": "p"}, {"from": "p", "to": "p"}]})",
                      std::nullopt);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "The flow has a loop (PROMPT). Flows must run one way, start to finish.");
}

TEST(Layout, TallBandsPushTheNextBandDown) {
  // Column 1 of the first band holds three nodes, so the second band starts
  // at 160 + 3 * 170 + 60.
  model::Flow flow;
  auto add = [&](std::string id) { flow.nodes.push_back({.id = id, .kind = NodeKind::Prompt}); };
  for (auto id : {"s", "a", "b", "c", "d", "e", "f", "g"})
    add(id);
  auto link = [&](std::string from, std::string to) {
    flow.edges.push_back({.id = from + to, .from = from, .from_port = "out", .to = to});
  };
  for (auto [from, to] : {std::pair{"s", "a"},
                          {"s", "b"},
                          {"s", "c"},
                          {"a", "d"},
                          {"d", "e"},
                          {"e", "f"},
                          {"f", "g"}})
    link(from, to);
  flow.nodes[0].kind = NodeKind::Start;
  auto order = model::validate(flow);
  ASSERT_TRUE(order) << order.error();
  layout(flow, *order);
  EXPECT_EQ(flow.nodes[3].y, 160 + 2 * 170);
  EXPECT_EQ(flow.nodes[7].x, 40) << "column 5";
  EXPECT_EQ(flow.nodes[7].y, 160 + 3 * 170 + 60);
}

} // namespace
} // namespace flows::describe
