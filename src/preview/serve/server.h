// The static preview server of one project folder: plain HTTP/1.1 on
// 127.0.0.1, GET and HEAD only, every target under the server's random path
// token, the Host naming the loopback address and the server's own port, and
// nothing served from outside the folder. Files go out exactly as on disk.
//
// Path resolution and file metadata run on the runtime's blocking pool; file
// bodies are read there one chunk of at most 64 KiB at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/sync.h"
#include "http/server.h"

namespace rt {
class Runtime;
}

namespace preview::serve {

inline constexpr std::size_t kConnections = 64;
inline constexpr std::size_t kRequests = 32;
inline constexpr std::size_t kChunk = 64 * 1024;

// One server's context, shared by the registry entry and every request in
// progress. Only `last` changes after creation.
struct Ctx {
  std::filesystem::path root; // canonical
  std::string token;          // 32 lowercase hexadecimal digits
  std::shared_ptr<rt::Permits> permits = rt::Permits::make(kRequests);
  std::uint16_t port = 0;

  using Clock = std::chrono::steady_clock;
  void touch(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(last_mutex);
    last = now;
  }
  Clock::time_point last_used() const {
    std::lock_guard lock(last_mutex);
    return last;
  }

  mutable std::mutex last_mutex;
  Clock::time_point last = Clock::now();
};

// The one catch-all route to `handle`.
std::shared_ptr<const http::Router> router(std::shared_ptr<Ctx> ctx, rt::Runtime& runtime);

// Serves `listener` (bound to 127.0.0.1, on the runtime's I/O context) with
// at most 64 connections until `stop` stops.
void run(rt::Runtime& runtime, boost::asio::ip::tcp::acceptor listener,
         std::shared_ptr<const http::Router> router, rt::StopReceiver stop);

// The request handler.
void handle(const std::shared_ptr<Ctx>& ctx, rt::Runtime& runtime, http::Request request,
            http::Respond respond);

// What a request path names.
struct Listing {
  bool operator==(const Listing&) const = default;
};
// A canonical file path under the root, the root's file list, or a status
// (404).
using Resolution = std::variant<std::filesystem::path, Listing, unsigned>;

// File-system work only: run it on a blocking worker.
Resolution resolve_path(const std::filesystem::path& root, std::string_view token,
                        std::string_view path);

// The response for a resolved file, its body holding the request permit
// until it has been sent. Opens and reads the file: run it on a blocking
// worker.
http::Response serve_file(const std::filesystem::path& path, std::optional<std::string_view> range,
                          bool head, rt::Permit permit, rt::Runtime& runtime);

// Whether `file_body` reads its first chunk at once, on the calling thread
// (which must then be a blocking worker).
enum class Prefetch { None, FirstChunk };

// The body over an open file descriptor (owned from now on), from its
// current offset: `remaining` bytes at most, one chunk of at most 64 KiB in
// memory, each read on the blocking pool. The permit is released when the
// body ends or is dropped.
std::unique_ptr<http::Stream> file_body(int fd, std::uint64_t remaining, rt::Permit permit,
                                        rt::Runtime& runtime, Prefetch prefetch = Prefetch::None);

} // namespace preview::serve
