/*
 * Reads, writes and deletes secret items through libsecret's blocking calls, each bounded by a
 * time limit. Every public operation takes the same path: it starts a Deadline, connects to the
 * service, builds the item's attributes and makes one libsecret call with the deadline's
 * cancellable. The limit covers the connection and the call together, so with 60 seconds a
 * connection that takes 20 leaves 40 for the rest. GLib errors are turned by failure() into a
 * Failure, whose flags let callers tell a timeout from an absent service.
 */
#include "secrets/keychain.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace secrets {

namespace {

// Items are matched by their attributes only, so items that other programs
// wrote for the same service and account are found too.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    // Zero-filling matters: libsecret reads the attribute list until an entry without a name, here
    // the one after "account".
    SecretSchema s{};
    s.name = "org.corvanthis.desktop.Secret";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct UnrefService {
  void operator()(SecretService* s) const { g_object_unref(s); }
};
struct UnrefTable {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct UnrefValue {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// True for the errors that mean no secret service answers on the bus.
bool is_unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true; // no session bus
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
  case G_DBUS_ERROR_SERVICE_UNKNOWN:
  case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
  case G_DBUS_ERROR_NO_SERVER:
  case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
  case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
  case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
  case G_DBUS_ERROR_SPAWN_FAILED:
  case G_DBUS_ERROR_SPAWN_NO_MEMORY:
  // A timeout reported by the bus itself counts as unreachable; timed_out is set only when our own
  // Deadline has passed.
  case G_DBUS_ERROR_TIMED_OUT:
  case G_DBUS_ERROR_TIMEOUT:
    return true;
  default:
    return false;
  }
}

// True for the errors that mean the service has no usable login collection:
// none under the default alias, or one that stays locked.
bool no_open_collection(const GError* e) {
  if (e->domain == SECRET_ERROR)
    return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  return e->domain == G_DBUS_ERROR &&
         (e->code == G_DBUS_ERROR_UNKNOWN_OBJECT || e->code == G_DBUS_ERROR_UNKNOWN_METHOD);
}

constexpr std::string_view kUnreachable =
    "Could not open the system credential store: no Secret Service answers on the session bus";

// The refusal, closed with a full stop, then the help.
std::string with_help(std::string sentence) {
  // kUnreachable and the composed sentences end without a full stop, so it is added here; one
  // already there is not doubled.
  if (!sentence.ends_with('.')) sentence += '.';
  return fmt::format("{} {}", sentence, kKeyringHelp);
}

// A cancellable that cancels itself once `wait` has passed, until destroyed.
class Deadline {
public:
  explicit Deadline(std::chrono::seconds wait) : wait_(wait), cancellable_(g_cancellable_new()) {
    try {
      timer_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        // The predicate makes spurious wakeups harmless and also catches a done_ set before this
        // thread began to wait. Only a wait that ends with done_ still false cancels.
        if (!woken_.wait_for(lock, wait_, [&] { return done_; }))
          g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      // Without a timer the call waits as long as the keyring does.
    }
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    // The timer may still be using cancellable_, so it is joined before the reference is dropped.
    // Setting done_ first keeps the join short instead of lasting the rest of the wait.
    if (timer_.joinable()) timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }
  std::chrono::seconds wait() const { return wait_; }

private:
  std::chrono::seconds wait_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread timer_;
};

// `sentence` ("Could not save to your system keychain") with the keyring's
// failure in words; the service's own text goes to the log.
Failure failure(std::string_view sentence, ErrorPtr error, const Deadline& deadline) {
  const std::string text = error && error->message ? error->message : "no error given";
  fmt::print(stderr, "[corvanthis] keychain: {}: {}\n", sentence, text);
  // Checked first: a cancelled call ends with a G_IO_ERROR, which is_unreachable would take for a
  // missing session bus.
  if (deadline.passed())
    return {.sentence =
                with_help(fmt::format("{}: nobody answered the keyring's prompt within {} seconds",
                                      sentence, deadline.wait().count())),
            .timed_out = true};
  if (error && is_unreachable(error.get()))
    return {.sentence = with_help(std::string(kUnreachable)), .unreachable = true};
  if (error && no_open_collection(error.get()))
    return {.sentence = with_help(
                fmt::format("{}: {}", sentence,
                            error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED
                                ? "its login collection is locked"
                                : "it has no login collection"))};
  return {.sentence = fmt::format("{}: the keyring service reported an error", sentence)};
}

// The session's secret service, or the failure to reach it.
std::expected<std::unique_ptr<SecretService, UnrefService>, Failure>
connect(const Deadline& deadline) {
  GError* raw = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
  ErrorPtr error(raw);
  if (!service) {
    // failure() is called even though its sentence is mostly replaced, because it writes the log
    // line and recognises a timeout. Any other failure to connect counts as unreachable, also for
    // codes is_unreachable does not list, such as an access denial from the bus.
    auto failed = failure("Could not open the system credential store", std::move(error), deadline);
    if (!failed.timed_out) {
      failed.unreachable = true;
      failed.sentence = with_help(std::string(kUnreachable));
    }
    return std::unexpected(std::move(failed));
  }
  return std::unique_ptr<SecretService, UnrefService>(service);
}

// The variadic list ends at the null pointer. The temporary service string lives until the call
// returns, and libsecret copies the values into the table.
std::unique_ptr<GHashTable, UnrefTable> attributes(const std::string& account) {
  return std::unique_ptr<GHashTable, UnrefTable>(secret_attributes_build(
      schema(), "service", std::string(kService).c_str(), "account", account.c_str(), nullptr));
}

} // namespace

