// The queue of open approvals as the phone sees and answers it.
#include <fmt/format.h>

#include "approvals/approvals.h"
#include "core/state.h"
#include "remote/server/agents.h"
#include "remote/server/router.h"
#include "store/settings.h"
#include "types/record.h"

namespace remote::server {
namespace {

namespace rec = types::record;
// Both fields are required, so a body without `allow` is refused instead of counting as a denial
// through the struct's default of false.
constexpr auto kResolveFields = std::tuple{
    rec::required("id", &ResolveReq::id),
    rec::required("allow", &ResolveReq::allow),
};

} // namespace

// `out` starts as an array, so an empty queue is sent as [] and not as null.
http::Response approvals_list(const Ctx& ctx, const http::Routed&) {
  types::Json out = types::Json::array();
  for (const auto& item : approvals::list(ctx.host->state()))
    out.push_back(to_json(item));
  return json_response(200, out);
}

// The label and the answer both come from one snapshot of the queue, so the log names the item
// that was resolved. An id not in the snapshot leaves the label empty.
http::Response approvals_resolve(const Ctx& ctx, const http::Routed& routed) {
  auto body = http::json_body<ResolveReq>(routed);
  if (!body) return std::move(body.error());
  auto& app = ctx.host->state();
  const auto items = approvals::list(app);
  std::string label;
  for (const auto& item : items)
    if (item.id == body->id)
      label = fmt::format("{} ({})", plain(item.tool, 60), plain(item.source, 120));
  auto resolved = approvals::resolve_in(items, body->id, body->allow, app);
  if (!resolved) return error_response(ApiError::make(409, resolved.error()));
  // Reached only once the answer has taken effect; a 409 logs nothing here. Allowing tool "shell"
  // from source "Run 7" on device "Phone" logs "[Phone] approved shell (Run 7)".
  store::log(*app.db, "info", "remote",
             fmt::format("[{}] {} {}", device_of(routed).name, body->allow ? "approved" : "denied",
                         label));
  return json_response(200, {{"ok", true}});
}

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::ResolveReq, std::string>
read<remote::server::ResolveReq>(const Json& value) {
  return types::record::read<remote::server::ResolveReq>(
      value, {.name = "ResolveReq", .positional_min = 2}, remote::server::kResolveFields);
}
} // namespace types
