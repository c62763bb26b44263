// 100,000 tokens of one reply through the streaming chat path to a channel
// that writes each event as JSON text, from the fake local server (one line
// per chunk) and the fake provider (its events cut into 24-byte chunks).
// Counters: tokens per second; the peak resident memory gained while the
// reply streamed (flat: it does not grow with the reply); and, on a loopback
// server of its own, the time from the first body byte written to the first
// event received. The *TransportOnly runs read the same replies with the bare
// HTTP client: the ceiling that the fake servers set on this machine. The
// *FastServer runs stream the cloud reply from a loopback server of our own
// that is no such ceiling.
//
// BM_WindowChat (needs a display) drives the real program in its window
// through WebKitWebDriver against the fake local server: a chat of 1,000
// messages beside one of 10 in the same window, opened, typed into and
// answered in turn, ours and the peer alternating. Medians, in milliseconds,
// from the start of each to the moment the page has laid out its result, and
// the median of each round's ratio of the two ("paired"). The
// openings after the first round are of chats the page has shown before; the
// first opening of each is printed apart.
#include "support/bench_scale.h"
#include "support/memory.h"
#include "support/timed_server.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#ifdef CORVANTHIS_PROGRAM
#include "support/temp_dir.h"
#include "webdriver.h"
#endif

#include "core/dispatcher.h"
#include "ollama/chat_core/chat_core.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using types::Json;

const std::size_t kTokens = bench::scaled<std::size_t>(100'000);

using bench::resident_kb;

// The window's side of a channel: each event becomes its JSON text.
class TextSink final : public shell::ChannelSink {
public:
  void send(std::uint64_t, const Json& event) override {
    bytes += types::dump(event).size();
    // The fake server holds its whole reply; by the first event it is in memory.
    if (events++ == 0) start_kb = resident_kb();
    if (events % 4096 == 0) peak_kb = std::max(peak_kb, resident_kb());
  }
  bool send_frame(std::uint64_t, std::span<const std::uint8_t>) override { return true; }
  std::size_t events = 0;
  std::size_t bytes = 0;
  long start_kb = 0;
  long peak_kb = 0;
};

struct Bench {
  support::TestApp t;
  std::vector<types::ChatMessage> messages = {{.role = "user", .content = "count"}};

  // Streams one reply; the peak memory less the memory at the first event.
  void stream(benchmark::State& state, const std::string& model) {
    long growth = 0;
    for (auto _ : state) {
      auto sink = std::make_shared<TextSink>();
      shell::Channel channel(sink, 1);
      ollama::chat_core_as(t.app, "chat", "bench", model, messages, {},
                           [&](const types::ChatEvent& e) { channel.send(types::to_json(e)); });
      if (sink->events != kTokens + 1) state.SkipWithError("events were lost");
      growth = std::max(growth, std::max(sink->peak_kb, sink->start_kb) - sink->start_kb);
    }
    state.counters["tokens_per_second"] =
        benchmark::Counter(kTokens, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
  }
};

std::vector<Json> local_lines() {
  std::vector<Json> lines;
  lines.reserve(kTokens + 1);
  for (std::size_t i = 0; i < kTokens; ++i)
    lines.push_back({{"model", "m"},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"message", {{"role", "assistant"}, {"content", fmt::format(" w{}", i)}}},
                     {"done", false}});
  lines.push_back({{"model", "m"},
                   {"done", true},
                   {"eval_count", kTokens},
                   {"eval_duration", 1'000'000'000},
                   {"prompt_eval_count", 5}});
  return lines;
}

void BM_LocalStream(benchmark::State& state) {
  Bench bench;
  support::FakeOllama server;
  bench.t.set("endpoint", server.url());
  server.chat(local_lines());
  bench.stream(state, "m");
}
BENCHMARK(BM_LocalStream)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Json> cloud_events() {
  std::vector<Json> events;
  events.reserve(kTokens + 1);
  for (std::size_t i = 0; i < kTokens; ++i)
    events.push_back({{"id", "c"},
                      {"object", "chat.completion.chunk"},
                      {"choices", Json::array({{{"index", 0},
                                                {"delta", {{"content", fmt::format(" w{}", i)}}},
                                                {"finish_reason", nullptr}}})}});
  events.push_back({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 5}}}});
  return events;
}

