/*
 * Runs model downloads and deletions as commands through a dispatcher against a fake server. A
 * download reports its course as events on a numbered channel, while the command itself returns
 * null even when the download fails; a deletion returns its error directly. Both leave rows in the
 * activity log, which the tests compare with the events. Cancelling works by model name and needs
 * the download to run in the background.
 */
#include <thread>

#include "commands_fixture.h"

namespace {

using namespace std::chrono_literals;
using ollama::test::CommandsTest;
using types::Json;

using PullTest = CommandsTest;

// The total is fixed at 10, so progress(5) becomes kProgress5. The digest is in the server's line
// but is not passed on in the event.
Json progress(int completed) {
  return {
      {"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 10}, {"completed", completed}};
}
const std::string kProgress5 =
    R"({"type":"progress","status":"pulling abc","completed":5,"total":10})";

TEST_F(PullTest, ProgressThenSuccess) {
  // The first line has no counts, so its event carries null for both rather than 0.
  auto reply = support::Reply::ndjson({{{"status", "pulling manifest"}}, progress(5)});
  reply.chunks.push_back(R"({"status":"success"})"); // no line feed
  local.on("POST", "/api/pull", reply);
  // The number after the colon is the channel the events arrive on, read back below with
  // events(3).
  EXPECT_EQ(call("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:3"}}), "<ok> null");
  EXPECT_EQ(channels->events(3),
            (std::vector<std::string>{
                R"({"type":"progress","status":"pulling manifest","completed":null,"total":null})",
                kProgress5, R"({"type":"done"})"}));
  EXPECT_EQ(activity(),
            (std::vector<std::string>{"info models Pulling m", "info models Pulled m"}));
  EXPECT_EQ(local.last().body, R"({"model":"m","stream":true})");
  EXPECT_TRUE(t.app.cancels->empty());
}

// Each case lists the events expected before the error. The error itself is appended in the loop,
// as every case ends with one, and the same message must reach the activity log.
TEST_F(PullTest, Failures) {
  struct Case {
    support::Reply reply;
    std::vector<std::string> events;
    std::string message;
  };
  // Here the error stands in the unterminated rest of the body, where only a success line is
  // looked for, so the general sentence is expected instead of "late".
  auto error_tail = support::Reply::ndjson({progress(5)});
  error_tail.chunks.push_back(R"({"error":"late"})");
  auto success_tail = support::Reply::ndjson({progress(5)});
  // The chunk starts with an empty line, which must be skipped, and goes on after the success line
  // with a rest that has no line feed and gives no event.
  success_tail.chunks.push_back("\n"
                                R"({"status":"success"})"
                                "\n"
                                R"({"status":"x"})");
  const Case cases[] = {
      {support::Reply::ndjson({progress(5)}),
       {kProgress5},
       "Download ended before Ollama reported success."},
      // An error line ends the download; what follows it is not read.
      {support::Reply::text(progress(5).dump() + "\n{\"error\":\"disk full\"}\n" +
                            progress(6).dump() + "\n"),
       {kProgress5},
       "Ollama: disk full"},
      {error_tail, {kProgress5}, "Download ended before Ollama reported success."},
      {support::Reply::json({{"error", "pull model manifest: file does not exist"}}, 500),
       {},
       "Ollama: pull model manifest: file does not exist (HTTP 500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    local.on("POST", "/api/pull", c.reply);
    EXPECT_EQ(call("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:1"}}), "<ok> null");
    auto want = c.events;
    want.push_back(types::dump({{"type", "error"}, {"message", c.message}}));
    EXPECT_EQ(channels->events(1), want) << c.message;
    EXPECT_EQ(activity().back(), "error models Pull of m failed: " + c.message);
    // A new recorder for each case, since all of them use channel 1 and the events would otherwise
    // pile up.
    channels = std::make_shared<ollama::test::Recorder>();
  }

