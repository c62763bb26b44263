/*
 * Asks the update server for a newer version and, on request, replaces the program's executable
 * with the signed package. Both commands fetch the manifest anew; the check reports a status and
 * sets the tray's update label, while the install streams the package into a temporary file beside
 * the target. The receiving thread fills pieces and a writer thread stores them and feeds the
 * verifier, so network and disk work overlap. The target changes by one rename, made only after
 * the signature and the signed name are accepted; a failure before that leaves the old program in
 * place.
 */
#include "platform/updates/updates.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/context.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "net/http.h"
#include "net/url.h"
#include "platform/app.h"
#include "platform/autostart.h"
#include "platform/stream_verify.h"
#include "platform/tray.h"
#include "platform/updater.h"
#include "store/db.h"
#include "store/settings.h"

namespace platform::updates {
namespace fs = std::filesystem;
namespace {

// Both the check and the install compare the feed with this text, so it must stay readable to
// `parse_version`, or each of them fails.
constexpr std::string_view kRunning = "0.2.9";

// A variable set to an empty text counts as unset. The name is copied because getenv needs a
// terminated string, which a view does not promise.
std::string env_or(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  return value && *value ? std::string(value) : std::string(fallback);
}

// The base is joined as it is, so it should not end in a slash; `read_manifest` builds its
// fallback page in the same way.
std::string manifest_url(const std::string& base) {
  return base + "/velmor/latest.json";
}

std::expected<std::string, std::string> fetch_manifest(state::AppState& app,
                                                       const std::string& base) {
  // A failed transfer and an answer outside 200 to 299 give different messages, so the user can
  // tell an unreachable server from a refusing one.
  auto reply = app.http->send({.url = manifest_url(base), .timeout = std::chrono::seconds(15)});
  if (!reply) return std::unexpected("Could not reach the update server: " + reply.error().message);
  if (reply->status() < 200 || reply->status() > 299)
    return std::unexpected(
        fmt::format("The update server answered {}.", net::status_text(reply->status())));
  return std::move(reply->body);
}

// The last segment of a package's address ("corvanthis-0.3.0"), without its query.
std::string package_name(const std::string& url) {
  auto parsed = net::parse_url(url);
  // An address without a usable path is returned whole, and the signed name is then compared with
  // that whole text.
  if (!parsed || parsed->opaque || parsed->path.empty()) return url;
  return parsed->path.back();
}

void log(state::AppState& app, std::string_view level, std::string_view text) {
  // Without a database the message is dropped, and the update goes on.
  if (app.db) store::log(*app.db, level, "updates", text);
}

// A file that removes itself unless kept.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  // Runs on each early return of `install`, so a refused or partial package does not stay behind.
  // Pass the struct by reference only: a copy would close the descriptor and remove the file a
  // second time.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Call it directly after the failing system call, before another one can change errno.
std::string errno_text() {
  return std::strerror(errno);
}

// Pieces of the package as handed from the receiving thread to the writer.
constexpr std::size_t kPiece = 256 << 10;
// Four pieces of about 256 KiB keep the queue near 1 MiB when the disk is slower than the network;
// beyond that `push` holds the receiver back.
constexpr std::size_t kQueued = 4;
// Write-back is started every this many bytes, so the final fsync waits
// only for the tail.
constexpr std::uint64_t kSyncEvery = 8 << 20;
// The most a package may hold: far above the program's size, so that a server
// that sends without end cannot fill the program's folder.
constexpr std::uint64_t kMostPackage = std::uint64_t{1} << 30;

// Writes pieces to the file and feeds them to the verifier on a thread of its
// own, taking them from a queue of at most kQueued. After a failed write the
// rest is dropped; the first error is kept.
class PackageWriter {
public:
  // Both arguments are borrowed and used from the thread, so they must outlive the writer.
  PackageWriter(int fd, updater::StreamVerifier& verifier)
      : fd_(fd), verifier_(verifier), thread_([this] { run(); }) {}
  ~PackageWriter() {
    {
      // The flag is set under the lock, so the thread cannot miss it between testing its condition
      // and going to sleep. Pieces still queued are processed before the join returns.
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // An empty buffer for the next piece, reusing a written one when it can.
  std::string spare() {
    std::lock_guard lock(mutex_);
    std::string piece;
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    piece.clear();
    // A piece is handed over once it reaches 256 KiB, so it can overshoot by nearly one chunk. The
    // extra 64 KiB takes that in without a new allocation for chunks up to that size: 262143 +
    // 65536 = 327679, just under the 327680 reserved.
    piece.reserve(kPiece + (64 << 10));
    return piece;
  }

  // Waits while the queue is full; false once a write has failed.
  bool push(std::string piece) {
    std::unique_lock lock(mutex_);
    // The error is part of the condition, so a failed write also releases a receiver waiting on a
    // full queue.
    changed_.wait(lock, [&] { return queue_.size() < kQueued || !error_.empty(); });
    if (!error_.empty()) return false;
    queue_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  }

  // Waits until every piece is written; the first write error, or empty.
  std::string finish() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, because `run` takes a piece off before writing it; `busy_`
    // covers that gap. Call this after the last `push`.
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || !error_.empty(); });
    return error_;
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // The queue is tested, not `closed_`, so that the thread leaves only when nothing is left to
      // process.
      if (queue_.empty()) return;
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = !error_.empty();
      busy_ = true;
      // The lock is released during the write, so the receiver can queue the next piece and fetch
      // a buffer while the disk works.
      lock.unlock();
      // After a failure pieces are taken off unwritten and report no error, which keeps the first
      // message in `error_`.
      std::string error = failed ? std::string() : write(piece);
      lock.lock();
      busy_ = false;
      if (!error.empty()) error_ = std::move(error);
      if (spare_.size() < kQueued) spare_.push_back(std::move(piece));
      // The receiver, `finish` and this thread share one condition variable with different
      // conditions, so all must be woken.
      changed_.notify_all();
    }
  }

