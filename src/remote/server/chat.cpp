#include "remote/server/chat.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <optional>

#include "core/state.h"
#include "http/events.h"
#include "ollama/cancel.h"
#include "ollama/chat_core/chat_core.h"
#include "remote/server/agents.h"
#include "remote/server/error.h"
#include "remote/server/router.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"

namespace remote::server {
namespace {

using namespace std::chrono_literals;
using Ready = std::move_only_function<void(std::optional<std::string>)>;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPairCheck = 500ms;
// Events closer together than this are sent together, held up to `kHold`.
constexpr auto kBurst = 50us;
constexpr std::chrono::milliseconds kHold = 1ms;
// How long a new chat waits for the one before it under its key to end,
// raising that one's flag every `kRaiseEvery` meanwhile.
constexpr std::chrono::milliseconds kEndWait = 5s;
constexpr std::chrono::milliseconds kRaiseEvery = 20ms;

namespace rec = types::record;
constexpr auto kWireFields = std::tuple{
    rec::required("role", &WireMessage::role),
    rec::required("content", &WireMessage::content),
};
constexpr auto kChatFields = std::tuple{
    rec::with_default("chat_id", &ChatReq::chat_id),
    rec::required("model", &ChatReq::model),
    rec::required("messages", &ChatReq::messages),
};
constexpr auto kCancelFields = std::tuple{rec::required("chat_id", &CancelReq::chat_id)};

std::string event_data(const types::ChatEvent& event) {
  try {
    return types::dump(types::to_json(event));
  } catch (const std::exception&) {
    return "{}";
  }
}

// The unbounded queue between the engine's task (the sending end) and the
// event stream (the receiving end), with how each end stands: the events
// as the stream writes them, one text, so that the stream takes all that
// waits at once. The sink never blocks, so a slow phone never slows the
// model call. An event that follows the one before within `kBurst` waits up
// to `kHold` for more, so that a fast reply is not written (and the stream
// woken) once per event.
class Feed : public std::enable_shared_from_this<Feed> {
public:
  Feed(std::shared_ptr<const Ctx> ctx, std::string device_id, std::string key)
      : ctx_(std::move(ctx)), device_id_(std::move(device_id)), key_(std::move(key)) {}

  // From the engine: false once the stream is gone.
  bool push(const types::ChatEvent& event) {
    std::string data = event_data(event);
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      const auto now = Clock::now();
      const bool burst = now - last_push_ < kBurst;
      last_push_ = now;
      if (!waiting_ || burst || !queued_.empty()) {
        queued_ += "data: ";
        queued_ += data;
        queued_ += "\n\n";
        if (waiting_) hold_locked();
        return true;
      }
      ready = std::move(waiting_);
      waiting_ = nullptr;
    }
    ready(std::move(data));
    return true;
  }

  // The engine returned: the stream ends once it has sent what is queued.
  void sender_done() {
    Ready ready;
    std::optional<std::string> data;
    {
      std::lock_guard lock(mutex_);
      sender_done_ = true;
      tick_.cancel();
      if (waiting_) {
        ready = std::move(waiting_);
        waiting_ = nullptr;
        data = take_first_locked();
      }
    }
    if (ready) ready(std::move(data));
  }

  void next(Ready ready) {
    std::unique_lock lock(mutex_);
    if (!queued_.empty()) {
      auto data = take_first_locked();
      lock.unlock();
      return ready(std::move(data));
    }
    if (receiver_gone_ || sender_done_) {
      lock.unlock();
      return ready(std::nullopt);
    }
    waiting_ = std::move(ready);
  }

  // The queued events, whole, until about `limit` bytes.
  void append_ready(std::string& piece, std::size_t limit) {
    std::lock_guard lock(mutex_);
    const std::size_t room = limit > piece.size() ? limit - piece.size() : 0;
    if (queued_.size() <= room) {
      piece += queued_;
      queued_.clear();
      return;
    }
    const auto end = queued_.find("\n\n", room == 0 ? 0 : room - 1) + 2;
    piece.append(queued_, 0, end);
    queued_.erase(0, end);
  }

  // The stream is dropped (the phone went away, or the reply was sent):
  // a reply still running is cancelled.
  void receiver_gone() { end_receiver(); }

