// The phone's chat over TLS on loopback against the fake local model server:
// the checks before anything starts, the stream of events with the user's
// chat settings, the log line, cancelling, a second chat under the same key,
// unpairing and a phone that goes away mid-reply.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ollama/cancel.h"
#include "phone.h"
#include "remote/server/chat.h"
#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using phone::error;
using support::Reply;
using types::Json;

// One line of the model server's stream with `done` false, so a script made only of these never
// finishes the reply by itself. A test that wants a normal end adds an object with `done` true.
Json token(const std::string& text) {
  return {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
}

Json user(const std::string& text) {
  return {{"role", "user"}, {"content", text}};
}

// The data of each event of a stream body, in order.
std::vector<Json> events_of(const std::string& body) {
  std::vector<Json> out;
  // The search resumes at the blank line that closed the last event. For `data: {"a":1}\n\n` the
  // marker is at 0 and `end` is 13, so the text taken starts at 6 and is 13 - 0 - 6 = 7 characters
  // long. Without a closing blank line the rest of the body is taken, and the next search from
  // npos ends the loop.
  for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
    const auto end = body.find("\n\n", at);
    out.push_back(Json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

// A chat stream read as it arrives, on a thread of its own; the phone goes
// away as soon as `stop` says so.
class Live {
public:
  // The thread takes its own copies of the port, token and body, but it reaches the shared state
  // through `this`, so the object has to stay where it is until the destructor has joined.
  Live(std::uint16_t port, const std::string& token, const Json& body,
       std::function<bool(const std::string&)> stop = {})
      : stop_(std::move(stop)) {
    thread_ = std::thread([this, port, token, body] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      // Longer than the 3 s that `saw` and `ended` wait, so a silent stream fails the test's own
      // wait first. It also keeps the join in the destructor from hanging on a stream that has
      // gone quiet.
      client.set_read_timeout(10, 0);
      httplib::Request request;
      request.method = "POST";
      request.path = "/api/chat";
      request.headers = {{"Authorization", "Bearer " + token}};
      request.set_header("Content-Type", "application/json");
      request.body = types::dump(body);
      // Returning false makes httplib give up the request and close the connection, which is how
      // the phone goes away. `stop_` is handed everything received so far and not just the new
      // piece, so a marker split over two reads is still found.
      request.content_receiver = [this](const char* data, std::size_t size, std::uint64_t,
                                        std::uint64_t) {
        std::lock_guard lock(mutex_);
        seen_.append(data, size);
        changed_.notify_all();
        return !stop_ || !stop_(seen_);
      };
      client.send(request);
      // Set whatever `send` returned: a full reply, a connection cut by the server and a stop
      // asked for by the test all count as the end of the stream.
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Joined here because the thread uses the mutex, the condition variable and the text, which are
  // destroyed right after this body. It blocks until the request is over.
  ~Live() { thread_.join(); }
  // True once `text` arrived, within 3 s.
  bool saw(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait and against the whole text, so a piece that
    // came before this call counts too.
    return changed_.wait_for(lock, 3s, [&] { return seen_.find(text) != std::string::npos; });
  }
  // What arrived, once the stream has ended (within 3 s), else nothing.
  std::optional<std::string> ended() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 3s, [&] { return ended_; })) return std::nullopt;
    return seen_;
  }

private:
  std::function<bool(const std::string&)> stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string seen_;
  bool ended_ = false;
  std::thread thread_;
};

// A paired phone and a fake model server around the test server. The members are initialised in
// the order written, and that order matters: `device` is looked up with `token`, and `token` needs
// the base server already running.
struct Chatting : phone::Server {
  support::FakeOllama local;
  std::string token = pair();
  std::string device =
      send({.path = "/api/me", .headers = {phone::bearer(token)}}).json()["id"].get<std::string>();

  Chatting() { env.t.set("endpoint", local.url()); }

  phone::Reply chat(const Json& body) {
    return send({.method = "POST",
                 .path = "/api/chat",
                 .headers = {phone::bearer(token)},
                 .body = types::dump(body)});
  }
  // The future of std::async waits in its destructor for the chat to return, and the task uses
  // `this`. A test therefore declares its futures after the fixture, so that they go first.
  std::future<phone::Reply> chat_later(const Json& body) {
    return std::async(std::launch::async, [this, body] { return chat(body); });
  }
  phone::Reply cancel(const std::string& chat_id) {
    return send({.method = "POST",
                 .path = "/api/chat/cancel",
                 .headers = {phone::bearer(token)},
                 .body = types::dump(Json{{"chat_id", chat_id}})});
  }
  // The same key the server files the model call under, built from this phone's device id, so a
  // test can look the call up in the app's `cancels`.
  std::string key(const std::string& chat_id) const {
    return remote::server::chat_key(device, chat_id);
  }
  // Waits until `n` model calls hold the key.
  bool calls_under(const std::string& chat_id, std::size_t n = 1) {
    // Polls for about 2 s (200 times 10 ms). The count has to equal `n` exactly, so with the
    // default of 1 a moment when two calls share the key does not pass.
    for (int i = 0; i < 200; ++i) {
      if (env.t.app.cancels->count(key(chat_id)) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Counts the chats that got as far as the activity log. Each match adds 1, because the
  // comparison is a bool added to a number.
  std::size_t chat_rows() {
    std::size_t n = 0;
    for (const auto& row : env.activity())
      n += row.find("] chat with ") != std::string::npos;
    return n;
  }
};

TEST(PhoneChat, TheKeyOfAChat) {
  // Spaces and tabs around the id are trimmed and 64 characters still pass. An empty id, 65
  // characters, or a space or dot inside gives the shared name `chat`, so such chats from one
  // device end up under the same key.
  const std::pair<std::string, std::string> cases[] = {
      {"c1", "remote:dev:c1"},
      {"  c_1-x\t", "remote:dev:c_1-x"},
      {"", "remote:dev:chat"},
      {"a b", "remote:dev:chat"},
      {"a.b", "remote:dev:chat"},
      {std::string(64, 'x'), "remote:dev:" + std::string(64, 'x')},
      {std::string(65, 'x'), "remote:dev:chat"},
  };
  for (const auto& [chat_id, key] : cases)
    EXPECT_EQ(remote::server::chat_key("dev", chat_id), key) << chat_id;
}

TEST(PhoneChat, RefusesBeforeAnythingStarts) {
  Chatting s;
  const Json hi = Json::array({user("hi")});
  std::vector<Json> many(201, user("x"));
  // Exactly 200 messages, with an assistant's at the end. The answer is about the last message and
  // not the count, which shows that 200 is still allowed while the 201 of `many` are not.
  std::vector<Json> most(200, user("x"));
  most.back() = Json{{"role", "assistant"}, {"content", "x"}};
  struct Case {
    Json body;
    int status;
    // Left empty where only the status is compared, as for the 422 answers to a missing field.
    std::string reply;
  };
  const Case cases[] = {
      {{{"model", "tiny:1b"},
        {"messages", {user("hi"), {{"role", "assistant"}, {"content", "hello"}}}}},
       400,
       error("The last message must be yours.")},
      {{{"model", "tiny:1b"}, {"messages", many}}, 400, error("Send between 1 and 200 messages.")},
      {{{"model", "tiny:1b"}, {"messages", Json::array()}},
       400,
       error("Send between 1 and 200 messages.")},
      {{{"model", "tiny:1b"}, {"messages", {{{"role", "User"}, {"content", "hi"}}}}},
       400,
       error("Messages must be from the user or the assistant.")},
      {{{"model", "tiny:1b"}, {"messages", {{{"role", "system"}, {"content", "hi"}}, user("x")}}},
       400,
       error("Messages must be from the user or the assistant.")},
      // The roles are checked before the last one.
      {{{"model", "tiny:1b"}, {"messages", most}}, 400, error("The last message must be yours.")},
      {{{"model", " \t "}, {"messages", hi}}, 400, error("Choose a model first.")},
      {{{"model", std::string(201, 'm')}, {"messages", hi}}, 400, error("Choose a model first.")},
      {{{"messages", hi}}, 422, ""},
      {{{"model", "m"}, {"messages", {{{"role", "user"}}}}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto reply = s.chat(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.body.dump();
    }
  }
  // The body has the fields of a proper chat, so only the content type can be the cause of the
  // 415.
  auto plain_text = s.send({.method = "POST",
                            .path = "/api/chat",
                            .headers = {phone::bearer(s.token)},
                            .body = types::dump(Json{{"model", "m"}, {"messages", hi}}),
                            .content_type = "text/plain"});
  EXPECT_EQ(plain_text.status, 415);
  // Checked once after all the refusals: none of them reached the model server or left a chat row
  // in the log.
  EXPECT_EQ(s.local.requests().size(), 0u);
  EXPECT_EQ(s.chat_rows(), 0u);
}

TEST(PhoneChat, StreamsTheReplyWithTheChatSettings) {
  Chatting s;
  // The spaces around this prompt have to arrive unchanged in the system message, unlike those
  // around the model name, which are trimmed.
  s.env.t.set("system_prompt", "  Be brief. ");
  s.env.t.set("temperature", 1);
  // This valid context size must not show up in the options sent to the model; only the
  // temperature does.
  s.env.t.set("num_ctx", 4096.0);
  // The last object carries the counts. Its 5 prompt tokens and 2 reply tokens come back in the
  // usage row below as `5 2`, and the 2 also as `eval_count` in the done event.
  s.local.chat({token("Hel"),
                token("lo"),
                {{"done", true},
                 {"eval_count", 2},
                 {"eval_duration", 1'000'000'000},
                 {"prompt_eval_count", 5}}});
  auto reply =
      s.chat({{"chat_id", "c1"},
              {"model", " tiny:1b "},
              {"messages", {user("hi"), {{"role", "assistant"}, {"content", "yes?"}}, user("go")}},
              {"unknown", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  auto events = events_of(reply.body);
  ASSERT_EQ(events.size(), 3u) << reply.body;
  EXPECT_EQ(events[0], Json::parse(R"({"type":"token","text":"Hel"})"));
  EXPECT_EQ(events[1], Json::parse(R"({"type":"token","text":"lo"})"));
  EXPECT_EQ(events[2]["type"], "done");
  // The keys are gathered in the order they are sent, and only the first four are pinned, so
  // further metrics may follow them without failing the test.
  std::vector<std::string> keys;
  for (auto& [key, value] : events[2]["metrics"].items())
    keys.push_back(key);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"eval_count", "tokens_per_second", "time_to_first_token_ms",
                                      "total_ms"}));
  EXPECT_EQ(events[2]["metrics"]["eval_count"], 2);
  // Each event is one compact line.
  EXPECT_NE(reply.body.find("data: {\"type\":\"token\",\"text\":\"Hel\"}\n\n"), std::string::npos);

  const auto sent = s.local.last().json();
  EXPECT_EQ(sent["model"], "tiny:1b");
  EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"system","content":"  Be brief. "},
      {"role":"user","content":"hi"},{"role":"assistant","content":"yes?"},
      {"role":"user","content":"go"}])"));
  // Compared as text because 1 and 1.0 are equal as Json values. The setting was stored as the
  // integer 1 and has to go out as a float.
  EXPECT_EQ(types::dump(sent["options"]), R"({"temperature":1.0})");
  EXPECT_FALSE(sent.contains("think"));
  const auto rows = s.env.activity();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote [Pixel] chat with tiny:1b"),
            rows.end());
  // Metered as the window's chat is, under the phone's key.
  EXPECT_EQ(s.env.t.usage_rows(),
            std::vector<std::string>{fmt::format("chat tiny:1b 5 2 0 {}", s.key("c1"))});
  // The key is given up by the time the reply has ended; a leftover entry would make the next chat
  // under `c1` look like a second one.
  EXPECT_TRUE(s.env.t.app.cancels->empty());
}

TEST(PhoneChat, SettingsThatAddNothingAndTheCloudNote) {
  Chatting s;
  // A blank prompt, a negative context size and a temperature that is no number are each dropped
  // without failing the chat. The request then has no system message, and its options are an empty
  // object rather than absent.
  s.env.t.set("system_prompt", " \n ");
  s.env.t.set("num_ctx", -1);
  s.env.t.set("temperature", "warm");
  s.local.chat({token("x"), {{"done", true}}});
  ASSERT_EQ(s.chat({{"model", "m"}, {"messages", {user("hi")}}}).status, 200);
  const auto sent = s.local.last().json();
  EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(sent["options"], Json::object());

  // Cloud references name no configured provider here: an error event.
  const std::pair<std::string, std::string> models[] = {
      {"open::gpt-x", "info remote [Pixel] chat with open::gpt-x (sent to a cloud provider)"},
      {"::gpt-x", "info remote [Pixel] chat with ::gpt-x"},
      {"open::", "info remote [Pixel] chat with open::"},
      {"a\x01::b", "info remote [Pixel] chat with a::b (sent to a cloud provider)"},
  };
  for (const auto& [model, row] : models) {
    auto reply = s.chat({{"model", model}, {"messages", {user("hi")}}});
    // The stream has already begun with status 200 when the provider turns out to be missing, so
    // the failure can only be read from the last event.
    ASSERT_EQ(reply.status, 200) << model;
    auto events = events_of(reply.body);
    ASSERT_FALSE(events.empty()) << reply.body;
    EXPECT_TRUE(events.back()["type"] == "error" || events.back()["type"] == "done") << reply.body;
    EXPECT_EQ(s.env.activity().back(), row);
  }
}

TEST(PhoneChat, ACancelEndsTheReplyWithItsDoneEvent) {
  Chatting s;
  // Cancelling a chat that does not run is answered like any other cancel, so the phone need not
  // know whether the reply has just ended.
  EXPECT_EQ(s.cancel("nothing-runs").body, R"({"ok":true})");
  // One token and then silence: the model server never finishes, so only the cancel can end this
  // stream.
  s.local.on("POST", "/api/chat", Reply::ndjson({token("a")}).then_stall());
  Live stream(s.port, s.token, {{"chat_id", "c1"}, {"model", "m"}, {"messages", {user("hi")}}});
  // The cancel has to wait for this token. Sent sooner, it could come before the model call is
  // registered and find nothing to end.
  ASSERT_TRUE(stream.saw(R"("text":"a")"));
  EXPECT_EQ(s.cancel("c1").body, R"({"ok":true})");
  auto body = stream.ended();
  ASSERT_TRUE(body);
  auto events = events_of(*body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["text"], "a");
  EXPECT_EQ(events[1]["type"], "done");
  // The model server sent no final object with counts, so this 1 stands for the one token that was
  // passed on.
  EXPECT_EQ(events[1]["metrics"]["eval_count"], 1);
  EXPECT_TRUE(s.env.t.app.cancels->empty());
}

TEST(PhoneChat, ASecondChatUnderTheKeyEndsTheFirst) {
  Chatting s;
  s.local.on("POST", "/api/chat", Reply::ndjson({token("a")}).then_stall());
  const Json body = {{"chat_id", "c1"}, {"model", "m"}, {"messages", {user("hi")}}};
  auto first = s.chat_later(body);
  // The first chat must hold the key before the second is sent, otherwise either of the two could
  // be the one that is ended.
  ASSERT_TRUE(s.calls_under("c1"));
  auto second = s.chat_later(body);
  ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
  auto ended = events_of(first.get().body);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["type"], "done");
  // The second runs alone under the key.
  ASSERT_TRUE(s.calls_under("c1"));
  // Its model call stalls, so still being unfinished after 200 ms is the sign that the second was
  // not ended along with the first.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // A cancel while a third waits for the second to wind down reaches the
  // third as well: the reply the phone shows.
  auto third = s.chat_later(body);
  // The first two chats have logged a row each, so a third row means that the third chat has
  // arrived. The wait is bounded at about 300 ms.
  for (int i = 0; i < 300 && s.chat_rows() < 3; ++i)
    std::this_thread::sleep_for(1ms); // logged just before it waits
  s.cancel("c1");
  ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(events_of(second.get().body).back()["type"], "done");
  ASSERT_EQ(third.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(events_of(third.get().body).back()["type"], "done");
  EXPECT_TRUE(s.env.t.app.cancels->empty());
  // Then a chat under the key runs as any other.
  s.local.chat({token("b"), {{"done", true}}});
  // This script has a `done` object, so the chat ends by itself, and the cancel sent earlier must
  // not carry over to it.
  EXPECT_EQ(events_of(s.chat(body).body).back()["type"], "done");
}

TEST(PhoneChat, UnpairingEndsTheStreamAndTheModelCall) {
  Chatting s;
  // With a token each 25 ms the reply would go on for about 10 s (400 times 25 ms), so an end soon
  // after the unpairing cannot be the reply running out.
  s.local.on("POST", "/api/chat", Reply::ndjson({token("a")}).pace(25ms).repeat_last(400));
  auto stream = s.chat_later({{"chat_id", "c1"}, {"model", "m"}, {"messages", {user("hi")}}});
  ASSERT_TRUE(s.calls_under("c1"));
  // Leaves time for a few tokens to pass, as the test later needs at least one event in the body.
  std::this_thread::sleep_for(100ms);
  const auto revoked = Clock::now();
  s.ok("remote_revoke", {{"id", s.device}});
  ASSERT_EQ(stream.wait_for(3s), std::future_status::ready);
  EXPECT_LT(Clock::now() - revoked, 1200ms);
  auto events = events_of(stream.get().body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "token"); // no closing event
  // The model server notices the closed connection a little after the phone's stream has ended, so
  // the count is polled for up to about 2 s.
  for (int i = 0; i < 200 && s.local.dropped() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.local.dropped(), 1u);
  EXPECT_TRUE(s.env.t.app.cancels->empty());
}

TEST(PhoneChat, APhoneThatGoesAwayStopsTheModelCall) {
  Chatting s;
  s.local.on("POST", "/api/chat", Reply::ndjson({token("a")}).pace(25ms).repeat_last(400));
  {
    // Away after the first event.
    Live stream(s.port, s.token, {{"model", "m"}, {"messages", {user("hi")}}},
                [](const std::string& seen) { return seen.find("\n\n") != std::string::npos; });
    // The text may already hold more than the first event when the receiver stops, so just its
    // beginning is compared. Leaving the block joins the thread, so the phone is gone before the
    // polling starts.
    auto seen = stream.ended();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->starts_with("data: {\"type\":\"token\"")) << *seen;
  }
  // Both signs are awaited together, for up to about 3 s: the connection to the model server is
  // dropped and the key is released, in no fixed order. The checks after the loop then say which
  // one is missing.
  for (int i = 0; i < 300 && !(s.local.dropped() == 1 && s.env.t.app.cancels->empty()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.local.dropped(), 1u);
  EXPECT_TRUE(s.env.t.app.cancels->empty());
}

} // namespace