  std::string write(const std::string& piece) {
    for (std::size_t done = 0; done < piece.size();) {
      // A write may take only part of the piece, so the loop continues from `done`; an interrupted
      // call is repeated.
      ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errno_text();
      done += static_cast<std::size_t>(n);
    }
    // The verifier gets a piece only once it is fully written, and in file order, so it judges the
    // same bytes that the file holds.
    verifier_.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    written_ += piece.size();
    // With pieces of exactly 256 KiB this is reached on every 32nd, as 32 * 256 KiB = 8 MiB. The
    // call only starts write-back, and its result is ignored because the fsync in `put_in_place`
    // is what the install depends on.
    if (written_ - synced_ >= kSyncEvery) {
      ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                        SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
    return {};
  }

  const int fd_;
  updater::StreamVerifier& verifier_;
  std::uint64_t written_ = 0, synced_ = 0; // the writer thread's own
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  std::string error_;
  bool busy_ = false;
  bool closed_ = false;
  std::thread thread_; // last: started once the rest is built
};

} // namespace

// Read afresh on each call, with the environment taking precedence over the built-in address.
std::string endpoint() {
  return env_or(kEndpointEnv, config::update_endpoint);
}

std::string public_key() {
  return env_or(kPublicKeyEnv, config::update_public_key);
}

// Absent notes or dates become null instead of being left out, so the receiver finds the same keys
// each time.
types::Json to_json(const UpdateStatus& s) {
  types::Json j = types::Json::object();
  j["available"] = s.available;
  j["current"] = s.current;
  j["version"] = s.version;
  j["notes"] = s.notes ? types::Json(*s.notes) : types::Json(nullptr);
  j["pub_date"] = s.pub_date ? types::Json(*s.pub_date) : types::Json(nullptr);
  j["self_update"] = s.self_update;
  j["download_page"] = s.download_page;
  return j;
}

