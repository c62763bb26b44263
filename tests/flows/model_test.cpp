/*
 * Checks the flow record and the rules that make a flow fit to run. Text is read strictly into
 * nodes and wires and written back in a fixed form, as a compact line or indented. prune_edges
 * then drops wires that fit no port, while validate refuses a broken flow with one message or
 * returns the node positions in running order. The last tests cover the time format and the
 * records kept of finished runs. Small helpers build nodes and wires, so each case shows just what
 * matters to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "flows/model.h"
#include "types/record.h"

namespace flows::model {
namespace {

// The position is left out, so the record's own default applies. Tests that use this helper do not
// depend on where a node stands.
FlowNode node(std::string id, NodeKind kind, std::map<std::string, std::string> config = {}) {
  return {.id = std::move(id), .kind = kind, .config = std::move(config)};
}

FlowEdge wire(std::string from, std::string to, std::string port = "out") {
  // Members in braces are initialised in order, so the id is joined from both names before they
  // are moved from. Two wires between the same nodes get the same id, whatever their ports.
  return {.id = from + "-" + to,
          .from = std::move(from),
          .from_port = std::move(port),
          .to = std::move(to)};
}

TEST(FlowRecord, ReadsWithDefaultsAndRefusesWhatThePartRefuses) {
  auto empty = read_text("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->name, "Untitled flow");
  EXPECT_TRUE(empty->nodes.empty() && empty->edges.empty());

  // A whole number is accepted for a position, and the unknown field "skip" is passed over with
  // its value.
  auto bare = read_text(R"({"nodes":[{"id":"a","kind":"prompt","x":1,"y":2.5,"skip":[1]}]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->nodes[0].kind, NodeKind::Prompt);
  EXPECT_EQ(bare->nodes[0].y, 2.5);
  EXPECT_TRUE(bare->nodes[0].config.empty());

  // A record may also come as an array, with its values in field order. Fields missing at the end
  // take their defaults: here the flow has no wires and the node has no config. Values beyond the
  // last field are refused, as the "at most 3 elements" row shows.
  auto positional = read_text(R"(["P",[["a","start",0,0]]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->name, "P");
  EXPECT_EQ(positional->nodes.size(), 1u);

  // Kinds must match to the letter, so neither a capital nor a leading blank is forgiven, and
  // settings must be strings. A repeated field is an error too; the later value does not win.
  struct Case {
    const char* text;
    const char* error_part;
  } refused[] = {
      {R"({"nodes":[{"id":"a","kind":"prompt","y":0}]})", "missing field `x`"},
      {R"({"nodes":[{"id":"a","x":0,"y":0}]})", "missing field `kind`"},
      {R"({"nodes":[{"id":"a","kind":"Prompt","x":0,"y":0}]})", "unknown variant `Prompt`"},
      {R"({"nodes":[{"id":"a","kind":" prompt","x":0,"y":0}]})", "unknown variant ` prompt`"},
      {R"({"nodes":[{"id":"a","kind":"idea","x":0,"y":0,"config":{"seed":42}}]})",
       "expected a string"},
      {R"({"edges":[{"from":"a","from_port":"out","to":"b"}]})", "missing field `id`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"(["a",[],[],1])", "at most 3 elements"},
      {R"({} x)", ""},
  };
  for (const auto& c : refused) {
    auto flow = read_text(c.text);
    ASSERT_FALSE(flow) << c.text;
    // Just a part of the message is compared, since the reader may put more around it.
    EXPECT_NE(flow.error().find(c.error_part), std::string::npos) << c.text << ": " << flow.error();
  }
}

TEST(FlowRecord, WritesInDeclarationOrderWithSortedSettingsAndFractionalPositions) {
  Flow flow{
      .name = "F",
      .nodes = {{.id = "n",
                 .kind = NodeKind::Prompt,
                 .x = 40,
                 .y = std::numeric_limits<double>::infinity(),
                 .config = {{"title", "T"}, {"template", "x"}, {"alpha", "a"}, {"Zed", "z"}}}},
      .edges = {{.id = "e", .from = "n", .from_port = "out", .to = "n"}}};
  // Settings come out in the order of their bytes, so "Zed" stands before "alpha", whatever order
  // they were given in. JSON has no infinity, hence the null, and a whole position keeps its ".0".
  EXPECT_EQ(write_compact(flow),
            R"({"name":"F","nodes":[{"id":"n","kind":"prompt","x":40.0,"y":null,"config":)"
            R"({"Zed":"z","alpha":"a","template":"x","title":"T"}}],)"
            R"("edges":[{"id":"e","from":"n","from_port":"out","to":"n"}]})");
  // The streamed compact text is the value's own compact writing.
  Flow varied = flow;
  // A quote, a backslash, a line break, a control character and a byte that is not valid UTF-8:
  // the places where two separate writers would most likely differ.
  varied.name = std::string("q\"\\\n\x01\xff");
  varied.nodes.push_back({.id = "é", .kind = NodeKind::Output, .x = -1e300, .y = 1e-7});
  varied.edges.clear();
  EXPECT_EQ(write_compact(varied), types::dump(to_json(varied)));
  // The infinity was written as null, which holds no number to read back, so the round trip needs
  // a finite value.
  flow.nodes[0].y = 0.5;
  const std::string indented = write_indented(flow);
  EXPECT_TRUE(indented.starts_with("{\n  \"name\": \"F\",\n  \"nodes\": [\n    {\n      \"id\": "))
      << indented;
  EXPECT_NE(indented.find("\"x\": 40.0,"), std::string::npos);
  EXPECT_FALSE(indented.ends_with("\n"));
  auto back = read_text(indented);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(write_compact(*back), write_compact(flow));
}

TEST(FlowNodeOps, RoutesPortsTitlesAndSettings) {
  // Blanks around a route are trimmed and empty entries dropped, but case stays and a repeated
  // route is kept as a second port. A router without routes has no way out.
  EXPECT_EQ(node("r", NodeKind::Router, {{"routes", " alpha, ,Beta ,"}}).routes(),
            (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(node("r", NodeKind::Router, {{"routes", "x, x"}}).out_ports(),
            (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(node("r", NodeKind::Router).out_ports().empty());
  EXPECT_TRUE(node("o", NodeKind::Output).out_ports().empty());
  EXPECT_EQ(node("p", NodeKind::Merge).out_ports(), (std::vector<std::string>{"out"}));

  EXPECT_EQ(node("i", NodeKind::Idea, {{"title", "   "}}).title(), "IDEA VESSRIC");
  EXPECT_EQ(node("g", NodeKind::Gate).title(), "HUMAN GATE");
  EXPECT_EQ(node("p", NodeKind::Prompt, {{"title", " Draft "}}).title(), "Draft");
  // cfg gives a setting as it was stored, blanks included, whereas title() trims. A setting that
  // is missing reads as an empty text.
  const FlowNode settings = node("p", NodeKind::Prompt, {{"template", " a "}});
  EXPECT_EQ(settings.cfg("template"), " a ");
  EXPECT_EQ(settings.cfg("model"), "");
}

TEST(PruneEdges, KeepsOnlyWiresThatFitTheirNodes) {
  Flow flow{.nodes = {node("s", NodeKind::Start), node("p", NodeKind::Prompt),
                      node("r", NodeKind::Router), node("o", NodeKind::Output),
                      node("p", NodeKind::Output)}};
  flow.edges = {wire("s", "p"),        wire("s", "p"), wire("p", "s"),       wire("s", "gone"),
                wire("r", "o", "out"), wire("o", "p"), wire("s", "o", "Out")};
  // The later node "p" (an output) supplies the ports: the wire p→s leaves a
  // node without ports.
  prune_edges(flow);
  // Just the two s→p wires are left; doubled wires are not merged. The others fall for these
  // reasons: "gone" does not exist, the router has no routes and so no port "out", an output has
  // no ports, and "Out" differs from "out" in case.
  ASSERT_EQ(flow.edges.size(), 2u);
  EXPECT_EQ(flow.edges[0].to, "p");
  EXPECT_EQ(flow.edges[1].to, "p");

  Flow prompt{.nodes = {node("s", NodeKind::Start), node("p", NodeKind::Prompt)},
              .edges = {wire("p", "s"), wire("p", "p", "Out"), wire("s", "p")}};
  prune_edges(prompt);
  // Pruning looks at the port a wire leaves and at whether both nodes exist. That START takes no
  // input is left to validate, which refuses such a wire.
  ASSERT_EQ(prompt.edges.size(), 2u) << "a wire into START stays; port Out is not out";
  EXPECT_EQ(prompt.edges[0].to, "s");

  Flow nodeless{.edges = {wire("a", "b")}};
  prune_edges(nodeless);
  EXPECT_TRUE(nodeless.edges.empty());
}

TEST(Validate, FailsWithTheFirstBrokenCheck) {
  auto titled = [](std::string id, NodeKind kind, std::string title) {
    return node(std::move(id), kind, {{"title", std::move(title)}});
  };
  // The rows follow the order of the checks. The third flow has both a doubled id and a wire to
  // nowhere, and the id is reported, so ids are checked before wires. Messages use a node's title
  // where it has one and the name of its kind otherwise.
  struct Case {
    Flow flow;
    const char* error;
  } cases[] = {
      {{}, "The flow has no nodes."},
      {{.nodes = {node("o", NodeKind::Output)}},
       "Add a START node: it holds the text that kicks the flow off."},
      {{.nodes = {node("a", NodeKind::Start), node("b", NodeKind::Prompt),
                  node("a", NodeKind::Output)},
        .edges = {wire("a", "nowhere")}},
       "Two nodes share the id a."},
      {{.nodes = {node("s", NodeKind::Start)}, .edges = {wire("s", "nowhere")}},
       "A wire points at a node that does not exist."},
      {{.nodes = {node("p", NodeKind::Prompt), titled("s", NodeKind::Start, "Begin")},
        .edges = {wire("p", "s")}},
       "Begin has no input port, so PROMPT cannot be wired into it."},
      {{.nodes = {node("s", NodeKind::Start), node("r", NodeKind::Router, {{"routes", "Yes, No"}}),
                  node("o", NodeKind::Output)},
        .edges = {wire("s", "r"), wire("r", "o", "yes")}},
       "ROUTER has no output port \"yes\"."},
      {{.nodes = {node("s", NodeKind::Start), node("o", NodeKind::Output),
                  node("p", NodeKind::Prompt)},
        .edges = {wire("o", "p", "out")}},
       "OUTPUT has no output port \"out\"."},
      {{.nodes = {node("s", NodeKind::Start), titled("d", NodeKind::Prompt, "Draft"),
                  node("o", NodeKind::Output)},
        .edges = {wire("s", "d"), wire("d", "d"), wire("d", "o")}},
       "The flow has a loop (Draft, OUTPUT). Flows must run one way, start to finish."},
  };
  // The loop message names the nodes that could not be placed. In the last flow Draft feeds
  // itself, and OUTPUT is named as well because it waits for Draft, though it is not part of the
  // loop.
  for (const auto& c : cases) {
    auto order = validate(c.flow);
    ASSERT_FALSE(order) << c.error;
    EXPECT_EQ(order.error(), c.error);
  }
}

TEST(Validate, OrdersByWiresThenByListPosition) {
  using Order = std::vector<std::size_t>;
  // The result holds positions in the node list, not ids. The next flow has the same wires with
  // the list turned round, so the same running order reads 2, 1, 0.
  Flow chain{.nodes = {node("S", NodeKind::Start), node("P", NodeKind::Prompt),
                       node("O", NodeKind::Output)},
             .edges = {wire("S", "P"), wire("P", "O")}};
  EXPECT_EQ(validate(chain).value(), (Order{0, 1, 2}));

  Flow reversed{.nodes = {node("O", NodeKind::Output), node("P", NodeKind::Prompt),
                          node("S", NodeKind::Start)},
                .edges = chain.edges};
  EXPECT_EQ(validate(reversed).value(), (Order{2, 1, 0}));
  // Putting U in front moves the other nodes up by one: O is 1, P is 2 and S is 3. U waits for
  // nothing and has the lowest position, so it runs before START.
  reversed.nodes.insert(reversed.nodes.begin(), node("U", NodeKind::Merge));
  EXPECT_EQ(validate(reversed).value(), (Order{0, 3, 2, 1})) << "an unwired node comes first";

  Flow diamond{
      .nodes = {node("S", NodeKind::Start), node("A", NodeKind::Prompt),
                node("B", NodeKind::Prompt), node("O", NodeKind::Output)},
      .edges = {wire("S", "B"), wire("S", "A"), wire("B", "O"), wire("A", "O"), wire("A", "O")}};
  // A and B become ready together, and A goes first by its place in the list although B was wired
  // first. The doubled A→O wire must be counted the same way when waiting and when releasing, or O
  // would run too early or not at all.
  EXPECT_EQ(validate(diamond).value(), (Order{0, 1, 2, 3}));

  // A later-listed node that becomes ready only after an earlier one was
  // placed still waits for the lowest ready position.
  Flow late{.nodes = {node("S", NodeKind::Start), node("X", NodeKind::Prompt),
                      node("Y", NodeKind::Prompt), node("Z", NodeKind::Prompt)},
            .edges = {wire("S", "Z"), wire("Z", "X"), wire("S", "Y")}};
  // After S, the nodes Y (2) and Z (3) are ready, so Y goes first. X has the lower position 1 but
  // becomes ready only once Z is placed, which gives 0, 2, 3, 1.
  EXPECT_EQ(validate(late).value(), (Order{0, 2, 3, 1}));
}

TEST(Timestamp, ShowsTheFewestFractionalDigitsAndAnOffset) {
  using namespace std::chrono;
  // Fractions are shown in groups of three digits: none, three, six or nine. So 120 ms is ".120"
  // and not ".12", and 5 ns needs all nine digits.
  const sys_seconds base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    system_clock::duration extra;
    const char* text;
  } cases[] = {
      {0ns, "2026-01-02T03:04:05+00:00"},
      {120ms, "2026-01-02T03:04:05.120+00:00"},
      {1us, "2026-01-02T03:04:05.000001+00:00"},
      {5ns, "2026-01-02T03:04:05.000000005+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timestamp(base + c.extra), c.text);
}

TEST(RunRecords, ReadStrictlyAndDefaultAMissingError) {
  const std::string node_text =
      R"({"id":"n","title":"T","kind":"output","state":"done","output":"x"})";
  auto run = types::read_text<RunRecord>(
      R"({"id":"r","flow_name":"F","started_at":"a","finished_at":"b","status":"done",)"
      R"("result":"x","nodes":[)" +
      node_text + R"(],"log":["l"]} )");
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->nodes[0].error.has_value());
  // Dropping the closing brace and adding the null shows that writing puts the missing error back
  // as the last field, with the others unchanged.
  EXPECT_EQ(types::write(run->nodes[0]),
            node_text.substr(0, node_text.size() - 1) + ",\"error\":null}");
  // This record has no "log", and unlike a node's error that field has no default, so the reading
  // fails.
  EXPECT_FALSE(types::read_text<RunRecord>(
      R"({"id":"r","flow_name":"F","started_at":"a","finished_at":"b","status":"done",)"
      R"("result":"x","nodes":[]})"));
  // A state outside the known set is refused rather than kept as text.
  EXPECT_FALSE(types::read_text<NodeRecord>(
      R"({"id":"n","title":"T","kind":"output","state":"paused","output":""})"));
}

} // namespace
} // namespace flows::model
