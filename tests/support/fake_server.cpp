/*
 * Runs an HTTP server on a free loopback port in its own thread and answers with prepared replies.
 * Each request is logged, then answered by the next scripted Reply for its method and path, else
 * by a standing handler, else with 404. Reply's methods only describe a body and its timing;
 * Impl::handle carries them out. One mutex guards the script, handlers, log and closing flag, and
 * stop() uses that flag to wake replies that are waiting. The service fakes at the end build JSON
 * and register it through on() or on_each().
 */
#include "support/fake_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace support {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces)
    out += p;
  return out;
}

} // namespace

Reply Reply::json(const Json& body, int status) {
  Reply r;
  r.status = status;
  r.chunks = {body.dump()};
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  if (!body.empty()) r.chunks = {std::move(body)};
  return r;
}

// Each line is its own chunk, so two or more lines are sent as separate writes instead of one
// body.
Reply Reply::ndjson(const std::vector<Json>& lines) {
  Reply r;
  r.content_type = "application/x-ndjson";
  for (const auto& line : lines)
    r.chunks.push_back(line.dump() + "\n");
  return r;
}

Reply Reply::sse(const std::vector<Json>& events, bool done) {
  Reply r;
  r.content_type = "text/event-stream";
  for (const auto& e : events)
    r.chunks.push_back("data: " + e.dump() + "\n\n");
  if (done) r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

// The request stays open until the server stops; handle then sets status 503.
Reply Reply::hang() {
  Reply r;
  r.never_respond = true;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Cuts the joined body again without regard to lines or events: "abcde" split by 2 gives "ab",
// "cd", "e". bytes must be above zero, or the loop never advances.
Reply& Reply::split(std::size_t bytes) {
  std::string body = join(chunks);
  chunks.clear();
  for (std::size_t at = 0; at < body.size(); at += bytes)
    chunks.push_back(body.substr(at, bytes));
  return *this;
}

Reply& Reply::wait(Millis before_head) {
  delay = before_head;
  return *this;
}

// Counts all sendings of the last chunk, not the extra ones: chunks a, b with 3 give a, b, b, b.
Reply& Reply::repeat_last(std::size_t times) {
  last_times = times;
  return *this;
}

// The pause falls between chunks; the first goes out at once, after any wait().
Reply& Reply::pace(Millis between_chunks) {
  chunk_delay = between_chunks;
  return *this;
}

// After the last chunk the connection stays open without an end mark until the server stops.
Reply& Reply::then_stall() {
  stall = true;
  return *this;
}

// Gives the first match; header names are compared without regard to case.
std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Throws if the body is not valid JSON.
Json Received::json() const {
  return Json::parse(body);
}

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable closing_cv;
  bool closing = false;
  struct Route {
    std::vector<Reply> replies;
    bool last_served = false; // the one remaining reply has answered already
  };
  std::map<std::string, Route> script; // "METHOD PATH" -> replies
  std::map<std::string, FakeServer::Handler> handlers;
  std::vector<Received> log;
  std::atomic<std::size_t> dropped{0};

  // Waits for `d`; false when the server is closing.
  bool pause(Millis d) {
    std::unique_lock lock(mutex);
    // wait_for returns the condition's value, so a full wait gives true and a wake-up by stop()
    // gives false.
    return !closing_cv.wait_for(lock, d, [&] { return closing; });
  }
  void hold() {
    std::unique_lock lock(mutex);
    closing_cv.wait(lock, [&] { return closing; });
  }

  // Replies are used up in order, but the last one stays: with A and B scripted, requests get A,
  // B, B and so on. Marking it as served lets on() start a new script.
  std::optional<Reply> next(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = script.find(key);
    if (it == script.end() || it->second.replies.empty()) return std::nullopt;
    auto& replies = it->second.replies;
    Reply r = replies.front();
    if (replies.size() > 1)
      replies.erase(replies.begin());
    else
      it->second.last_served = true;
    return r;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Received got{.method = req.method, .path = req.path, .headers = {}, .body = req.body};
    for (const auto& [k, v] : req.headers)
      got.headers.emplace_back(k, v);
    for (const auto& [name, part] : req.files)
      got.form.push_back({.name = part.name,
                          .filename = part.filename,
                          .content_type = part.content_type,
                          .content = part.content});
    // Rebuilt from decoded parameters, which httplib keeps sorted by name: "b=2&a=1" is logged as
    // "a=1&b=2".
    for (const auto& [k, v] : req.params)
      got.query += (got.query.empty() ? "" : "&") + k + "=" + v;
    {
      // Logged before any reply is chosen, so requests that hang or get 404 are counted as well.
      std::lock_guard lock(mutex);
      log.push_back(got);
    }
    const std::string key = req.method + " " + req.path;
    std::optional<Reply> reply = next(key);
    if (!reply) {
      // The handler is copied out and called without the lock, so it can call on() or requests()
      // itself without deadlock.
      FakeServer::Handler handler;
      {
        std::lock_guard lock(mutex);
        if (auto it = handlers.find(key); it != handlers.end()) handler = it->second;
      }
      if (handler) reply = handler(got);
    }
    if (!reply) {
      res.status = 404;
      res.set_content(Json{{"error", "no reply scripted for " + key}}.dump(), "application/json");
      return;
    }
    if (reply->never_respond) {
      hold();
      res.status = 503;
      return;
    }
    if (reply->delay.count() > 0 && !pause(reply->delay)) return;
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers)
      res.set_header(k, v);
    // A single plain chunk goes out as a whole body. Pauses, stalls and repeats need the chunked
    // provider, which controls each write.
    const bool streamed = reply->chunks.size() > 1 || reply->chunk_delay.count() > 0 ||
                          reply->stall || reply->last_times > 1;
    if (!streamed) {
      res.set_content(join(reply->chunks), reply->content_type);
      return;
    }
    // The provider runs after handle has returned, so the reply must be owned by the lambda.
    auto r = std::make_shared<Reply>(std::move(*reply));
    res.set_chunked_content_provider(r->content_type, [this, r](size_t, httplib::DataSink& sink) {
      // The last chunk counts last_times times: 2 chunks with last_times 3 make 2 - 1 + 3 = 4
      // pieces, and the min below keeps indexes 2 and 3 on chunk 1.
      const std::size_t pieces = r->chunks.empty() ? 0 : r->chunks.size() - 1 + r->last_times;
      for (std::size_t i = 0; i < pieces; ++i) {
        const std::string& piece = r->chunks[std::min(i, r->chunks.size() - 1)];
        if (i > 0 && r->chunk_delay.count() > 0 && !pause(r->chunk_delay)) return false;
        if (!sink.write(piece.data(), piece.size())) {
          // A failed write means the client has gone; tests read this count through dropped().
          ++dropped;
          return false;
        }
      }
      if (r->stall) {
        hold();
        // Returning false breaks off the response, so the client sees a cut body instead of a
        // normal end.
        return false;
      }
      sink.done();
      return true;
    });
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  // Each connection carries one request, so idle kept-alive connections do not occupy the server's
  // worker threads.
  impl_->server.set_keep_alive_max_count(1);
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  // Binding before the thread starts makes the port known to url() as soon as the constructor
  // returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits for the listening loop, so a test can send its first request straight away.
  while (!impl_->server.is_running())
    std::this_thread::sleep_for(Millis(1));
}

FakeServer::~FakeServer() {
  stop();
}

// closing is set and announced first, because handlers blocked in hold() or pause() would
// otherwise keep the server thread from finishing. A second call is harmless: joinable() is false
// by then. A derived class whose handlers use its own members has to call this in its own
// destructor.
void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->closing_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->script[method + " " + path];
  // Once the last reply has been served, a new one replaces the script; before that, it joins the
  // queue.
  if (route.last_served) route = {};
  route.replies.push_back(std::move(reply));
}

