/*
 * Answers a request in two stages. `handle` checks the method, headers and host on the calling
 * thread and takes a request permit; a blocking worker then resolves the path and builds an error,
 * the root's list or a file answer. For a file sent by GET, the permit and the open descriptor
 * move into a `FileState`, from which `FileBody` hands out chunks until the data ends, so a slow
 * download keeps its permit while it runs. `Pending` keeps the response callback reachable both
 * from the worker and from the branch taken when the pool refuses the job.
 */
#include "preview/serve/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "agent/paths.h"
#include "bounded/bounded.h"
#include "core/rt.h"
#include "preview/serve/response.h"
#include "text/text.h"

namespace preview::serve {
namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
namespace {

// Space to tilde, and tabs.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" must start a two-digit hexadecimal escape; "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4" the second digit's index, 2, equals the size,
    // so the whole text is refused. "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Owns a file descriptor.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// The state of one file body; shared with the read in flight, so a body
// dropped mid-read is freed only when that read has finished.
struct FileState {
  Fd fd;
  std::uint64_t remaining;
  rt::Permit permit;
  // Each data piece points into this buffer and holds only until the next read overwrites it, so
  // reads must follow one another and never overlap.
  std::vector<char> buffer;
  // Whether the file system reads cached data without waiting (RWF_NOWAIT).
  bool nowait = true;

  // One read into the buffer, from the file's current offset.
  http::Piece read() { return *read_with(0); }

  // One read only when the data is in the page cache, so that it cannot block:
  // nothing when it would have to wait for the disk.
  std::optional<http::Piece> read_cached() {
    if (!nowait) return std::nullopt;
    return read_with(RWF_NOWAIT);
  }

private:
  std::optional<http::Piece> read_with(int flags) {
    if (remaining == 0) {
      permit.release();
      return http::Piece{.kind = http::Piece::Kind::End};
    }
    // The wanted size never grows, because `remaining` only falls, so the buffer gets its full
    // size at the first read. When no read comes up short, 150000 bytes go out as 65536, 65536 and
    // 18928, and the call after that reports the end.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
    if (buffer.size() < want) buffer.resize(want);
    iovec io{.iov_base = buffer.data(), .iov_len = want};
    ssize_t n;
    do {
      n = ::preadv2(fd.get(), &io, 1, -1, flags); // -1: at and past the current offset
    } while (n < 0 && errno == EINTR);
    // A failed cached read leaves the offset and `remaining` as they were, so a worker can repeat
    // the same read. EAGAIN only means that this chunk is not in memory, and later chunks are
    // still tried; another error turns cached reads off for the rest of the body.
    if (n < 0 && flags != 0) {
      if (errno != EAGAIN) nowait = false; // not offered here: always the worker
      return std::nullopt;
    }
    if (n < 0) return http::Piece{.kind = http::Piece::Kind::Error};
    if (n == 0) { // the file became shorter
      remaining = 0;
      permit.release();
      return http::Piece{.kind = http::Piece::Kind::End};
    }
    remaining -= static_cast<std::uint64_t>(n);
    return http::Piece{.kind = http::Piece::Kind::Data,
                       .data = std::span<const char>(buffer.data(), static_cast<std::size_t>(n))};
  }
};

class FileBody final : public http::Stream {
public:
  FileBody(std::shared_ptr<FileState> state, rt::Runtime& runtime, std::optional<http::Piece> first)
      : state_(std::move(state)), runtime_(runtime), first_(first) {}

