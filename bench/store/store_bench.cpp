// Settings writes, activity-log appends (with trimming) and settings reads on
// a real database file, 10,000 calls each; items_per_second is calls/second.
// A chat of range(0) messages opened (beside the same row read and written
// through its record's value) and appended to (beside a bare update of its
// messages with the same text).
#include "support/bench_data.h"
#include "support/bench_scale.h"
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/commands.h"
#include "store/settings.h"
#include "types/chat.h"

namespace {

// Measures the store's calls on a real database, with a fresh Fixture for each benchmark run so
// that rows from one do not reach another. Each function first fills the rows it needs, outside
// the timed loop, and then repeats one operation. The chat benchmarks come in pairs that start
// from the same store_chat row, so their times can be set side by side. This count is 10,000, or
// 100 in a smoke run.
const int kCalls = bench::scaled(10000);

// The folder comes first, so the connection is taken after it opens and closes
// before it is removed.
struct Fixture {
  bench::BenchData data;
  // The connection is moved out of data, so later code must go through db and leave
  // data.connection alone.
  std::unique_ptr<store::Db> db = std::make_unique<store::Db>(std::move(*data.connection));
};

// Parsed once up front, so the timed writes do not include parsing this text.
const store::Json kValue = store::Json::parse(R"({"model":"local::qwen","enabled":true,"n":3})");

void BM_set_setting_value(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    // Keys repeat after 100 calls: call 0 and call 100 both write key_0. Most calls of a full run
    // therefore overwrite an existing setting, and the table stays at 100 keys from this loop.
    auto done = store::set_setting_value(*f.db, fmt::format("key_{}", i++ % 100), kValue);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_log(benchmark::State& state) {
  Fixture f;
  {
    // Fill the log so every timed append also trims.
    auto conn = f.db->lock();
    (void)conn->exec("BEGIN");
    // One transaction around the fill avoids a commit per row. The enclosing block also gives the
    // connection back before the timed loop passes the same Db to store::log.
    for (int i = 0; i < store::kActivityRows; ++i)
      (void)store::log_db(conn.conn(), "info", "bench", "warm-up line");
    (void)conn->exec("COMMIT");
  }
  for (auto _ : state)
    store::log(*f.db, "info", "bench", "a line of activity text");
  state.SetItemsProcessed(state.iterations());
}

void BM_setting(benchmark::State& state) {
  Fixture f;
  // Stores key_0 to key_99, exactly the range that i++ % 100 asks for below, so the reads look for
  // keys that exist.
  for (int i = 0; i < 100; ++i)
    (void)store::set_setting_value(*f.db, fmt::format("key_{}", i), kValue);
  int i = 0;
  for (auto _ : state) {
    auto value = store::setting(*f.db, fmt::format("key_{}", i++ % 100));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

// 200 saved chats of 1,000 messages each, listed with their message counts.
void BM_list_chats(benchmark::State& state) {
  Fixture f;
  const int chats = bench::scaled(200);
  {
    // Builds the JSON array by hand, with a comma before each message but the first. Doubled
    // braces are fmt's escape for literal ones. The same text is bound for each chat, so it is
    // built once.
    std::string messages = "[";
    for (int m = 0; m < 1000; ++m)
      messages += fmt::format(R"({}{{"role":"{}","content":"message {} with a few words"}})",
                              m ? "," : "", m % 2 ? "assistant" : "user", m);
    messages += "]";
    auto conn = f.db->lock();
    (void)conn->exec("BEGIN");
    // Prepared once and run for each chat. ?4 appears twice, so one bound value fills both
    // created_at and updated_at.
    auto insert = conn->prepare("INSERT INTO chats(id, title, model, messages, created_at, "
                                "updated_at) VALUES (?1, ?2, 'm', ?3, ?4, ?4)");
    for (int i = 0; i < chats; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before bind_all.
      insert->reset();
      (void)insert->bind_all(fmt::format("chat-{}", i), fmt::format("Chat {}", i), messages,
                             fmt::format("2026-01-01T00:00:{:02}.000Z", i % 60));
      (void)insert->run();
    }
    (void)conn->exec("COMMIT");
  }
  for (auto _ : state) {
    auto list = store::list_chats(*f.db);
    // A short or failed list would give a flattering time, so the size is checked against the
    // number of chats inserted.
    if (!list || list->size() != static_cast<std::size_t>(chats))
      state.SkipWithError("list_chats failed");
    benchmark::DoNotOptimize(list);
  }
}

// A stored chat of `n` messages: questions and paragraph-long replies with
// their measurements.
void store_chat(store::Db& db, const std::string& id, int n) {
  types::Chat chat{.id = id,
                   .title = "Chat",
                   .model = "m",
                   .messages = {},
                   .created_at = "2026-01-01T00:00:00.000Z",
                   .updated_at = "2026-01-01T00:00:00.000Z"};
  for (int i = 0; i < n; ++i) {
    // The quotes and newlines in this text need escaping in JSON, so reading and writing it costs
    // more than copying plain words.
    types::ChatMessage m{.role = i % 2 ? "assistant" : "user",
                         .content = fmt::format("Message {}: the reader keeps the open field and "
                                                "joins the next line to it, so a \"quoted\" value "
                                                "may span lines.\n\n- keep it open\n",
                                                i),
                         .metrics = {},
                         .images = {}};
    // Odd messages are the replies and carry measurements; the questions leave metrics empty. A
    // chat of 10 has them on messages 1, 3, 5, 7 and 9.
    if (i % 2) m.metrics = types::ChatMetrics{120, 40.0, 200, 3000, {}, {}, {}};
    chat.messages.push_back(std::move(m));
  }
  // Throwing here stops a benchmark from timing a chat that was never stored.
  if (!store::save_chat(db, chat)) throw std::runtime_error("the chat was not saved");
}

void BM_get_chat(benchmark::State& state) {
  Fixture f;
  store_chat(*f.db, "c", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = store::get_chat(*f.db, "c");
    if (!text) state.SkipWithError("get_chat failed");
    benchmark::DoNotOptimize(text);
  }
}

// The same row read into its record and written from the record's value.
void BM_get_chat_record_path(benchmark::State& state) {
  Fixture f;
  store_chat(*f.db, "c", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Taking the connection and preparing the statement are inside the loop, so both are part of
    // the measured time.
    auto conn = f.db->lock();
    auto stmt = conn->prepare("SELECT id, title, model, messages, created_at, updated_at FROM "
                              "chats WHERE id = ?1");
    types::Chat chat;
    // value_or(false) treats a failed step the same as a step that found no row.
    if (!stmt || !stmt->bind(1, std::string("c")) || !stmt->step().value_or(false))
      state.SkipWithError("no row");
    chat.id = stmt->text(0).value();
    chat.title = stmt->text(1).value();
    chat.model = stmt->text(2).value();
    // The messages column is parsed into records here, and the dump below turns them back into
    // text. This round trip grows with the number of messages.
    chat.messages = types::read_messages_text(stmt->text(3).value()).value();
    chat.created_at = stmt->text(4).value();
    chat.updated_at = stmt->text(5).value();
    std::string text = types::dump(types::to_json(chat));
    benchmark::DoNotOptimize(text);
  }
}

void BM_append_chat_message(benchmark::State& state) {
  Fixture f;
  store_chat(*f.db, "c", static_cast<int>(state.range(0)));
  const types::ChatMessage message{
      .role = "user", .content = "And a field of one quote?", .metrics = {}, .images = {}};
  for (auto _ : state) {
    // The same chat is appended to in each iteration and is not reset, so range(0) is its starting
    // length rather than its length throughout.
    auto done = store::append_chat_message(*f.db, "c", std::nullopt, message, "2026");
    if (!done) state.SkipWithError("the append failed");
  }
}

// The row's messages rewritten with a text of the appended size, alone.
void BM_append_chat_message_bare_update(benchmark::State& state) {
  Fixture f;
  store_chat(*f.db, "c", static_cast<int>(state.range(0)));
  std::string messages;
  {
    auto conn = f.db->lock();
    auto stmt = conn->prepare("SELECT messages FROM chats WHERE id = 'c'");
    (void)stmt->step();
    messages = stmt->text(0).value();
  }
  // Drops the closing bracket so that messages can be added at the end: [a] becomes [a, the loop
  // makes it [a,{...}, and the UPDATE stores it with ']' put back. The leading comma needs at
  // least one message already there, which the sizes 10 and 1000 provide.
  messages.pop_back();
  for (auto _ : state) {
    // The text keeps growing across iterations, matching the growing chat of
    // BM_append_chat_message.
    messages += R"(,{"role":"user","content":"And a field of one quote?"})";
    auto conn = f.db->lock();
    auto update = conn->prepare("UPDATE chats SET messages = ?1 || ']' WHERE id = 'c'");
    if (!update || !update->bind_all(messages) || !update->run()) state.SkipWithError("no update");
  }
}

// A fixed iteration count makes these runs do the same amount of work each time; the benchmarks
// without one let the library choose.
BENCHMARK(BM_set_setting_value)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_log)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_setting)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_list_chats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_chat)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_get_chat_record_path)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_append_chat_message)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_append_chat_message_bare_update)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
