/*
 * Sends one HTTP request per `send` call and turns whatever happens into a reply or a typed error.
 * The request's headers are checked and put, with its options, into a `Transfer` on the caller's
 * stack, which a loop then drives in steps of at most 100 ms so that the cancel flag and time
 * limits are noticed. Curl's callbacks run inside that loop and record the head, the body and any
 * reason to stop in the `Exchange`. After the loop, curl's own result is collected first and then
 * weighed against those records. Calls share only the client's DNS cache and TLS sessions, guarded
 * by its locks.
 */
#include "net/http.h"

#include "net/url.h"
#include "text/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// A header line's parts: blanks before, blanks and the line end after.
std::string_view trim(std::string_view s) {
  return text::ascii_trim_end(text::ascii_trim_start(s, " \t"), " \t\r\n");
}

// Accepts visible ASCII except the separators, so "X-Id" passes while "X Id", "X:Id" and an empty
// name do not. A colon or line break let through would change where the name ends.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

// A CR or LF would start another header line, and a zero byte would cut the line short when it is
// passed on as a C string. An empty value is allowed.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

// 300 and 304 are left out, so they count as final replies.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Content-Length of a head, 0 when absent or unreadable.
std::size_t declared_length(const Head& head) {
  auto value = head.header("content-length");
  if (!value) return 0;
  std::size_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    // Stops before the next digit could overflow and answers the largest value instead, so an
    // absurd length still exceeds an ordinary cap. The test leaves room for a last digit of 9.
    if (length > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    length = length * 10 + std::size_t(c - '0');
  }
  return length;
}

// "1 MiB" for whole mebibytes, else the bytes.
std::string size_text(std::size_t bytes) {
  // Example: 67108864 gives "64 MiB", while 1572864, one and a half mebibytes, gives "1572864
  // bytes".
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  return fmt::format("{} bytes", bytes);
}

// "host:port" of the address that answered, never its path or query.
std::string peer_of(CURL* h, const std::string& fallback) {
  char* effective = nullptr;
  // After redirects this is the last URL used, so the text names the host that really answered.
  // The string belongs to the handle, which must still exist here.
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  auto url = parse_url(effective ? std::string_view(effective) : std::string_view(fallback));
  if (!url || !url->host) return "the server";
  auto port = url->port ? url->port : default_port(url->scheme);
  return port ? fmt::format("{}:{}", *url->host, *port) : *url->host;
}

// Per-exchange state shared with curl's callbacks.
struct Exchange {
  // Borrowed from the caller of `send`, which blocks until the exchange is over, so it outlives
  // every callback.
  const Request* request = nullptr;
  Head pending; // head being received
  Head head;    // final head once `head_done`
  bool head_done = false;
  bool aborted = false;   // a callback asked to stop
  bool too_large = false; // the kept body would pass `max_body`
  std::string body;
  // Set when the transfer starts and at each callback; the idle limit is measured from here.
  Clock::time_point last_data;
};