  // `ready` may run on the caller's thread before this method returns, or later on a worker, so
  // the caller must cope with both.
  void next(std::move_only_function<void(http::Piece)> ready) override {
    // The first chunk was read with the file's opening; the end needs no
    // read at all.
    if (auto first = std::exchange(first_, std::nullopt)) return ready(*first);
    // Data already in memory is read here; only a read that would wait for
    // the disk goes to a blocking worker.
    if (auto cached = state_->read_cached()) return ready(*cached);
    // The callback can only be moved, and moving it into the job would lose it if the pool refused
    // the job. Sharing it leaves a way to report the error from here.
    auto shared = std::make_shared<std::move_only_function<void(http::Piece)>>(std::move(ready));
    const bool accepted =
        runtime_.spawn_blocking([state = state_, shared] { (*shared)(state->read()); });
    if (!accepted) (*shared)({.kind = http::Piece::Kind::Error});
  }

private:
  std::shared_ptr<FileState> state_;
  rt::Runtime& runtime_;
  std::optional<http::Piece> first_;
};

// The request permit and the answer of one request on its way through the
// blocking pool.
struct Pending {
  http::Respond respond;
  rt::Permit permit;
  bool head = false;
};

} // namespace

std::shared_ptr<const http::Router> router(std::shared_ptr<Ctx> ctx, rt::Runtime& runtime) {
  return std::make_shared<const http::Router>(
      [ctx = std::move(ctx), &runtime](http::Request request, http::Respond respond) {
        handle(ctx, runtime, std::move(request), std::move(respond));
      });
}

void run(rt::Runtime& runtime, boost::asio::ip::tcp::acceptor listener,
         std::shared_ptr<const http::Router> router, rt::StopReceiver stop) {
  http::serve(runtime.io(), std::move(listener), std::move(router), std::move(stop),
              {.max_connections = kConnections});
}

void handle(const std::shared_ptr<Ctx>& ctx, rt::Runtime& runtime, http::Request request,
            http::Respond respond) {
  // Comes before the checks, so a refused request counts as use of the server too.
  ctx->touch();
  const auto method = request.method();
  const bool head = method == bhttp::verb::head;
  if (!head && method != bhttp::verb::get) return respond(fail(405, false));
  if (request.find("service-worker") != request.end()) return respond(fail(403, head));

  // An absolute-form target ("http://host:port/path") names the host in its
  // authority, which then stands for the Host field.
  std::string_view target(request.target().data(), request.target().size());
  std::optional<std::string_view> authority;
  if (!target.starts_with('/')) {
    if (const auto sep = target.find("://"); sep != std::string_view::npos) {
      std::string scheme(target.substr(0, sep));
      std::ranges::transform(scheme, scheme.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (scheme != "http") return respond(fail(400, head));
      std::string_view rest = target.substr(sep + 3);
      const auto end = std::min(rest.find_first_of("/?#"), rest.size());
      authority = rest.substr(0, end);
      rest.remove_prefix(end);
      target = rest;
    }
  }
  std::string_view host_value;
  if (authority) {
    host_value = *authority;
  } else {
    const auto host = request.find(bhttp::field::host);
    if (host == request.end()) return respond(fail(400, head));
    host_value = std::string_view(host->value().data(), host->value().size());
  }
  // The comparison is exact, port included: for port 8080, "localhost:8080" passes, while
  // "localhost" alone gets a 400.
  if (!printable(host_value) || (host_value != fmt::format("127.0.0.1:{}", ctx->port) &&
                                 host_value != fmt::format("localhost:{}", ctx->port)))
    return respond(fail(400, head));

  // Taken only after the checks above, so that requests refused there use up no permit. With none
  // left the answer is a 503 rather than a wait.
  auto permit = ctx->permits->try_take();
  if (!permit) return respond(fail(503, head));

  // The range and the path are copied into strings because `request`, which the views point into,
  // may be gone when the worker runs. A range with unprintable characters is treated as absent.
  std::optional<std::string> range;
  if (auto it = request.find(bhttp::field::range); it != request.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    if (printable(value)) range = std::string(value);
  }
  std::string path(target.substr(0, target.find('?')));
  if (path.empty()) path.push_back('/');

  auto pending = std::make_shared<Pending>(
      Pending{.respond = std::move(respond), .permit = std::move(*permit), .head = head});
  const bool accepted = runtime.spawn_blocking(
      [pending, ctx, &runtime, path = std::move(path), range = std::move(range)] {
        http::Response response;
        try {
          const Resolution resolution = resolve_path(ctx->root, ctx->token, path);
          if (const auto* status = std::get_if<unsigned>(&resolution)) {
            response = fail(*status, pending->head);
          } else if (std::holds_alternative<Listing>(resolution)) {
            // The page is built for HEAD as well, since its size goes into the response; only the
            // body is left out.
            std::string page = auto_index(ctx->root);
            response = base(200, "text/html; charset=utf-8", page.size());
            if (!pending->head) response.body = std::move(page);
          } else {
            response = serve_file(std::get<fs::path>(resolution), range, pending->head,
                                  std::move(pending->permit), runtime);
          }
        } catch (const std::exception&) {
          response = fail(500, pending->head);
        }
        // Released before responding, so that a client which sends its next request on getting
        // this answer does not find the permit still taken. A file's permit has already moved into
        // `serve_file`.
        pending->permit.release();
        pending->respond(std::move(response));
      });
  if (!accepted) {
    pending->permit.release();
    pending->respond(fail(500, head));
  }
}

// Takes the first segment as the token, decodes the rest once and joins it to the root part by
// part. With the token T, "/T" and "/T/" both name the root, and "/T/a//b" names "a/b" under it.
// Refusals share one status, so the answer does not tell a wrong token from a missing file.
Resolution resolve_path(const fs::path& root, std::string_view token, std::string_view path) {
  constexpr unsigned kNotFound = 404;
  if (!path.starts_with('/')) return kNotFound;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  const std::string_view segment = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  if (segment != token) return kNotFound;

  // Decoding comes before the split into parts, so an escaped slash separates parts like a plain
  // one, and "%2e%2e%2fx" is refused just as "../x" is.
  const auto decoded = percent_decode(rest);
  if (!decoded || !text::is_utf8(*decoded)) return kNotFound;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
    return kNotFound;

  fs::path joined = root;
  bool appended = false;
  std::string_view walk = *decoded;
  while (true) {
    const auto cut = walk.find('/');
    const std::string_view part = walk.substr(0, cut);
    if (!part.empty() && part != ".") {
      // Covers "..", hidden files and hidden folders.
      if (part.starts_with('.') || part.find(':') != std::string_view::npos) return kNotFound;
      joined /= std::string(part);
      appended = true;
    }
    if (cut == std::string_view::npos) break;
    walk.remove_prefix(cut + 1);
  }

  std::error_code ec;
  // Resolves symbolic links and fails on a missing path, so the next check sees where the file
  // really is; a link leading out of the root gives a 404.
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec || !agent::paths::within(canonical, root)) return kNotFound;
  if (!fs::is_directory(canonical, ec)) return canonical;

  const fs::path index = canonical / "index.html";
  if (fs::is_regular_file(index, ec)) {
    // The index may itself be a link, which the check on its folder does not cover, so it is
    // resolved and checked on its own.
    const fs::path canonical_index = fs::canonical(index, ec);
    if (ec || !agent::paths::within(canonical_index, root)) return kNotFound;
    return canonical_index;
  }
  if (!appended) return Listing{};
  return kNotFound; // sub-folders never get a list
}

http::Response serve_file(const fs::path& path, std::optional<std::string_view> range, bool head,
                          rt::Permit permit, rt::Runtime& runtime) {
  // Non-blocking, so that opening a FIFO cannot hang the worker; the file
  // type is checked before anything is read.
  auto reader = bounded::Reader::open(path, {.cap = bounded::kUnbounded});
  if (!reader) return fail(404, head);
  const std::uint64_t size = reader->size();
  const std::string_view type = mime(path);

  const RangeResult parsed = parse_range(range, size);
  if (std::holds_alternative<Unsatisfiable>(parsed)) {
    http::Response response = fail(416, head);
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return response;
  }
  unsigned status = 200;
  std::uint64_t length = size;
  std::optional<std::string> content_range;
  if (const auto* r = std::get_if<ByteRange>(&parsed)) {
    status = 206;
    // Both ends are inclusive: bytes 100 to 199 are 199 - 100 + 1 = 100 bytes.
    length = r->end - r->start + 1;
    content_range = fmt::format("bytes {}-{}/{}", r->start, r->end, size);
    // The body reads from the descriptor's current offset, so moving it here is what makes the
    // range begin at `start`.
    if (r->start > 0 && !reader->seek(r->start)) return fail(500, head);
  }
  http::Response response = base(status, type, length);
  if (content_range) response.headers.emplace_back("Content-Range", std::move(*content_range));
  if (head) return response; // the file and the permit go now
  const int fd = reader->release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  response.body = file_body(fd, length, std::move(permit), runtime, Prefetch::FirstChunk);
  return response;
}

std::unique_ptr<http::Stream> file_body(int fd, std::uint64_t remaining, rt::Permit permit,
                                        rt::Runtime& runtime, Prefetch prefetch) {
  auto state = std::make_shared<FileState>(
      FileState{.fd = Fd(fd), .remaining = remaining, .permit = std::move(permit), .buffer = {}});
  std::optional<http::Piece> first;
  // Reading here spares the first chunk a second trip through the pool. The piece points into the
  // buffer of `state`, which stays in place when the shared pointer moves into the body.
  if (prefetch == Prefetch::FirstChunk) first = state->read();
  return std::make_unique<FileBody>(std::move(state), runtime, first);
}

} // namespace preview::serve