// Reached only for routes without scripted replies, since the last scripted reply never leaves its
// queue.
void FakeServer::on_each(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[method + " " + path] = std::move(handler);
}

std::size_t FakeServer::dropped() const {
  return impl_->dropped.load();
}

std::vector<Received> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

Received FakeServer::last() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->log.empty()) throw std::runtime_error("no request received");
  return impl_->log.back();
}

// path is compared without the query string, which is logged separately.
std::size_t FakeServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return std::count_if(impl_->log.begin(), impl_->log.end(),
                       [&](const Received& r) { return r.method == method && r.path == path; });
}

void FakeOllama::version(const std::string& version) {
  on("GET", "/api/version", Reply::json({{"version", version}}));
}
void FakeOllama::tags(const Json& models) {
  on("GET", "/api/tags", Reply::json({{"models", models}}));
}
void FakeOllama::show(const Json& reply) {
  on("POST", "/api/show", Reply::json(reply));
}
void FakeOllama::chat(const std::vector<Json>& lines) {
  on("POST", "/api/chat", Reply::ndjson(lines));
}
void FakeOllama::pull(const std::vector<Json>& lines) {
  on("POST", "/api/pull", Reply::ndjson(lines));
}
// Makes a repeatable vector from word counts: each lower-cased word is hashed to one slot, which
// grows by 1. "Hi, hi" puts 2.0 in a single slot, and texts that share words get similar vectors.
// dim must not be zero if the text has any words.
std::vector<float> FakeOllama::embedding(const std::string& text, std::size_t dim) {
  std::vector<float> v(dim, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : word)
      h = (h ^ c) * 1099511628211ull;
    v[h % dim] += 1.0f;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c))
      word += static_cast<char>(std::tolower(c));
    else
      flush();
  }
  // Counts a word that runs up to the end of the text.
  flush();
  return v;
}

