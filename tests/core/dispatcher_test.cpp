/*
 * Drives the command dispatcher from a call to its answer. Arguments are read against the
 * parameters a command declares, the body runs on the serial executor, a task thread or a blocking
 * thread, and one answer reaches the respond callback. The fixture registers sample commands over
 * a real runtime; its call() turns the callback into a value to wait for, or into nullopt for a
 * declined name. Channel events go past the answer into Recorder. Tests about threads or overlap
 * dispatch directly, and they wait for idle before reading counters that callbacks fill.
 */
#include "core/dispatcher.h"
#include "core/rt.h"
#include "types/agent_config.h"
#include "types/inline_command.h"

#include "countdown.h"
#include "support/allocations.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include <pthread.h>

using namespace std::chrono_literals;
using namespace std::string_literals;
using shell::Json;
using shell::Kind;

namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Events can arrive from task threads, so a mutex guards the list. A binary frame is kept only as
// its byte count, in the same list, so the order between frames and events is preserved.
class Recorder final : public shell::ChannelSink {
public:
  void send(std::uint64_t channel, const Json& event) override {
    std::lock_guard lock(mutex);
    events.emplace_back(channel, event);
  }
  bool send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(mutex);
    events.emplace_back(channel, Json(frame.size()));
    return true;
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Json>> events;
};

struct Point {
  std::int64_t x = 0;
};

// Returns the Point inside a std::any, so the body must ask for opt_record with that same type.
// The error text is only the reason; the dispatcher puts the argument and command names in front
// of it.
std::expected<std::any, std::string> read_point(const Json& value) {
  if (!value.is_object())
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           ", expected struct Point");
  // Checked before the lookup because reading a missing key of a const JSON object with [] is
  // undefined.
  if (!value.contains("x")) return std::unexpected(std::string("missing field `x`"));
  if (!value["x"].is_number_integer()) return std::unexpected(std::string("invalid type for `x`"));
  return Point{value["x"].get<std::int64_t>()};
}

// A state type that is not handed to the registry, so that needs_other fails on it.
struct Unregistered {};

class DispatcherTest : public ::testing::Test {
protected:
  DispatcherTest() {
    // Needed by the first parameter of echo_all; without it that command could not run.
    registry.manage(std::make_shared<state::AppState>());
    // Has a parameter of each kind the tests cover. The order matters, since the first failing
    // argument decides the error. limit, big and flag are not echoed by the body; they serve the
    // error cases.
    dispatcher.add(
        {.name = "echo_all",
         .runs = shell::Runs::Inline,
         .params = {shell::state_param<state::AppState>(),
                    {.key = "text", .kind = Kind::Text},
                    {.key = "count", .kind = Kind::Int64},
                    {.key = "small", .kind = Kind::Uint16, .optional = true},
                    {.key = "limit", .kind = Kind::Uint32, .optional = true},
                    {.key = "big", .kind = Kind::Uint64, .optional = true},
                    {.key = "ratio", .kind = Kind::Number, .optional = true},
                    {.key = "flag", .kind = Kind::Boolean, .optional = true},
                    {.key = "names", .kind = Kind::TextList, .optional = true},
                    {.key = "point", .kind = Kind::Record, .optional = true, .reader = read_point},
                    {.key = "onEvent", .kind = Kind::Channel, .optional = true}},
         .body = [](shell::Context& c) -> shell::Result {
           Json out = Json::object();
           out["text"] = c.args.text("text");
           out["count"] = c.args.int64("count");
           out["small"] = c.args.opt_uint64("small") ? Json(*c.args.opt_uint64("small")) : Json();
           out["ratio"] = c.args.opt_number("ratio") ? Json(*c.args.opt_number("ratio")) : Json();
           out["names"] = c.args.text_list("names");
           if (auto* p = c.args.opt_record<Point>("point")) out["x"] = p->x;
           // Sent only when a channel was passed; the event is also a sign that the body ran.
           if (c.args.has("onEvent")) c.args.channel("onEvent").send("hi");
           return out;
         }});
    dispatcher.add({.name = "task_args",
                    .runs = shell::Runs::Task,
                    .params = {{.key = "id", .kind = Kind::Text}},
                    .body = [](shell::Context& c) -> shell::Result { return c.args.text("id"); }});
    // The id comes before the state, so a missing id is reported first. "runner" is the field name
    // quoted in the state error.
    dispatcher.add(
        {.name = "needs_other",
         .params = {{.key = "id", .kind = Kind::Text}, shell::state_param<Unregistered>("runner")},
         .body = [](shell::Context&) -> shell::Result { return nullptr; }});
    dispatcher.add({.name = "fails_always", .body = [](shell::Context&) -> shell::Result {
                      return std::unexpected(std::string("That run is not active."));
                    }});
  }

