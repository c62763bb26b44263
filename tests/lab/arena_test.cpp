// The model arena: validation, the driver and the live contender against the
// fake local server, and cancelling.
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lab/arena.h"
#include "lab_env.h"

namespace lab::test {
namespace {

using Clock = std::chrono::steady_clock;
using support::Reply;

// The run id "a1" is the one the cancel calls must use, and the number after __CHANNEL__ is the
// one passed to channels->events.
Json arena_run(std::vector<std::string> models, std::string prompt = "Say hi") {
  return {{"runId", "a1"}, {"models", models}, {"prompt", prompt}, {"onEvent", "__CHANNEL__:1"}};
}
Json token(const std::string& text) {
  return {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
}
// The duration is in nanoseconds, so it is one second and the expected speed equals eval_count.
Json final_line(int eval_count) {
  return {{"done", true}, {"eval_count", eval_count}, {"eval_duration", 1000000000}};
}

TEST(ArenaValidation, RefusalsInTheirOrder) {
  using V = std::vector<std::string>;
  // The prompt is checked first, then blank names are dropped, and only then are the models
  // counted. So "a" plus a blank is too few, while six names and a blank pass. Duplicates are
  // compared after trimming but with case kept: " a" and "a " clash, "M" and "m" do not.
  struct Case {
    std::string prompt;
    V models;
    std::string expected; // the refusal, or the kept models joined by "|"
  } cases[] = {
      {"  \n", {"a"}, "Write a prompt first."},
      {"hi", {"a", "  "}, "Pick at least 2 models."},
      {"hi", {"a", "b", "c", "d", "e", "f", "g"}, "The arena holds at most 6 models."},
      {"hi", {"a", "b", "c", " ", "d", "e", "f"}, "a|b|c|d|e|f"},
      {"hi", {" a", "b", "a "}, "a is picked twice."},
      {"hi", {"M", "m"}, "M|m"},
      {" hi ", {"m", " ", "n"}, "m|n"},
  };
  for (const auto& c : cases) {
    auto kept = arena::validate(c.prompt, c.models);
    // Folds both outcomes into one text, so the table needs a single expected column.
    std::string got = kept ? fmt::format("{}", fmt::join(*kept, "|")) : kept.error();
    EXPECT_EQ(got, c.expected) << c.prompt << " " << testing::PrintToString(c.models);
  }
}

TEST_F(LabTest, ArenaRunsKeptModelsInTurn) {
  // Two replies for the same route are used up in order, the first by "m" and the second by "n".
  local.on("POST", "/api/chat", Reply::ndjson({token("Hel"), token("lo"), final_line(2)}));
  local.on("POST", "/api/chat", Reply::ndjson({token("Yo"), {{"done", true}}}));
  // The blank model vanishes before numbering, so "n" runs as index 1 and not 2.
  EXPECT_EQ(call("arena_run", arena_run({"m", " ", "n"}, " Say hi ")), "<ok> null");

  auto ev = channels->events(1);
  // Four events for "m", three for "n" with its single token, and one that closes the run.
  ASSERT_EQ(ev.size(), 8u) << testing::PrintToString(ev);
  EXPECT_EQ(ev[0], R"({"type":"start","index":0,"model":"m"})");
  EXPECT_EQ(ev[1], R"({"type":"token","index":0,"text":"Hel"})");
  EXPECT_EQ(ev[2], R"({"type":"token","index":0,"text":"lo"})");
  Json done = Json::parse(ev[3]);
  // The keys are collected in the order they were written, because that order is part of what is
  // checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : done.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "index", "seconds", "tokens_per_second",
                                            "tokens", "first_token"}));
  EXPECT_EQ(done["index"], 0);
  EXPECT_EQ(done["tokens"], 2);
  // Two tokens in one second.
  EXPECT_EQ(done["tokens_per_second"], 2.0);
  EXPECT_GT(done["seconds"].get<double>(), 0.0);
  EXPECT_EQ(ev[4], R"({"type":"start","index":1,"model":"n"})");
  EXPECT_EQ(ev[5], R"({"type":"token","index":1,"text":"Yo"})");
  // A done without counts: no tokens and no speed, the time still measured.
  Json bare = Json::parse(ev[6]);
  EXPECT_EQ(bare["tokens"], 0);
  EXPECT_EQ(bare["tokens_per_second"], 0.0);
  EXPECT_GT(bare["seconds"].get<double>(), 0.0);
  EXPECT_EQ(ev[7], R"({"type":"finished","cancelled":false})");

  auto sent = sent_to_local();
  ASSERT_EQ(sent.size(), 2u);
  Json body = sent[0].json();
  // The prompt is sent with its outer spaces; trimming serves only to detect a blank one.
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":" Say hi "}])"));
  EXPECT_EQ(body["options"]["temperature"], 0.7);
  EXPECT_EQ(body["options"]["num_ctx"], 8192);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(sent[1].json()["model"], "n");
  EXPECT_EQ(activity(), std::vector<std::string>{"info arena Arena: 2 models, one at a time"});
  // A finished run must take its id out of the cancel registry, or stale entries would pile up.
  EXPECT_TRUE(t.app.cancels->empty());
}