  // A success line may stand in the unterminated rest; a progress line there is dropped.
  local.on("POST", "/api/pull", success_tail);
  call("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:1"}});
  EXPECT_EQ(channels->events(1), (std::vector<std::string>{kProgress5, R"({"type":"done"})"}));

  // Short limits for both waits: the hanging reply runs into the first, the stalled one into the
  // second.
  ollama::for_tests::set_limits({.reply = 300ms, .chunk = 300ms});
  local.on("POST", "/api/pull", support::Reply::hang());
  call("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:2"}});
  local.on("POST", "/api/pull", support::Reply::ndjson({progress(5)}).then_stall());
  call("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:2"}});
  // Both downloads wrote to channel 2, so their events stand here one after the other.
  EXPECT_EQ(
      channels->events(2),
      (std::vector<std::string>{
          R"({"type":"error","message":"Ollama did not start the download in time."})", kProgress5,
          R"({"type":"error","message":"Download stalled (no data for 5 minutes)."})"}));

  // The count is taken first because the earlier downloads have already written rows; an address
  // that cannot be used must add none.
  const auto rows = activity().size();
  t.set("endpoint", "nope");
  call("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:4"}});
  ASSERT_EQ(channels->events(4).size(), 1u);
  EXPECT_NE(channels->events(4)[0].find("\"type\":\"error\""), std::string::npos);
  EXPECT_EQ(activity().size(), rows) << "no row for an unusable address";
}

TEST_F(PullTest, Cancel) {
  EXPECT_EQ(call("cancel_pull", {{"name", "m"}}), "<ok> null") << "nothing running";

  local.on("POST", "/api/pull", support::Reply::hang());
  // Runs in the background, because call() would block until the hanging download ends.
  auto pulled = start("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:1"}});
  std::this_thread::sleep_for(100ms);
  // Cancelling another name must leave this download running; its only event comes from the
  // matching cancel after it.
  EXPECT_EQ(call("cancel_pull", {{"name", "other"}}), "<ok> null");
  EXPECT_EQ(call("cancel_pull", {{"name", "m"}}), "<ok> null");
  ASSERT_EQ(pulled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pulled.get(), "<ok> null");
  EXPECT_EQ(channels->events(1),
            (std::vector<std::string>{R"({"type":"error","message":"Download cancelled."})"}));
  EXPECT_EQ(activity(),
            (std::vector<std::string>{"info models Pulling m", "warn models Pull of m cancelled"}));

  // After "done" but before the stream closes: cancelled, and not "Pulled".
  local.on("POST", "/api/pull", support::Reply::ndjson({{{"status", "success"}}}).then_stall());
  pulled = start("pull_model", {{"name", "m"}, {"onProgress", "__CHANNEL__:2"}});
  // Waits until channel 2 holds one event, so the cancel is sure to come after "done" and not
  // before it.
  ASSERT_TRUE(channels->wait_for(2, 1));
  call("cancel_pull", {{"name", "m"}});
  ASSERT_EQ(pulled.wait_for(2s), std::future_status::ready);
  // The "done" already sent cannot be taken back, so the channel shows both events, while the log
  // records only the cancellation.
  EXPECT_EQ(channels->events(2),
            (std::vector<std::string>{R"({"type":"done"})",
                                      R"({"type":"error","message":"Download cancelled."})"}));
  EXPECT_EQ(activity().back(), "warn models Pull of m cancelled");
  EXPECT_TRUE(t.app.cancels->empty());
}

// Unlike a download, a deletion hands its error sentence back as the result of the command.
TEST_F(PullTest, Delete) {
  local.deleted();
  EXPECT_EQ(call("delete_model", {{"name", "m"}}), "<ok> null");
  EXPECT_EQ(local.last().method, "DELETE");
  EXPECT_EQ(local.last().body, R"({"model":"m"})");
  local.on("DELETE", "/api/delete", support::Reply::json({{"error", "model 'x' not found"}}, 404));
  EXPECT_EQ(call("delete_model", {{"name", "x"}}),
            "Ollama: model 'x' not found (HTTP 404 Not Found)");
  EXPECT_EQ(
      activity(),
      (std::vector<std::string>{
          "info models Deleted m",
          "error models Delete of x failed: Ollama: model 'x' not found (HTTP 404 Not Found)"}));

  const std::string address = local.url();
  local.stop();
  EXPECT_EQ(call("delete_model", {{"name", "m"}}),
            "Could not connect to Ollama at " + address + ". Is it running?");
  // A refused connection adds no row, whereas the 404 above did.
  EXPECT_EQ(activity().size(), 2u);
}

} // namespace