  // Dispatches and waits for the answer; fails the test on a hang.
  std::optional<shell::Answer> call(std::string name, Json args = Json::object(),
                                    bool bytes = false, bool text_answers = false) {
    // Shared with the callback, which may run on another thread and may still be held after this
    // function returns.
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool accepted = dispatcher.dispatch({.name = std::move(name),
                                         .args = std::move(args),
                                         .bytes_payload = bytes,
                                         .channels = sink,
                                         .respond =
                                             [answered, count](shell::Answer a) {
                                               // Only the first answer fulfils the promise, since a
                                               // second set_value would throw. Later ones are just
                                               // counted and reported below.
                                               if (count->fetch_add(1) == 0)
                                                 answered->set_value(std::move(a));
                                             },
                                         .text_answers = text_answers});
    // A declined call gets no answer, so waiting for one would only run into the timeout.
    if (!accepted) return std::nullopt;
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    // Waits for the work to end before the count is checked, so that a late second answer is seen
    // too.
    dispatcher.wait_idle();
    EXPECT_EQ(*count, 1) << "answered more than once";
    return future.get();
  }

  // Gives a string for each outcome, so a call that was declined or succeeded by mistake shows up
  // as a readable mismatch and not as a crash.
  std::string error_of(std::string name, Json args, bool bytes = false) {
    auto a = call(std::move(name), std::move(args), bytes);
    if (!a) return "<declined>";
    if (a->ok) return "<ok> " + a->value.dump();
    return a->value.get<std::string>();
  }

  rt::Runtime runtime;
  rt::SerialExecutor serial{"cmd-serial"};
  state::StateRegistry registry;
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  // Declared last, so it is built after the registry, the runtime and the serial executor that it
  // uses, and destroyed before them.
  shell::Dispatcher dispatcher{
      registry, runtime, [this](std::function<void()> work) { serial.post(std::move(work)); }};
};

TEST_F(DispatcherTest, ReadsEveryKindAndIgnoresExtraKeys) {
  // 65535 is the largest value for a 16-bit argument. The integer 2 is accepted for a number and
  // comes back as 2.0.
  auto a = call("echo_all", {{"text", "t"},
                             {"count", -3},
                             {"small", 65535},
                             {"ratio", 2},
                             {"names", {"a", "b"}},
                             {"point", {{"x", 9}}},
                             {"onEvent", "__CHANNEL__:42"},
                             {"unknown", true}});
  ASSERT_TRUE(a && a->ok) << (a ? a->value.dump() : "declined");
  // The keys appear in the order the body set them, not sorted, because the JSON type keeps
  // insertion order.
  EXPECT_EQ(a->value.dump(),
            R"({"text":"t","count":-3,"small":65535,"ratio":2.0,"names":["a","b"],"x":9})");
  ASSERT_EQ(sink->events.size(), 1u);
  // The digits after "__CHANNEL__:" are the channel id that the sink receives.
  EXPECT_EQ(sink->events[0].first, 42u);
  EXPECT_EQ(sink->events[0].second, "hi");

  // Optional arguments absent or null both read as none.
  a = call("echo_all", {{"text", "t"}, {"count", 1}, {"small", nullptr}, {"names", nullptr}});
  ASSERT_TRUE(a && a->ok);
  EXPECT_TRUE(a->value["small"].is_null());
  // A text list that was not given reads as an empty list, while the other optional kinds read as
  // no value.
  EXPECT_EQ(a->value["names"], Json::array());
}

