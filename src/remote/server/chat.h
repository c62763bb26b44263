// The phone's chat: one model reply, local or cloud, streamed as server-sent
// events through the shared chat engine with the user's chat settings, under
// a cancel key of the calling device's own. Nothing of the conversation is
// stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.h"
#include "remote/server/context.h"

namespace remote::server {

// One message of the phone's conversation: "user" or "assistant".
struct WireMessage {
  std::string role;
  std::string content;
};

// The body of POST /api/chat.
struct ChatReq {
  std::string chat_id; // names only the cancel key
  std::string model;
  std::vector<WireMessage> messages;
};

// The body of POST /api/chat/cancel.
struct CancelReq {
  std::string chat_id;
};

// "remote:{device id}:{chat id}", the chat id as `safe_id` takes it, else
// "remote:{device id}:chat".
std::string chat_key(std::string_view device_id, std::string_view chat_id);

// POST /api/chat: the reply's events, one "data:" line each, until the
// engine ends the reply or the device is unpaired. A second chat of the
// device under the same key first ends the one before (with its done event).
http::Response chat(std::shared_ptr<const Ctx> ctx, const http::Routed& routed);
// POST /api/chat/cancel: ends the reply under the key, if any, with its done
// event; {"ok":true} either way.
http::Response chat_cancel(const Ctx& ctx, const http::Routed& routed);

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::WireMessage, std::string>
read<remote::server::WireMessage>(const Json&);
template <>
std::expected<remote::server::ChatReq, std::string> read<remote::server::ChatReq>(const Json&);
template <>
std::expected<remote::server::CancelReq, std::string> read<remote::server::CancelReq>(const Json&);
} // namespace types