void BM_CloudStream(benchmark::State& state) {
  Bench bench;
  support::FakeOpenAi server("/v1");
  bench.t.set("providers", Json::array({{{"id", "p"},
                                         {"name", "P"},
                                         {"preset", "custom"},
                                         {"base_url", server.base_url()},
                                         {"enabled", true}}}));
  server.on("POST", "/v1/chat/completions", support::Reply::sse(cloud_events()).split(24));
  bench.stream(state, "p::m");
}
BENCHMARK(BM_CloudStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Posts `body` with the bare HTTP client and reads the whole reply.
bool post_and_read(net::Client& client, const std::string& url, const std::string& body) {
  std::size_t bytes = 0;
  auto reply = client.send({.method = net::Method::Post,
                            .url = url,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body,
                            .on_head = [](const net::Head&) { return true; },
                            .on_body =
                                [&](std::string_view chunk) {
                                  bytes += chunk.size();
                                  return true;
                                }});
  benchmark::DoNotOptimize(bytes);
  return reply.has_value();
}

// The same replies read by the bare HTTP client, for the ceiling of the fakes.
void transport(benchmark::State& state, const std::string& url) {
  net::Client client;
  for (auto _ : state)
    if (!post_and_read(client, url, "{}")) state.SkipWithError("transport failed");
  state.counters["tokens_per_second"] =
      benchmark::Counter(kTokens, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LocalTransportOnly(benchmark::State& state) {
  support::FakeOllama server;
  server.chat(local_lines());
  transport(state, server.url() + "/api/chat");
}
BENCHMARK(BM_LocalTransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloudTransportOnly(benchmark::State& state) {
  support::FakeOpenAi server("/v1");
  server.on("POST", "/v1/chat/completions", support::Reply::sse(cloud_events()).split(24));
  transport(state, server.base_url() + "/chat/completions");
}
BENCHMARK(BM_CloudTransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers every request with one prepared server-sent-events body, written in
// 64 KiB chunks as fast as the connection takes them.
class FastSseServer : public bench::Loopback {
public:
  explicit FastSseServer(std::string body) : body_(std::move(body)) {
    thread_ = std::thread([this] {
      for (int connection; (connection = accept_request()) >= 0; close(connection)) {
        write_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        for (std::size_t at = 0; at < body_.size(); at += 65536)
          write_all(connection, chunk(std::string_view(body_).substr(at, 65536)));
        write_all(connection, "0\r\n\r\n");
      }
    });
  }
  ~FastSseServer() {
    stop();
    thread_.join();
  }

private:
  std::string body_;
  std::thread thread_;
};

std::string sse_body(const std::vector<Json>& events) {
  std::string body;
  for (const Json& e : events)
    body += "data: " + types::dump(e) + "\n\n";
  return body + "data: [DONE]\n\n";
}

// The cloud stream against a server that is not the ceiling, and the bare
// client on the same server: the engine's rate beside its transport's.
void BM_CloudStreamFastServer(benchmark::State& state) {
  Bench bench;
  FastSseServer server(sse_body(cloud_events()));
  bench.t.set("providers", Json::array({{{"id", "p"},
                                         {"name", "P"},
                                         {"preset", "custom"},
                                         {"base_url", server.url() + "/v1"},
                                         {"enabled", true}}}));
  bench.stream(state, "p::m");
}
BENCHMARK(BM_CloudStreamFastServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloudTransportFastServer(benchmark::State& state) {
  FastSseServer server(sse_body(cloud_events()));
  transport(state, server.url() + "/v1/chat/completions");
}
BENCHMARK(BM_CloudTransportFastServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstEventAfterFirstByte(benchmark::State& state) {
  Bench bench;
  bench::TimedServer server;
  bench.t.set("endpoint", server.url());
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<Clock::rep> first_byte{0};
    std::thread serving([&] {
      const auto marked = server.serve_one(
          "", [] { std::this_thread::sleep_for(20ms); },
          R"({"message":{"content":"first"},"done":false})"
          "\n"
          R"({"done":true,"eval_count":1,"eval_duration":1})"
          "\n");
      first_byte = marked.time_since_epoch().count();
    });
    Clock::rep first_event = 0;
    ollama::chat_core_as(bench.t.app, "chat", "bench", "m", bench.messages, {},
                         [&](const types::ChatEvent&) {
                           if (!first_event) first_event = Clock::now().time_since_epoch().count();
                         });
    serving.join();
    const double us =
        std::chrono::duration<double, std::micro>(Clock::duration(first_event - first_byte.load()))
            .count();
    samples.push_back(us);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["first_event_median_us"] = samples[samples.size() / 2];
  state.counters["first_event_worst_us"] = samples.back();
}
BENCHMARK(BM_FirstEventAfterFirstByte)->Iterations(50)->Unit(benchmark::kMillisecond);

// One short reply to a conversation of range(0) messages: the engine (the
// request built from the messages, sent, and the reply streamed) beside the
// bare client posting the same request body, already built, to the same
// server: what the engine adds to the request the conversation makes.
std::vector<types::ChatMessage> conversation(std::size_t n) {
  std::vector<types::ChatMessage> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].role = i % 2 ? "assistant" : "user";
    out[i].content = i % 2 ? fmt::format("Reply {}. The **reader** keeps the open field and joins "
                                         "the next line to it, so a quoted value may span lines; "
                                         "only a closing quote ends it.\n\n- keep it open\n",
                                         i)
                           : fmt::format("Question {}: how is a line that ends inside a quoted "
                                         "field read?",
                                         i);
  }
  return out;
}

const std::vector<Json> kShortReply = {
    {{"message", {{"role", "assistant"}, {"content", "Noted."}}}, {"done", false}},
    {{"done", true}, {"eval_count", 2}, {"eval_duration", 1'000'000}, {"prompt_eval_count", 9}}};

void BM_LongChatReply(benchmark::State& state) {
  Bench bench;
  support::FakeOllama server;
  bench.t.set("endpoint", server.url());
  server.chat(kShortReply);
  bench.messages = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t events = 0;
    ollama::chat_core_as(bench.t.app, "chat", "bench", "m", bench.messages, {},
                         [&](const types::ChatEvent&) { ++events; });
    if (events != 2) state.SkipWithError("the reply was lost");
  }
}
BENCHMARK(BM_LongChatReply)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongChatReplyTransportOnly(benchmark::State& state) {
  support::FakeOllama server;
  server.chat(kShortReply);
  Json list = Json::array();
  for (const auto& m : conversation(static_cast<std::size_t>(state.range(0))))
    list.push_back({{"role", m.role}, {"content", m.content}});
  const std::string body = types::dump(Json{{"model", "m"},
                                            {"messages", std::move(list)},
                                            {"stream", true},
                                            {"options", Json::object()},
                                            {"keep_alive", "30m"}});
  net::Client client;
  for (auto _ : state)
    if (!post_and_read(client, server.url() + "/api/chat", body))
      state.SkipWithError("transport failed");
}
BENCHMARK(BM_LongChatReplyTransportOnly)
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef CORVANTHIS_PROGRAM

// A stored conversation of `n` messages: short questions and Markdown replies
// of a paragraph, a list and, every third one, a code block.
Json long_chat(const std::string& id, std::size_t n) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      messages.push_back({{"role", "user"},
                          {"content", fmt::format("Question {}: how should the parser treat a "
                                                  "line that ends inside a quoted field?",
                                                  i)}});
      continue;
    }
    std::string reply = fmt::format(
        "Reply {}. The **reader** keeps the open field and joins the next line to it, so a "
        "quoted value may span lines; only a closing quote followed by a separator or the end "
        "of the line ends it. A stray quote inside an unquoted field is kept as text.\n\n"
        "- keep the field open\n- join the next line with `\\n`\n- report an unclosed quote at "
        "the end of the input\n",
        i);
    if (i % 3 == 0)
      reply += "\n```cpp\nwhile (reader.next(line)) {\n  if (field.open()) field.join(line);\n"
               "  else fields.push_back(parse(line));\n}\n```\n";
    messages.push_back({{"role", "assistant"},
                        {"content", reply},
                        {"metrics",
                         {{"eval_count", 120},
                          {"tokens_per_second", 40.0},
                          {"time_to_first_token_ms", 200},
                          {"total_ms", 3000}}}});
  }
  return {{"id", id},
          {"title", fmt::format("Chat of {} messages", n)},
          {"model", "qwen3:8b"},
          {"messages", messages},
          {"created_at", "2026-01-01T00:00:00.000Z"},
          {"updated_at", fmt::format("2026-01-01T00:00:{:02}.000Z", n % 60)}};
}

// Page helpers: waiting on the page's own changes (not a timer), and the
// moment its layout is done.
constexpr const char* kPageHelpers = R"js(
  const until = (check) => new Promise((done) => {
    if (check()) return done();
    const o = new MutationObserver(() => { if (check()) { o.disconnect(); done(); } });
    o.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const laidOut = () => document.body.getBoundingClientRect().height;
  const rowCount = () => Number(document.querySelector('.msg-window')?.dataset.rows ?? -1);
  const settled = async () => { for (let i = 0; i < 3; i++) await Promise.resolve(); };
)js";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_WindowChat(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SetLabel("skipped: no display");
    for (auto _ : state) {
    }
    return;
  }
  support::TempDir dir("corvanthis-chat-bench");
  support::EnvGuard home("HOME", (dir / "home").string());
  support::EnvGuard data("XDG_DATA_HOME", (dir / "share").string());
  support::EnvGuard config("XDG_CONFIG_HOME", (dir / "config").string());
  support::EnvGuard automation("CORVANTHIS_AUTOMATION", "1");
  std::filesystem::create_directories(dir / "home");
  support::FakeOllama server;
  server.version("0.9.0");
  server.tags(Json::array({{{"name", "qwen3:8b"},
                            {"model", "qwen3:8b"},
                            {"size", 5'000'000'000},
                            {"modified_at", ""}}}));
  server.chat({{{"model", "qwen3:8b"},
                {"message", {{"role", "assistant"}, {"content", "Noted: the field stays open."}}},
                {"done", false}},
               {{"model", "qwen3:8b"},
                {"message", {{"role", "assistant"}, {"content", ""}}},
                {"done", true},
                {"eval_count", 7},
                {"eval_duration", 100'000'000},
                {"prompt_eval_count", 12}}});

  const bool smoke = bench::smoke();
  const int rounds = smoke ? 1 : 21;
  const int keys = smoke ? 1 : 5;
  const std::vector<std::size_t> sizes = {1000, 10};
  std::map<std::size_t, std::vector<double>> open, key, reply;
  std::map<std::size_t, double> first_open;

  for (auto _ : state) {
    webdriver::Session session(CORVANTHIS_PROGRAM, {});
    auto run = [&](const std::string& body) {
      Json r = session.run(std::string(kPageHelpers) + body);
      if (!r.value("ok", false)) throw std::runtime_error(r.dump());
      return r.value("v", Json());
    };
    try {
      run("for (let i = 0; i < 400 && typeof window.__CORVANTHIS__?.invoke !== 'function'; i++)"
          " await new Promise(r => setTimeout(r, 25));");
      run("await window.__CORVANTHIS__.invoke('set_setting', {key: 'endpoint', value: " +
          Json(server.url()).dump() + "});");
      for (std::size_t n : sizes)
        run("await window.__CORVANTHIS__.invoke('save_chat', {chat: " +
            long_chat(fmt::format("c{}", n), n).dump() + "});");
      session.post("/url", Json{{"url", "corvanthis://localhost/chat"}});
      run("await until(() => document.querySelectorAll('[data-testid=chat-open]').length === 2);");
      // The page loads its other pages a second after it starts.
      std::this_thread::sleep_for(3s);

      for (int round = 0; round < rounds + 1; ++round)
        for (std::size_t n : sizes) {
          const std::string id = fmt::format("c{}", n);
          // Opening: from the other chat to this one, drawn at its newest message.
          const double opened = run(R"js(
            const id = )js" + Json(id).dump() +
                                    R"js(;
            const t0 = performance.now();
            document.querySelector(`[data-testid=chat-open][data-chat="${id}"]`).click();
            await until(() => document.querySelector(`.msg-window[data-chat="${id}"]`) &&
              document.querySelector(`.msg-row[data-index="${rowCount() - 1}"]`));
            laidOut();
            return performance.now() - t0;)js")
                                    .get<double>();
          // Keystrokes: one character more each time, as typing gives them.
          const Json typed = run(R"js(
            const t = document.querySelector('[data-testid=chat-input]');
            const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
            const out = [];
            let text = '';
            // Ten keystrokes a timing, each handled and laid out before the
            // next: the page's clock counts whole milliseconds.
            for (let i = 0; i < )js" +
                                 std::to_string(keys) + R"js(; i++) {
              const t0 = performance.now();
              for (let k = 0; k < 10; k++) {
                text += 'abcdefghij'[k];
                set.call(t, text);
                t.dispatchEvent(new Event('input', { bubbles: true }));
                await settled();
                laidOut();
              }
              out.push((performance.now() - t0) / 10);
              await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
            }
            set.call(t, '');
            t.dispatchEvent(new Event('input', { bubbles: true }));
            await settled();
            return out;)js");
          // The reply round trip: Send to the reply drawn with its metrics.
          const double answered = run(R"js(
            const t = document.querySelector('[data-testid=chat-input]');
            const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
            set.call(t, 'And a field that holds only a quote?');
            t.dispatchEvent(new Event('input', { bubbles: true }));
            await settled();
            const before = rowCount();
            await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
            const t0 = performance.now();
            document.querySelector('[data-testid=chat-send]').click();
            await until(() => rowCount() === before + 2 && !document.querySelector('[data-testid=chat-streaming]') &&
              document.querySelector(`.msg-row[data-index="${before + 1}"] [data-testid=chat-metrics]`));
            laidOut();
            return performance.now() - t0;)js")
                                      .get<double>();

          // The first round warms the page up; its opening is the chat's
          // first in the session, before the page holds it.
          if (round == 0) {
            first_open[n] = opened;
            continue;
          }
          open[n].push_back(opened);
          for (const Json& ms : typed)
            key[n].push_back(ms.get<double>());
          reply[n].push_back(answered);
        }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    session.close();
  }
  for (auto [name, figures] :
       {std::pair{"open", &open}, std::pair{"keystroke", &key}, std::pair{"reply", &reply}}) {
    const double ours = median((*figures)[1000]), peer = median((*figures)[10]);
    // Each round's pair was taken in the same second: the median of their
    // ratios is not moved by the machine's speed drifting between rounds.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < (*figures)[1000].size() && i < (*figures)[10].size(); ++i)
      if ((*figures)[10][i] > 0) ratios.push_back((*figures)[1000][i] / (*figures)[10][i]);
    state.counters[fmt::format("{}_ms_1000", name)] = ours;
    state.counters[fmt::format("{}_ms_10", name)] = peer;
    state.counters[fmt::format("{}_ratio", name)] = peer > 0 ? ours / peer : 0;
    state.counters[fmt::format("{}_paired_ratio", name)] = median(ratios);
    std::printf("%-9s 1,000 messages %7.1f ms   10 messages %7.1f ms   %.2fx   paired %.2fx\n",
                name, ours, peer, peer > 0 ? ours / peer : 0, median(ratios));
  }
  // One reading each: the figure is noisy.
  std::printf("first open (one reading) 1,000 messages %5.1f ms   10 messages %5.1f ms\n",
              first_open[1000], first_open[10]);
}
BENCHMARK(BM_WindowChat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

#endif

} // namespace

BENCHMARK_MAIN();