std::expected<UpdateStatus, std::string> read_manifest(std::string_view body,
                                                       std::string_view base) {
  auto parsed = types::parse_lenient(body);
  if (!parsed)
    return std::unexpected(fmt::format("The update feed is not valid JSON: {}", parsed.error()));
  const types::Json& m = *parsed;
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return std::unexpected(std::string("The update feed has no version."));
  UpdateStatus status{.current = std::string(kRunning), .version = m["version"].get<std::string>()};
  auto offered = updater::parse_version(status.version);
  auto running = updater::parse_version(kRunning);
  if (!offered || !running)
    return std::unexpected(
        fmt::format("The update feed has an unreadable version \"{}\".", status.version));
  // Whether a version is newer is kept apart from whether it can be installed here. Unlike
  // `updater::check`, a feed without a package for this platform is no error: "0.3.0" against
  // 0.2.9 is available, with `self_update` false and a page to download from.
  status.available = updater::is_newer(*offered, *running);
  auto text = [](const types::Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  status.notes = text(m, "notes");
  status.pub_date = text(m, "pub_date");
  if (auto platforms = m.find("platforms"); platforms != m.end() && platforms->is_object()) {
    if (auto entry = platforms->find(std::string(updater::platform_target()));
        entry != platforms->end() && entry->is_object()) {
      auto signature = text(*entry, "signature");
      // The same conditions as in `updater::check`, so that an offered self-update is one the
      // install would also find.
      status.self_update = text(*entry, "url") && signature && !signature->empty();
    }
  }
  status.download_page = text(m, "download_page").value_or(std::string(base) + "/velmor/");
  return status;
}

std::expected<fs::path, std::string> install_target() {
  auto exe = autostart::current_executable();
  if (!exe) return std::unexpected(exe.error());
  // When the running executable is the "-ipc" one, the file to replace is its neighbour
  // "corvanthis", not itself.
  if (exe->filename() == "corvanthis-ipc") return exe->parent_path() / "corvanthis";
  return *exe;
}

namespace {

// The bare unexpected value converts to any expected type with a string error, so functions with
// different results can return it directly.
std::unexpected<std::string> update_failed(std::string_view why) {
  return std::unexpected(fmt::format("Update failed: {}", why));
}

// A sibling of the executable, so that the last step is one rename.
std::expected<void, std::string> open_sibling(TempFile& temp, const fs::path& target) {
  temp.path = target.parent_path() / (target.filename().string() + ".update-XXXXXX");
  std::string pattern = temp.path.string();
  // mkstemp replaces the six X's in place, which is why it works on a copy and the final name is
  // stored back below.
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0) {
    // No file was created, so the path is emptied to keep the destructor from unlinking the raw
    // pattern.
    temp.path.clear();
    return update_failed(fmt::format("{}: {}", target.parent_path().string(), errno_text()));
  }
  temp.path = pattern;
  return {};
}

// Downloads the package into `fd`, written and verified in one pass as it
// arrives and never read back, with one progress event per piece.
std::expected<void, std::string> download(state::AppState& app, const updater::Offer& offer, int fd,
                                          updater::StreamVerifier& verifier,
                                          const std::function<void(const types::Json&)>& event) {
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  // Its destructor joins the thread before this function returns, so `install` can then use the
  // verifier and the descriptor without locking.
  PackageWriter writer(fd, verifier);
  std::string piece = writer.spare();
  bool too_large = false;
  auto hand_over = [&] {
    // The size is added before the exchange, which leaves `piece` as an empty buffer.
    downloaded += piece.size();
    if (!writer.push(std::exchange(piece, writer.spare()))) return false;
    // The count covers bytes queued, so progress may run slightly ahead of the disk. The total is
    // null when the server gave no usable length.
    event({{"type", "progress"},
           {"downloaded", downloaded},
           {"total", total ? types::Json(*total) : types::Json(nullptr)}});
    return true;
  };
  int status = 0;
  auto reply = app.http->send(
      {.url = offer.url,
       .idle_timeout = std::chrono::seconds(60),
       .on_head =
           [&](const net::Head& head) {
             status = head.status;
             // Refusing here keeps the body of an error page out of the package file.
             if (status < 200 || status > 299) return false;
             if (auto length = head.header("content-length")) {
               std::uint64_t n = 0;
               auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
               // Only a header that is a number from end to end is used. Otherwise `total` stays
               // unset and the running count in the body handler alone enforces the limit.
               if (ec == std::errc() && end == length->data() + length->size()) total = n;
             }
             too_large = total && *total > kMostPackage;
             return !too_large;
           },
       .on_body =
           [&](std::string_view chunk) {
             // Counts what was handed over, what is held and the new chunk before storing it, so a
             // missing or false length cannot get round the limit. Exactly 1073741824 bytes pass;
             // one more stops the transfer.
             too_large = downloaded + piece.size() + chunk.size() > kMostPackage;
             if (too_large) return false;
             piece.append(chunk);
             return piece.size() < kPiece || hand_over();
           }});
  // A refused status is reported ahead of any transfer error, since it names the cause. A status
  // of 0 means that no head arrived.
  if (status != 0 && (status < 200 || status > 299))
    return std::unexpected(
        fmt::format("Download request failed with status: {}", net::status_text(status)));
  // The last piece is usually below `kPiece` and still has to be handed over. The result can be
  // ignored because `finish` returns any write error.
  if (reply && !piece.empty()) hand_over();
  std::string error = writer.finish();
  // The limit and the write error come before the reply's own error, which may only reflect that a
  // handler stopped the transfer.
  if (too_large) return update_failed("the package is larger than 1 GiB");
  if (!error.empty()) return update_failed(error);
  if (!reply) return update_failed(reply.error().message);
  return {};
}

// The verified package made executable and renamed over `target`.
std::expected<void, std::string> put_in_place(TempFile& temp, const fs::path& target) {
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete program. mkstemp creates the file for its owner only, hence the new mode.
  if (::fsync(temp.fd) != 0 || ::fchmod(temp.fd, 0755) != 0) return update_failed(errno_text());
  // The rename swaps the name in one step; a process already running keeps the old file open.
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return update_failed(errno_text());
  temp.keep = true;
  // Syncing the folder makes the rename itself durable. A failure is ignored, as the new program
  // is already in place.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

} // namespace

std::expected<std::string, std::string>
install(state::AppState& app, const fs::path& target,
        const std::function<void(const types::Json&)>& event) {
  // The key is read first, so an unusable one fails before any request is sent.
  auto key = updater::parse_public_key(public_key());
  if (!key) return std::unexpected(key.error());
  const std::string base = endpoint();
  auto body = fetch_manifest(app, base);
  if (!body) return std::unexpected("Update check failed: " + body.error());
  auto offer = updater::check(*body, updater::platform_target(), kRunning);
  if (!offer) return std::unexpected("Update check failed: " + offer.error());
  // Nothing newer is an error here, because the caller asked for an installation and gets no
  // version back.
  if (!*offer) return std::unexpected(std::string("Already up to date."));

  TempFile temp;
  if (auto opened = open_sibling(temp, target); !opened) return std::unexpected(opened.error());
  // Created before the download, since the package is fed to it as it arrives and is not read
  // again.
  updater::StreamVerifier verifier((*offer)->signature, *key);
  if (auto fetched = download(app, **offer, temp.fd, verifier, event); !fetched)
    return std::unexpected(fetched.error());
  event({{"type", "installing"}});

  // The signature's tag decides which callback is asked: the digest for "ED", the verdict on the
  // whole package for "Ed".
  auto verified = updater::verify_package(
      [&] { return verifier.blake2b(); },
      [&](std::span<const std::uint8_t> sig) { return verifier.whole(sig); }, (*offer)->signature,
      *key);
  if (!verified) return update_failed(verified.error());
  // Comes after `verify_package`, which proves the comment read here. An address ending in
  // "corvanthis-0.3.0" needs "file:corvanthis-0.3.0" in the signature and an offered version of
  // 0.3.0.
  if (auto bound = updater::check_signed_name((*offer)->signature, package_name((*offer)->url),
                                              (*offer)->version);
      !bound)
    return update_failed(bound.error());
  if (auto placed = put_in_place(temp, target); !placed) return std::unexpected(placed.error());
  log(app, "info", fmt::format("Installed {}; restart to finish", (*offer)->version));
  event({{"type", "done"}});
  return (*offer)->version;
}

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add(
      {.name = "update_check",
       .runs = shell::Runs::Task,
       .params = {shell::state_param<state::AppState>()},
       .body = [](shell::Context& ctx) -> shell::Result {
         auto& app = ctx.app();
         const std::string base = endpoint();
         auto body = fetch_manifest(app, base);
         auto status =
             body ? read_manifest(*body, base)
                  : std::expected<UpdateStatus, std::string>(std::unexpected(body.error()));
         if (!status) {
           log(app, "warn", status.error());
           return std::unexpected(std::move(status.error()));
         }
         // Null when no desktop is registered; the check then works the same but leaves the tray
         // alone.
         auto* desktop = ctx.registry.try_get<platform::App>();
         if (status->available) {
           log(app, "info",
               fmt::format("Update available: {} (running {})", status->version, status->current));
           if (desktop) tray::set_update_label(*desktop, status->version);
         } else {
           log(app, "info", fmt::format("Up to date ({})", status->current));
           // Clears a label that an earlier check may have set.
           if (desktop) tray::set_update_label(*desktop, std::nullopt);
         }
         return to_json(*status);
       }});
  dispatcher.add({.name = "update_install",
                  .runs = shell::Runs::Task,
                  .params = {shell::state_param<state::AppState>(),
                             {.key = "onEvent", .kind = shell::Kind::Channel}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    // The target is found before the download starts, so an unknown executable
                    // path fails without any transfer.
                    auto target = install_target();
                    if (!target) return std::unexpected("Update failed: " + target.error());
                    shell::Channel channel = ctx.args.channel("onEvent");
                    // The callback borrows `channel`, which works because `install` calls it only
                    // while it is running.
                    auto done =
                        install(ctx.app(), *target, [&](const types::Json& e) { channel.send(e); });
                    if (!done) return std::unexpected(std::move(done.error()));
                    return shell::Json(nullptr);
                  }});
}

} // namespace platform::updates