TEST_F(DispatcherTest, ArgumentErrorsUseTheFrameworkTexts) {
  const Json base = {{"text", "t"}, {"count", 1}};
  // Adds one bad argument to a call that is otherwise valid, so the error can only come from that
  // key.
  auto with = [&](const char* key, Json value) {
    Json args = base;
    args[key] = std::move(value);
    return args;
  };
  auto invalid = [](std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `echo_all`: {}", key, reason);
  };
  // A wrong JSON type says "invalid type"; a number out of range says "invalid value". 65536 and
  // 4294967296 are one past the 16-bit and 32-bit limits, and 18446744073709551615 is too large
  // for a signed 64-bit integer. A malformed channel string has a text of its own, but a channel
  // that is no string at all gets the usual one. A payload that is not an object counts as having
  // no keys.
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {Json::object(), "command echo_all missing required key text"},
      {{{"count", 1}}, "command echo_all missing required key text"},
      {Json::array({1}), "command echo_all missing required key text"},
      {"text", "command echo_all missing required key text"},
      {{{"text", "t"}}, "command echo_all missing required key count"},
      // The first failing argument in declared order is the answer.
      {{{"text", 5}, {"count", "x"}},
       invalid("text", "invalid type: integer `5`, expected a string")},
      {{{"text", nullptr}, {"count", 1}}, invalid("text", "invalid type: null, expected a string")},
      {{{"text", true}, {"count", 1}},
       invalid("text", "invalid type: boolean `true`, expected a string")},
      {{{"text", {1}}, {"count", 1}}, invalid("text", "invalid type: sequence, expected a string")},
      {{{"text", Json::object()}, {"count", 1}},
       invalid("text", "invalid type: map, expected a string")},
      {with("count", 1.5), invalid("count", "invalid type: floating point `1.5`, expected i64")},
      {with("count", "1"), invalid("count", "invalid type: string \"1\", expected i64")},
      {with("count", 18446744073709551615ull),
       invalid("count", "invalid value: integer `18446744073709551615`, expected i64")},
      {with("small", 65536), invalid("small", "invalid value: integer `65536`, expected u16")},
      {with("limit", -1), invalid("limit", "invalid value: integer `-1`, expected u32")},
      {with("limit", 4294967296ll),
       invalid("limit", "invalid value: integer `4294967296`, expected u32")},
      {with("big", -5), invalid("big", "invalid value: integer `-5`, expected u64")},
      {with("ratio", "fast"), invalid("ratio", "invalid type: string \"fast\", expected f64")},
      {with("flag", "true"), invalid("flag", "invalid type: string \"true\", expected a boolean")},
      {with("flag", 1), invalid("flag", "invalid type: integer `1`, expected a boolean")},
      {with("names", "a"), invalid("names", "invalid type: string \"a\", expected a sequence")},
      {with("names", {"a", 2}), invalid("names", "invalid type: integer `2`, expected a string")},
      {with("point", Json::object()), invalid("point", "missing field `x`")},
      {with("onEvent", "abc"),
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {with("onEvent", "__CHANNEL__:"),
       "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {with("onEvent", "__CHANNEL__:12x"),
       "invalid channel value `__CHANNEL__:12x`, expected a string in the `__CHANNEL__:ID` format"},
      {with("onEvent", 7), invalid("onEvent", "invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("echo_all", c.args), c.expected) << c.args.dump();
  EXPECT_TRUE(sink->events.empty()) << "a failed call must not run";

  // The arguments themselves are valid; the bytes flag alone causes the error, which names the
  // first keyed parameter.
  EXPECT_EQ(error_of("echo_all", base, /*bytes=*/true),
            "command echo_all expected a value for key text but the IPC call used a bytes payload");
  // A command without keyed arguments does not read the payload.
  EXPECT_EQ(error_of("fails_always", nullptr, true), "That run is not active.");
  EXPECT_EQ(error_of("needs_other", Json::object()), "command needs_other missing required key id");
  EXPECT_EQ(error_of("needs_other", {{"id", "x"}}),
            "state not managed for field `runner` on command `needs_other`. You must call "
            "`.manage()` before using this command");
}

TEST_F(DispatcherTest, RecordParametersUseTheRecordsReader) {
  dispatcher.add({.name = "follow_like",
                  .params = {{.key = "id"}, shell::record_param<types::Access>("access", true)},
                  .body = [](shell::Context& c) -> shell::Result {
                    // The pointer is null when the argument is absent or null, so it is tested
                    // before use.
                    auto* access = c.args.opt_record<types::Access>("access");
                    return access ? types::to_json(*access) : Json();
                  }});
  EXPECT_EQ(call("follow_like", {{"id", "r"}, {"access", "auto"}})->value, "auto");
  EXPECT_EQ(call("follow_like", {{"id", "r"}})->value, nullptr);
  EXPECT_EQ(call("follow_like", {{"id", "r"}, {"access", nullptr}})->value, nullptr);
  auto bad = call("follow_like", {{"id", "r"}, {"access", "everything"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  // Only the start is compared, because the rest is the text of the record's own reader.
  EXPECT_TRUE(bad->value.get<std::string>().starts_with(
      "invalid args `access` for command `follow_like`: "))
      << bad->value;
}

// A body that writes its answer as text hands it on as written to a caller
// that takes text, and as its value to any other; its error is an error.
TEST_F(DispatcherTest, AnAnswerWrittenAsTextReachesEachCallerInItsForm) {
  // A raw string, so the \n stays an escape of two characters. The keys are not in alphabetical
  // order, so sorting or escaping them anew would show in the dump.
  const std::string written = R"({"b":[1,2.5,"é\n"],"a":null})";
  dispatcher.add({.name = "written_out",
                  .params = {{.key = "fail", .kind = Kind::Boolean}},
                  .text_body = [&](shell::Context& c) -> std::expected<std::string, std::string> {
                    if (c.args.boolean("fail"))
                      return std::unexpected(std::string("No such chat."));
                    return written;
                  }});
  // The last argument asks for text: the answer is then in text and value stays null. Without it
  // the text is parsed into value and text stays empty.
  auto text = call("written_out", {{"fail", false}}, false, true);
  ASSERT_TRUE(text && text->ok);
  EXPECT_EQ(text->text, written);
  EXPECT_EQ(text->value, nullptr);
  auto value = call("written_out", {{"fail", false}});
  ASSERT_TRUE(value && value->ok);
  EXPECT_TRUE(value->text.empty());
  EXPECT_EQ(value->value, Json::parse(written));
  EXPECT_EQ(types::dump(value->value), written);
  // An error arrives in value in both forms, so a caller that takes text must look at ok first.
  for (bool takes_text : {false, true}) {
    auto failed = call("written_out", {{"fail", true}}, false, takes_text);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_TRUE(failed->text.empty());
    EXPECT_EQ(failed->value, "No such chat.");
  }
}

TEST_F(DispatcherTest, TaskAnswersItsArgumentErrorsFromItsTask) {
  std::thread::id answered_on;
  std::promise<shell::Answer> done;
  // Accepted although the argument is wrong: the return value tells only whether the name is
  // registered, and the argument error comes later through respond.
  ASSERT_TRUE(dispatcher.dispatch(
      {.name = "task_args", .args = {{"id", 3}}, .respond = [&](shell::Answer a) {
         // Written before set_value and read after the future is ready, so the two threads do not
         // race on it.
         answered_on = std::this_thread::get_id();
         done.set_value(std::move(a));
       }}));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto a = f.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "invalid args `id` for command `task_args`: invalid type: integer `3`, "
                     "expected a string");
  EXPECT_NE(answered_on, std::this_thread::get_id());
  // The callback refers to locals of this test, so it must have returned before they go away.
  dispatcher.wait_idle();
}

TEST_F(DispatcherTest, DeclinesNamesThatAreNotExactlyRegistered) {
  dispatcher.add(
      {.name = "get_chat", .body = [](shell::Context&) -> shell::Result { return nullptr; }});
  // This command and the next answer with the length of their own name, 7 and 26, so a lookup that
  // mixed them up would show.
  dispatcher.add({.name = "abcdefg", .body = [](shell::Context&) -> shell::Result { return 7; }});
  dispatcher.add({.name = "abcdefghijklmnopqrstuvwxyz",
                  .body = [](shell::Context&) -> shell::Result { return 26; }});
  // Near misses: spaces, case, a changed or lost separator, a prefix, one character too many,
  // nothing at all. The s suffix keeps the NUL inside the name, which a comparison ending at the
  // NUL would take for "get_chat".
  for (std::string name : std::vector<std::string>{"get_chat ", " get_chat", "Get_chat", "GET_CHAT",
                                                   "get-chat", "getchat", "get_chat\0"s, "abcdef",
                                                   "abcdefghijklmnopqrstuvwxyz0", "", "get_cha"}) {
    bool answered = false;
    EXPECT_FALSE(
        dispatcher.dispatch({.name = name, .respond = [&](shell::Answer) { answered = true; }}))
        << '"' << name << '"';
    // On a declined name the callback is not called, so the caller has to answer by itself.
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(call("abcdefg")->value, 7);
  EXPECT_EQ(call("abcdefghijklmnopqrstuvwxyz")->value, 26);
  EXPECT_EQ(call("get_chat")->value, nullptr);
  // The name is quoted as given, hence the two spaces.
  EXPECT_EQ(shell::not_found_message("get_chat "), "Command get_chat  not found");
}

TEST_F(DispatcherTest, FirstRegistrationWinsAndLookupDoesNotAllocate) {
  // A second command of the same name is refused, and the first body keeps answering.
  EXPECT_FALSE(dispatcher.add(
      {.name = "fails_always", .body = [](shell::Context&) -> shell::Result { return 1; }}));
  EXPECT_EQ(error_of("fails_always", nullptr), "That run is not active.");

  std::string_view probes[] = {"echo_all", "task_args", "nope_nope", "x", "fails_always"};
  // Counted for this thread alone, around nothing but the lookups; the checks come after the loop.
  std::size_t before = support::thread_allocations();
  int found = 0;
  for (int i = 0; i < 1000; ++i)
    for (auto name : probes)
      found += dispatcher.find(name) != nullptr;
  EXPECT_EQ(support::thread_allocations(), before);
  // Three of the five probes are registered, each looked up 1000 times.
  EXPECT_EQ(found, 3000);
}

// Only an inline body is marked as one, for services that must not wait there.
TEST_F(DispatcherTest, EachWayOfRunningUsesItsThread) {
  for (auto [runs, name] :
       {std::pair{shell::Runs::Inline, "where_inline"}, std::pair{shell::Runs::Task, "where_task"},
        std::pair{shell::Runs::Blocking, "where_blocking"}})
    dispatcher.add({.name = name, .runs = runs, .body = [](shell::Context&) -> shell::Result {
                      // Returns the name of the thread it runs on, plus a mark when the dispatcher
                      // flagged the body as inline.
                      return fmt::format("{}{}", thread_name(),
                                         types::in_inline_command() ? " inline" : "");
                    }});
  EXPECT_EQ(call("where_inline")->value, "cmd-serial inline");
  EXPECT_EQ(call("where_task")->value, "rt-task");
  EXPECT_EQ(call("where_blocking")->value, "rt-blocking");
  // Posted straight to the serial executor, without the dispatcher, so the mark must be off: it
  // belongs to the running command and not to the thread. The call after it uses the same queue,
  // so this check has run by then.
  serial.post([] { EXPECT_FALSE(types::in_inline_command()); });
  EXPECT_EQ(call("where_inline")->value, "cmd-serial inline");
}

TEST_F(DispatcherTest, BlockingTasksRunTogetherWhileInlineAnswersAtOnce) {
  // The first latch shows that both tasks have begun; the second keeps them occupied until the
  // test lets go.
  CountDown both_started(2);
  CountDown release(1);
  dispatcher.add({.name = "wait_gate",
                  .runs = shell::Runs::Task,
                  .body = [&](shell::Context&) -> shell::Result {
                    // If the tasks ran one after the other, the first would wait its full 10
                    // seconds and answer false.
                    both_started.count_down();
                    // Each task sees the other start only if both run at once.
                    bool together = both_started.wait_for(10s);
                    release.wait_for(10s);
                    return together;
                  }});
  dispatcher.add(
      {.name = "quick_one", .body = [](shell::Context&) -> shell::Result { return "now"; }});

  std::vector<std::future<shell::Answer>> tasks;
  std::vector<std::shared_ptr<std::promise<shell::Answer>>> promises;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<shell::Answer>>();
    tasks.push_back(p->get_future());
    ASSERT_TRUE(dispatcher.dispatch(
        {.name = "wait_gate", .respond = [p](shell::Answer a) { p->set_value(std::move(a)); }}));
  }
  // From here both tasks are held inside their bodies, so the quick command is answered while they
  // block.
  ASSERT_TRUE(both_started.wait_for(10s));
  auto start = std::chrono::steady_clock::now();
  std::promise<shell::Answer> quick;
  ASSERT_TRUE(dispatcher.dispatch(
      {.name = "quick_one", .respond = [&](shell::Answer a) { quick.set_value(std::move(a)); }}));
  auto quick_answer = quick.get_future();
  ASSERT_EQ(quick_answer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(quick_answer.get().value, "now");
  // A wait of zero only polls: neither task may have answered before the release.
  for (auto& t : tasks)
    EXPECT_EQ(t.wait_for(0ms), std::future_status::timeout) << "still blocked";

  release.count_down();
  for (auto& t : tasks) {
    ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
    // True means that this task saw the other one start.
    EXPECT_EQ(t.get().value, true);
  }
}

TEST_F(DispatcherTest, ChannelEventsKeepTheirOrderAlsoAfterTheAnswer) {
  constexpr int kEvents = 10000;
  dispatcher.add({.name = "stream_events",
                  .runs = shell::Runs::Task,
                  .params = {{.key = "onEvent", .kind = Kind::Channel}},
                  .body = [](shell::Context& c) -> shell::Result {
                    shell::Channel channel = c.args.channel("onEvent");
                    for (int i = 0; i < kEvents / 2; ++i)
                      channel.send({{"n", i}});
                    // The rest follow from a task of its own, after the answer.
                    c.runtime.spawn([channel] {
                      // Gives the answer time to go out first, so that the second half of the
                      // events follows it.
                      std::this_thread::sleep_for(10ms);
                      for (int i = kEvents / 2; i < kEvents; ++i)
                        channel.send({{"n", i}});
                    });
                    return "started";
                  }});
  auto a = call("stream_events", {{"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(a && a->ok);
  // call() waited on the dispatcher; the spawned task belongs to the runtime, so that is waited on
  // before the events are counted.
  runtime.wait_idle();
  std::lock_guard lock(sink->mutex);
  ASSERT_EQ(sink->events.size(), std::size_t(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(sink->events[i].first, 7u);
    // Events 0 to 4999 come from the body and 5000 to 9999 from the later task; each must sit at
    // its own index.
    ASSERT_EQ(sink->events[i].second["n"], i);
  }
}

TEST_F(DispatcherTest, ManyConcurrentCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 2000;
  std::atomic<int> answers = 0;
  // Sized once here, since atomics cannot be moved and the vector therefore cannot grow.
  std::vector<std::atomic<int>> per_call(kCalls);
  // Odd calls go to the task command and even ones to the failing one, 1000 each. The failing
  // command declares no parameters, so the id does not disturb it.
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(dispatcher.dispatch({.name = i % 2 ? "task_args" : "fails_always",
                                     .args = {{"id", std::to_string(i)}},
                                     .respond = [&, i](shell::Answer) {
                                       ++per_call[i];
                                       ++answers;
                                     }}));
  dispatcher.wait_idle();
  EXPECT_EQ(answers, kCalls);
  // The total alone could hide one lost answer behind one given twice, so each call is checked
  // too.
  for (auto& n : per_call)
    ASSERT_EQ(n, 1);
}

} // namespace
