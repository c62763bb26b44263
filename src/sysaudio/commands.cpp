/*
 * Registers the start and stop commands and turns their outcomes into answers. Both handlers take
 * the session id from the arguments and make the capture call through run_blocking, since a start
 * waits until the capture runs or has failed. After a start the frames flow past the handler,
 * straight from the capture to the caller's channel.
 */
#include "sysaudio/commands.h"

#include "core/dispatcher.h"
#include "core/rt.h"
#include "sysaudio/capture.h"

namespace sysaudio {

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  dispatcher.add({.name = "sysaudio_start",
                  .runs = shell::Runs::Task,
                  .params = {{.key = "sessionId", .kind = Kind::Uint32},
                             {.key = "onFrame", .kind = Kind::FrameChannel}},
                  .raw_body = [](shell::Context& ctx) -> shell::Answer {
                    const auto id = std::uint32_t(ctx.args.uint64("sessionId"));
                    shell::Channel channel = ctx.args.channel("onFrame");
                    auto started =
                        ctx.runtime.run_blocking([&]() -> std::expected<StartInfo, SysAudioError> {
                          try {
                            // The lambda holds its own copy of the channel, because frames keep
                            // coming after this handler has returned.
                            return start(id, [channel](std::span<const std::uint8_t> frame) {
                              return channel.send_frame(frame);
                            });
                          } catch (const std::exception& e) {
                            return std::unexpected(failed(e.what()));
                          }
                        });
                    // This error is an object, so the command answers through a raw body; the stop
                    // command's error is plain text.
                    if (!started) return {.ok = false, .value = to_json(started.error())};
                    return {.ok = true, .value = to_json(*started)};
                  }});
  dispatcher.add({.name = "sysaudio_stop",
                  .runs = shell::Runs::Task,
                  .params = {{.key = "sessionId", .kind = Kind::Uint32}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    const auto id = std::uint32_t(ctx.args.uint64("sessionId"));
                    auto stopped = ctx.runtime.run_blocking([id] { return stop(id); });
                    if (!stopped) return std::unexpected(std::move(stopped.error()));
                    return shell::Json(nullptr);
                  }});
}

} // namespace sysaudio