// Gets one header line per call. Returning the line's full length goes on; returning 0 makes curl
// end the transfer, with the reason left in the flags.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  x.last_data = Clock::now();
  std::string_view line(data, n);
  // Each head opens with a status line, so starting afresh here drops the headers of an interim
  // reply or a followed redirect.
  if (line.starts_with("HTTP/")) {
    x.pending = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      // Takes the digits after the first space: "HTTP/2 204" gives 204, with or without a phrase
      // behind it.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      x.pending.status = status;
    }
    return n;
  }
  if (trim(line).empty()) {
    // A redirect without a Location gives curl nothing to follow, so it counts as the reply.
    const int status = x.pending.status;
    // Interim replies and redirects that curl follows are not the reply.
    if (status < 200 ||
        (x.request->follow_redirects && is_redirect(status) && x.pending.header("location")))
      return n;
    x.head = std::move(x.pending);
    x.pending = Head{};
    x.head_done = true;
    // Refuses a body announced as too long before any of it is read. A streamed body is not kept,
    // so the cap does not apply to it.
    if (!x.request->on_body && declared_length(x.head) > x.request->max_body) {
      x.too_large = true;
      return 0;
    }
    if (x.request->on_head && !x.request->on_head(x.head)) {
      x.aborted = true;
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    x.pending.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  x.last_data = Clock::now();
  // A streamed chunk goes straight to the caller and is not stored.
  if (x.request->on_body) {
    if (!x.request->on_body(std::string_view(data, n))) {
      x.aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // The kept body never exceeds the cap, so the subtraction cannot wrap, while adding the sizes
  // could. With a cap of 10 and 8 bytes kept, a chunk of 3 is refused because only 2 fit.
  if (n > x.request->max_body - x.body.size()) {
    x.too_large = true;
    // Swapping with an empty string gives the memory back at once; clear() would keep the
    // capacity.
    std::string().swap(x.body);
    return CURL_WRITEFUNC_ERROR;
  }
  // Grown as append would, but never past the cap.
  if (x.body.size() + n > x.body.capacity())
    x.body.reserve(
        std::min(x.request->max_body, std::max(x.body.size() + n, 2 * x.body.capacity())));
  x.body.append(data, n);
  return n;
}

// `outcome` asks this only after its own stop reasons, so a write error caused by a callback is
// not classed here. Failed TLS handshakes and certificate checks count as a failed connect.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_OPERATION_TIMEDOUT: // only the connect time-out is curl's own
    return ErrorKind::Connect;
  case CURLE_URL_MALFORMAT:
  case CURLE_UNSUPPORTED_PROTOCOL:
    return ErrorKind::Invalid;
  default:
    return ErrorKind::Other;
  }
}

// Removes each occurrence, searching from the start again after every cut. An empty part would be
// found at 0 forever, hence the early return.
std::string without(std::string text, std::string_view part) {
  if (part.empty()) return text;
  for (size_t at; (at = text.find(part)) != std::string::npos;)
    text.erase(at, part.size());
  return text;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer's handles, and the lists and buffers curl reads while it runs.
struct Transfer {
  // Members are destroyed in reverse order, so the lists outlive both handles. Curl does not copy
  // them and reads them during the transfer.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  // Curl holds the addresses of this member and of `errbuf`, so a Transfer must not move once
  // `set_options` has run.
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// How the transfer ended, as curl reports it.
struct Ending {
  CURLcode code = CURLE_OK;
  // Set only by curl's own end message, so it stays false when the loop was left early.
  bool finished = false;
  long os_errno = 0;
};

// For failures before anything is sent; the message serves as its own cause.
std::unexpected<Error> refusal(ErrorKind kind, std::string message) {
  Error e{.kind = kind, .message = message, .cause = message};
  return std::unexpected(std::move(e));
}

void append(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // Curl returns the head of the whole list, usually the pointer already held. Ownership is let go
  // first, or the reset would free the list it is about to keep.
  if (next) (void)list.release();
  list.reset(next);
}

// The request's header lines, refused when a name or value could break the head.
std::expected<void, Error> list_headers(const Request& request, Transfer& t) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return refusal(ErrorKind::Invalid, "invalid HTTP header name");
    if (!valid_header_value(value)) return refusal(ErrorKind::Invalid, "invalid HTTP header value");
    // Curl takes "Name;" as a header to send with an empty value, whereas "Name:" would remove the
    // header instead.
    append(t.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  append(t.headers, "Expect:"); // never wait for a 100-continue
  return {};
}

void set_method(CURL* h, const Request& request) {
  switch (request.method) {
  case Method::Get:
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    break;
  case Method::Post:
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    break;
  case Method::Put:
    // Replaces only the method word; the body, if there is one, is attached below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    break;
  case Method::Delete:
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    break;
  }
  // A POST without a body gets an explicit empty one, since curl would otherwise ask its read
  // callback for data, by default from standard input.
  if (request.body || request.method == Method::Post) {
    const std::string& body = request.body ? *request.body : std::string();
    // The size has to be set before the copy, because curl copies that many bytes; this also keeps
    // zero bytes inside the body. A copy is needed as `body` ends with this block.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
}

void set_options(Transfer& t, const Request& request, CURLSH* share, const ClientOptions& options) {
  CURL* h = t.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Keeps curl from using signals for time-outs, which would disturb a program that sends from
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  // Both the first URL and each redirect target are held to these two schemes, so a redirect to a
  // file URL is refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.no_proxy) {
    // The empty proxy also overrides the environment's proxy variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (request.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  for (const auto& entry : request.resolve)
    append(t.resolve, entry);
  if (t.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve.get());
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Limits connecting only. The limits on the whole exchange and on idle waits are kept in
  // `drive`.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.x);
  set_method(h, request);
}

// Runs the transfer to its end; the kind when our own limits or the cancel
// flag stopped it first.
std::optional<ErrorKind> drive(Transfer& t, const Request& request) {
  const auto start = Clock::now();
  t.x.last_data = start;
  curl_multi_add_handle(t.multi.get(), t.easy.get());
  for (;;) {
    int running = 0;
    // Leaves the loop without a kind, so `outcome` goes by what `detach` collects.
    if (curl_multi_perform(t.multi.get(), &running) != CURLM_OK) break;
    // Checked before the limits, so a reply completed in this step is delivered even if its time
    // has just run out.
    if (!running || t.x.aborted) break;
    const auto now = Clock::now();
    // Looked at before the clock: when both apply, the result is a cancel, not a time-out.
    if (request.cancel && request.cancel->load()) return ErrorKind::Cancelled;
    if ((request.timeout && now - start >= *request.timeout) ||
        (request.idle_timeout && now - t.x.last_data >= *request.idle_timeout))
      return ErrorKind::Timeout;
    // Wakes early when data arrives, else after 100 ms, so a cancel or an expired limit is noticed
    // about that late at most while waiting.
    curl_multi_poll(t.multi.get(), nullptr, 0, 100, nullptr);
  }
  return std::nullopt;
}

// Also needed after an early stop, since it takes the easy handle out of the multi handle before
// both are freed.
Ending detach(Transfer& t) {
  Ending ending;
  int queued = 0;
  // Read before the handle is removed, because removing it discards its queued end message.
  while (CURLMsg* msg = curl_multi_info_read(t.multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      ending.code = msg->data.result;
      ending.finished = true;
    }
  }
  curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &ending.os_errno);
  curl_multi_remove_handle(t.multi.get(), t.easy.get());
  return ending;
}

// The reply, or the error the transfer ended with, first cause first.
std::expected<Response, Error> outcome(Transfer& t, const Request& request,
                                       std::optional<ErrorKind> stopped, const Ending& ending) {
  Exchange& x = t.x;
  // Both texts may quote the URL, which can carry private query values, so it is cut out of each.
  // The head goes along if it had arrived, which also marks the failure as one in the body.
  auto error = [&](ErrorKind kind, std::string message, std::string cause) {
    Error e{.kind = kind,
            .message = without(std::move(message), request.url),
            .cause = without(std::move(cause), request.url),
            .timed_out = kind == ErrorKind::Timeout || ending.code == CURLE_OPERATION_TIMEDOUT,
            .in_body = x.head_done,
            .head = x.head_done ? x.head : Head{}};
    return std::unexpected(std::move(e));
  };
  // The reasons recorded by the callbacks come first: curl reports such a stop as a mere write
  // error, which would otherwise hide them.
  if (x.too_large) {
    std::string().swap(x.body);
    auto message = fmt::format("The reply from {} is larger than {}.",
                               peer_of(t.easy.get(), request.url), size_text(request.max_body));
    return error(ErrorKind::TooLarge, message, message);
  }
  if (x.aborted) return error(ErrorKind::Cancelled, "request cancelled", "request cancelled");
  if (stopped == ErrorKind::Cancelled)
    return error(ErrorKind::Cancelled, "request cancelled", "request cancelled");
  if (stopped == ErrorKind::Timeout)
    return error(ErrorKind::Timeout, "operation timed out", "operation timed out");
  if (!ending.finished)
    return error(ErrorKind::Other, "HTTP transfer failed", "HTTP transfer failed");
  if (ending.code != CURLE_OK) {
    // Curl's buffer holds the detailed text when it wrote one; the general text for the code
    // stands in when it is empty.
    std::string message = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(ending.code);
    // With a system error number the cause is the system's text: for a refused connection,
    // "Connection refused" beside curl's longer message.
    std::string cause =
        ending.os_errno ? std::string(std::strerror(static_cast<int>(ending.os_errno))) : message;
    return error(kind_of(ending.code), std::move(message), std::move(cause));
  }
  // A head is accepted only from status 200 up, so a Response never carries status 0.
  if (!x.head_done) return error(ErrorKind::Other, "no reply received", "no reply received");
  return Response{.head = std::move(x.head), .body = std::move(x.body)};
}

} // namespace

// The view points into this Head's own strings and is valid only while they live unchanged.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::ascii_equal_ignoring_case(key, name)) return value;
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a thread using the DNS cache does not hold up one
  // using TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: readers lock exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag global;
  // Curl's global set-up runs once per process, however many clients are made and from whichever
  // threads.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = options;
  impl_->share = curl_share_init();
  // The lock functions and their user pointer are in place before a transfer can use the share.
  // Impl sits on the heap, so that pointer stays good.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Connections are not shared: each `send` has its own multi handle and opens its own.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// No `send` may still be running here, as curl refuses to free a share in use. The mutexes live
// until after this body, so curl can still lock during the clean-up.
Client::~Client() {
  curl_share_cleanup(impl_->share);
}

// A reply with an error status such as 404 is still a Response; errors are for transfers that
// failed, were stopped or never started. Each return frees the handles and lists through the
// Transfer.
std::expected<Response, Error> Client::send(const Request& request) {
  Transfer t;
  if (auto listed = list_headers(request, t); !listed) return std::unexpected(listed.error());
  t.easy.reset(curl_easy_init());
  t.multi.reset(curl_multi_init());
  if (!t.easy || !t.multi) return refusal(ErrorKind::Other, "could not start an HTTP transfer");
  // The callbacks read the request through this pointer, so it is set before the transfer runs.
  t.x.request = &request;
  set_options(t, request, impl_->share, impl_->options);
  const auto stopped = drive(t, request);
  const auto ending = detach(t);
  return outcome(t, request, stopped, ending);
}

// The phrase comes from this table and not from the server, since only the number is kept from a
// status line. A code not listed, such as 299, gives "299".
std::string status_text(int status) {
  static constexpr std::pair<int, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases)
    if (code == status) return fmt::format("{} {}", code, phrase);
  return fmt::format("{}", status);
}

} // namespace net