  // Checks the device's pairing now and every 500 ms while the reply runs;
  // an unpaired device cancels the reply and ends the stream.
  void check_pairing() {
    if (!ctx_->auth->is_paired(device_id_)) return end_receiver(true);
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || sender_done_) return;
    std::weak_ptr<Feed> weak = weak_from_this();
    tick_ = ctx_->runtime->after(kPairCheck, [weak] {
      if (auto self = weak.lock()) self->check_pairing();
    });
  }

private:
  // The first queued event's data (the others follow through
  // `append_ready`), or nothing when none is queued.
  std::optional<std::string> take_first_locked() {
    if (queued_.empty()) return std::nullopt;
    const auto end = queued_.find("\n\n");
    std::string data = queued_.substr(6, end - 6);
    queued_.erase(0, end + 2);
    return data;
  }

  // Hands the queued events to the waiting stream after `kHold`.
  void hold_locked() {
    if (held_) return;
    held_ = true;
    std::weak_ptr<Feed> weak = weak_from_this();
    flush_ = ctx_->runtime->after(kHold, [weak] {
      auto self = weak.lock();
      if (!self) return;
      Ready ready;
      std::optional<std::string> data;
      {
        std::lock_guard lock(self->mutex_);
        self->held_ = false;
        if (!self->waiting_ || self->queued_.empty()) return;
        ready = std::move(self->waiting_);
        self->waiting_ = nullptr;
        data = self->take_first_locked();
      }
      ready(std::move(data));
    });
  }

  void end_receiver(bool end_stream = false) {
    Ready ready;
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return;
      receiver_gone_ = true;
      running = !sender_done_;
      queued_.clear();
      tick_.cancel();
      flush_.cancel();
      if (end_stream) ready = std::move(waiting_);
      waiting_ = nullptr;
    }
    // After the engine returned, the key may belong to a newer chat.
    if (running) ollama::set_cancel(ctx_->host->state(), key_);
    if (ready) ready(std::nullopt);
  }

  std::shared_ptr<const Ctx> ctx_;
  std::string device_id_, key_;
  std::mutex mutex_;
  std::string queued_;
  Ready waiting_;
  rt::Timer tick_, flush_;
  Clock::time_point last_push_{};
  bool held_ = false;
  bool sender_done_ = false, receiver_gone_ = false;
};

class FeedSource final : public http::EventSource {
public:
  explicit FeedSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  ~FeedSource() override { feed_->receiver_gone(); }
  void next(Ready ready) override { feed_->next(std::move(ready)); }
  void append_ready(std::string& piece, std::size_t limit) override {
    feed_->append_ready(piece, limit);
  }

private:
  std::shared_ptr<Feed> feed_;
};