void FakeOllama::embed(EmbedScript script) {
  // script is captured by value because the handler outlives this call.
  on_each("POST", "/api/embed", [script](const Received& request) {
    Reply reply;
    if (script.status != 200) {
      reply = Reply::json({{"error", script.error}}, script.status);
    } else {
      const Json body = request.json();
      Json vectors = Json::array();
      for (const Json& text : body["input"])
        vectors.push_back(embedding(text.get<std::string>(), script.dim));
      reply = Reply::json({{"model", body["model"]}, {"embeddings", vectors}});
    }
    return reply.wait(script.delay);
  });
}

// Arguments stay a JSON object here. The inner braces of "tool_calls" make an array with one
// object, as their single element is not a key and value pair.
Json FakeOllama::call_reply(const std::string& name, const Json& arguments) {
  return {{"message",
           {{"role", "assistant"},
            {"content", ""},
            {"tool_calls", {{{"function", {{"name", name}, {"arguments", arguments}}}}}}}},
          {"done", true}};
}

Json FakeOllama::text_reply(const std::string& content) {
  return {{"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
}

void FakeOllama::deleted() {
  on("DELETE", "/api/delete", Reply::text("", 200));
}

FakeOpenAi::FakeOpenAi(std::string base_path) : base_path_(std::move(base_path)) {}

void FakeOpenAi::completion(Reply reply) {
  on("POST", base_path_ + "/chat/completions", std::move(reply));
}
void FakeOpenAi::completion(const Json& reply) {
  completion(Reply::json(reply));
}
void FakeOpenAi::stream(const std::vector<Json>& chunks) {
  completion(Reply::sse(chunks));
}
void FakeOpenAi::models(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids)
    data.push_back({{"id", id}, {"object", "model"}});
  on("GET", base_path_ + "/models", Reply::json({{"object", "list"}, {"data", data}}));
}

void FakeOpenAi::images(Reply reply) {
  on("POST", base_path_ + "/images/generations", std::move(reply));
}
void FakeOpenAi::edits(Reply reply) {
  on("POST", base_path_ + "/images/edits", std::move(reply));
}
Json FakeOpenAi::b64_images(const std::vector<std::string>& base64) {
  Json data = Json::array();
  for (const auto& b : base64)
    data.push_back({{"b64_json", b}});
  return {{"data", data}};
}

void FakeSdWebUi::models(const Json& list) {
  on("GET", "/sdapi/v1/sd-models", Reply::json(list));
}
void FakeSdWebUi::options(const Json& values) {
  on("GET", "/sdapi/v1/options", Reply::json(values));
}
void FakeSdWebUi::draws(const std::vector<std::string>& base64) {
  draws(Reply::json({{"images", base64}}));
}
// Both drawing routes get the same reply but keep separate queues: after A and B are scripted, the
// first request to each route gets A.
void FakeSdWebUi::draws(Reply reply) {
  on("POST", kTxt2Img, reply);
  on("POST", kImg2Img, std::move(reply));
}
void FakeSdWebUi::progress(const Json& reply) {
  on("GET", "/sdapi/v1/progress", Reply::json(reply));
}
void FakeSdWebUi::interrupt() {
  // The body is the JSON text null, not an empty one.
  on("POST", "/sdapi/v1/interrupt", Reply::json(nullptr));
}

FakeGemini::FakeGemini(std::string version) : version_(std::move(version)) {}
std::string FakeGemini::path(const std::string& model) const {
  return version_ + "/models/" + model + ":generateContent";
}
void FakeGemini::generate(const std::string& model, Reply reply) {
  on("POST", path(model), std::move(reply));
}
Json FakeGemini::image_reply(const std::string& base64, const std::string& mime) {
  return {{"candidates",
           Json::array(
               {{{"content",
                  {{"parts",
                    Json::array({{{"inlineData", {{"mimeType", mime}, {"data", base64}}}}})}}}}})}};
}

// The token counts are fixed, 10 + 5 = 15, whatever the content.
Json FakeOpenAi::text_reply(const std::string& content) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", content}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

} // namespace support