TEST_F(LabTest, AnUnreachableContenderErrsAndTheNextRuns) {
  // Port 9 on the loopback address is expected to have no listener, so the connection fails at
  // once. The part before "::" in "p::x" selects this provider.
  t.set("providers", Json::array({{{"id", "p"},
                                   {"name", "Gone"},
                                   {"preset", "custom"},
                                   {"base_url", "http://127.0.0.1:9/v1"},
                                   {"enabled", true}}}));
  local.on("POST", "/api/chat", Reply::ndjson({token("ok"), final_line(1)}));
  EXPECT_EQ(call("arena_run", arena_run({"p::x", "m"})), "<ok> null");
  auto ev = channels->events(1);
  ASSERT_EQ(ev.size(), 6u) << testing::PrintToString(ev);
  EXPECT_EQ(ev[0], R"({"type":"start","index":0,"model":"p::x"})");
  // Only the start is compared, since the rest depends on the network error.
  EXPECT_TRUE(ev[1].starts_with(R"({"type":"error","index":0,"message":")")) << ev[1];
  EXPECT_EQ(ev[2], R"({"type":"start","index":1,"model":"m"})");
  // A contender that fails neither stops the run nor marks it as cancelled.
  EXPECT_EQ(ev[5], R"({"type":"finished","cancelled":false})");
}

TEST_F(LabTest, EmbeddingModelsAreSentNothing) {
  local.tags(Json::array(
      {{{"name", "nomic-embed-text"}, {"modified_at", ""}}, {{"name", "m"}, {"modified_at", ""}}}));
  local.on("POST", "/api/chat", Reply::ndjson({token("ok"), final_line(1)}));
  EXPECT_EQ(call("arena_run", arena_run({"nomic-embed-text", "m"})), "<ok> null");
  auto ev = channels->events(1);
  ASSERT_EQ(ev.size(), 6u) << testing::PrintToString(ev);
  // The refusal takes the place of the tokens and the done event, so the model still has its start
  // and exactly one closing event.
  EXPECT_EQ(ev[1], R"({"type":"error","index":0,"message":"nomic-embed-text is an embedding )"
                   R"(model; it cannot chat."})");
  // The one request belongs to "m", as the next check confirms; the embedding model never reached
  // the server.
  EXPECT_EQ(local.count("POST", "/api/chat"), 1u);
  EXPECT_EQ(local.last().json()["model"], "m");
}

TEST_F(LabTest, ArenaCancelDuringTheLastContenderEndsItWithDone) {
  local.on("POST", "/api/chat", Reply::ndjson({token("a"), final_line(1)}));
  // The second reply stalls after one token, so this contender can end only by being cancelled.
  local.on("POST", "/api/chat", Reply::ndjson({token("b")}).then_stall());
  // start runs the command in the background and returns a future, which leaves this thread free
  // to cancel.
  auto answer = start("arena_run", arena_run({"m", "n"}));
  // Waiting for the fifth event makes sure that the cancel arrives while the last contender is
  // streaming.
  ASSERT_TRUE(channels->wait_for(1, 5)); // start 0, token, done, start 1, token
  const auto cancelled_at = Clock::now();
  EXPECT_EQ(call("arena_cancel", {{"runId", "a1"}}), "<ok> null");
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  EXPECT_EQ(answer.get(), "<ok> null");
  auto ev = channels->events(1);
  ASSERT_EQ(ev.size(), 7u) << testing::PrintToString(ev);
  // A contender cut short reports done, not error, so the text received so far stands as its
  // answer; the closing event alone carries the cancelled flag.
  EXPECT_TRUE(ev[5].starts_with(R"({"type":"done","index":1,)")) << ev[5];
  EXPECT_EQ(ev[6], R"({"type":"finished","cancelled":true})");
  // Cancelling a run that has ended must succeed quietly, as the cancel may arrive just after the
  // end.
  EXPECT_EQ(call("arena_cancel", {{"runId", "a1"}}), "<ok> null") << "no longer running";
}

TEST_F(LabTest, ArenaRefusesBeforeAnythingHappens) {
  // Refusals come back as the bare sentence, without the "<ok> " prefix. The checks below show
  // that they happen before the first event, log row or request.
  EXPECT_EQ(call("arena_run", arena_run({"m", "m"})), "m is picked twice.");
  EXPECT_EQ(call("arena_run", arena_run({"m"}, " ")), "Write a prompt first.");
  EXPECT_TRUE(channels->events(1).empty());
  EXPECT_TRUE(activity().empty());
  EXPECT_EQ(local.requests().size(), 0u);
}

// A participant that cancels its own run while the first contender answers.
struct CancellingContender final : arena::Contender {
  state::AppState& app;
  // The indices in the order they ran, which shows which contenders were reached.
  std::vector<std::uint64_t> ran;
  explicit CancellingContender(state::AppState& a) : app(a) {}
  void run(std::uint64_t index, const std::string&, const std::string&,
           const arena::Sink& sink) override {
    ran.push_back(index);
    // The id must equal the one given to drive, or the cancel would hit nothing.
    arena::cancel(app, "a1");
    // Done is still sent after the cancel, as a contender is expected to close its own part of the
    // stream.
    sink(arena::arena_event::Done{.index = index});
  }
};

TEST_F(LabTest, ACancelBetweenContendersStopsTheRun) {
  CancellingContender contender(t.app);
  std::vector<std::string> events;
  const std::vector<std::string> models = {"m", "n", "o"};
  // drive is called directly with this contender, so the cancel falls between two contenders with
  // no server or timing involved.
  arena::drive(t.app, "a1", models, "hi", contender, [&](const arena::ArenaEvent& event) {
    events.push_back(types::dump(arena::to_json(event)));
  });
  EXPECT_EQ(contender.ran, std::vector<std::uint64_t>{0});
  // Start and done of index 0, then finished; "n" and "o" do not even get a start event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], R"({"type":"finished","cancelled":true})");
}

} // namespace
} // namespace lab::test