std::optional<double> temperature_of(const std::optional<types::Json>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::uint64_t> num_ctx_of(const std::optional<types::Json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// A reference with text on both sides of its first "::" names a cloud model.
bool cloud_ref(std::string_view model) {
  const auto at = model.find("::");
  return at != std::string_view::npos && at != 0 && at + 2 != model.size();
}

// Takes the key for a new call: an earlier call under it is cancelled and
// awaited first (it may not have registered its flag yet, so the flag is
// raised until the call has returned).
ChatCalls::Call take_key(const Ctx& ctx, const std::string& key) {
  ChatCalls::Call call;
  std::optional<rt::CancelFlag> before;
  {
    std::lock_guard lock(ctx.chats->mutex);
    auto [it, fresh] = ctx.chats->running.try_emplace(key, call);
    if (!fresh) {
      before = it->second.ended;
      it->second = call;
    }
  }
  if (before) {
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    do
      ollama::set_cancel(ctx.host->state(), key);
    while (!before->wait_for(kRaiseEvery) && std::chrono::steady_clock::now() < deadline);
  }
  return call;
}

void release_key(const Ctx& ctx, const std::string& key, const ChatCalls::Call& call) {
  {
    std::lock_guard lock(ctx.chats->mutex);
    auto it = ctx.chats->running.find(key);
    if (it != ctx.chats->running.end() && it->second.ended.raised() == call.ended.raised())
      ctx.chats->running.erase(it);
  }
  call.ended.cancel();
}

} // namespace

std::string chat_key(std::string_view device_id, std::string_view chat_id) {
  return fmt::format("remote:{}:{}", device_id, safe_id(chat_id).value_or("chat"));
}

http::Response chat(std::shared_ptr<const Ctx> ctx, const http::Routed& routed) {
  const auto& device = device_of(routed);
  auto body = http::json_body<ChatReq>(routed);
  if (!body) return std::move(body.error());
  auto refuse = [](std::string_view text) { return error_response(ApiError::make(400, text)); };
  const std::string model(text::trim(body->model));
  if (model.empty() || model.size() > 200) return refuse("Choose a model first.");
  if (body->messages.empty() || body->messages.size() > 200)
    return refuse("Send between 1 and 200 messages.");
  auto& app = ctx->host->state();
  std::vector<types::ChatMessage> conversation;
  conversation.reserve(body->messages.size() + 1);
  if (auto prompt = store::setting(*app.db, "system_prompt");
      prompt && prompt->is_string() && !text::trim(prompt->get_ref<const std::string&>()).empty())
    conversation.push_back({.role = "system", .content = prompt->get<std::string>()});
  for (auto& message : body->messages) {
    if (message.role != "user" && message.role != "assistant")
      return refuse("Messages must be from the user or the assistant.");
    conversation.push_back({.role = message.role, .content = std::move(message.content)});
  }
  if (conversation.back().role != "user") return refuse("The last message must be yours.");
  const types::ChatOptions options{
      .temperature = temperature_of(store::setting(*app.db, "temperature")),
      .num_ctx = num_ctx_of(store::setting(*app.db, "num_ctx")),
      .think = std::nullopt,
  };
  const std::string key = chat_key(device.id, body->chat_id);
  store::log(*app.db, "info", "remote",
             fmt::format("[{}] chat with {}{}", device.name, plain(model, 120),
                         cloud_ref(model) ? " (sent to a cloud provider)" : ""));

  auto call = take_key(*ctx, key);
  auto feed = std::make_shared<Feed>(ctx, device.id, key);
  const bool started = ctx->runtime->spawn(
      [ctx, feed, call, key, model, conversation = std::move(conversation), options] {
        auto& state = ctx->host->state();
        if (call.cancel_asked) {
          // Cancelled while the earlier reply wound down: nothing was asked.
          feed->push(types::ChatEvent::Done{});
        } else {
          bool raised = false;
          ollama::chat_core_as(state, "chat", key, model, conversation, options,
                               [&](const types::ChatEvent& event) {
                                 // A cancel that came before the engine held the key.
                                 if (call.cancel_asked && !raised) {
                                   raised = true;
                                   ollama::set_cancel(state, key);
                                 }
                                 if (!feed->push(event)) ollama::set_cancel(state, key);
                               });
        }
        release_key(*ctx, key, call);
        feed->sender_done();
      });
  if (!started) {
    release_key(*ctx, key, call);
    feed->sender_done();
  }
  feed->check_pairing();
  http::Response response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}};
  response.body = http::event_stream(*ctx->runtime, std::make_unique<FeedSource>(feed));
  return response;
}

http::Response chat_cancel(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<CancelReq>(routed);
  if (!body) return std::move(body.error());
  const std::string key = chat_key(device_of(routed).id, body->chat_id);
  {
    std::lock_guard lock(ctx.chats->mutex);
    if (auto it = ctx.chats->running.find(key); it != ctx.chats->running.end())
      it->second.cancel_asked.cancel();
  }
  ollama::set_cancel(ctx.host->state(), key);
  return json_response(200, {{"ok", true}});
}

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::WireMessage, std::string>
read<remote::server::WireMessage>(const Json& value) {
  return types::record::read<remote::server::WireMessage>(
      value, {.name = "WireMessage", .positional_min = 2}, remote::server::kWireFields);
}
template <>
std::expected<remote::server::ChatReq, std::string>
read<remote::server::ChatReq>(const Json& value) {
  return types::record::read<remote::server::ChatReq>(
      value, {.name = "ChatReq", .positional_min = 3}, remote::server::kChatFields);
}
template <>
std::expected<remote::server::CancelReq, std::string>
read<remote::server::CancelReq>(const Json& value) {
  return types::record::read<remote::server::CancelReq>(
      value, {.name = "CancelReq", .positional_min = 1}, remote::server::kCancelFields);
}
} // namespace types