std::expected<std::optional<std::string>, Failure> Keychain::get(std::string_view account) {
  const Deadline deadline(wait_);
  auto service = connect(deadline);
  if (!service) return std::unexpected(std::move(service.error()));
  auto attrs = attributes(std::string(account));
  GError* raw = nullptr;
  std::unique_ptr<SecretValue, UnrefValue> value(
      secret_service_lookup_sync(service->get(), schema(), attrs.get(), deadline.get(), &raw));
  // Taken into ownership before any test, so the error is freed on every path.
  ErrorPtr error(raw);
  if (error)
    return std::unexpected(
        failure("Could not read the system keychain", std::move(error), deadline));
  // No value and no error means that no item matched.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  // The bytes belong to value, so they are copied out before it is released; the explicit length
  // keeps zero bytes inside the text.
  const gchar* data = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(data, length));
}

std::expected<void, Failure> Keychain::put(std::string_view account, std::string_view text) {
  const Deadline deadline(wait_);
  auto service = connect(deadline);
  if (!service) return std::unexpected(std::move(service.error()));
  auto attrs = attributes(std::string(account));
  std::unique_ptr<SecretValue, UnrefValue> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  // An item with the same attributes is replaced, which gives put its add-or-replace behaviour.
  // The service name also serves as the item's label.
  gboolean stored =
      secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                std::string(kService).c_str(), value.get(), deadline.get(), &raw);
  ErrorPtr error(raw);
  if (!stored || error)
    return std::unexpected(
        failure("Could not save to your system keychain", std::move(error), deadline));
  return {};
}

std::expected<void, Failure> Keychain::remove(std::string_view account) {
  const Deadline deadline(wait_);
  auto service = connect(deadline);
  if (!service) return std::unexpected(std::move(service.error()));
  auto attrs = attributes(std::string(account));
  GError* raw = nullptr;
  // The result is ignored because false without an error only says that nothing matched, which
  // counts as success here.
  secret_service_clear_sync(service->get(), schema(), attrs.get(), deadline.get(), &raw);
  ErrorPtr error(raw);
  if (error)
    return std::unexpected(
        failure("Could not remove from your system keychain", std::move(error), deadline));
  return {};
}

} // namespace secrets
