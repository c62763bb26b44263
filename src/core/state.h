// The one application state of a running program, and the typed registry of
// managed states.
//
// Members are held by shared handles to types owned by their modules, so this
// header depends on none of them; each module includes its own header for
// the full type. Members are set once by the start-up code before the first
// command is delivered and never replaced afterwards.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace store {
class Db;
}
namespace net {
class Client;
}
namespace ollama {
class CancelRegistry;
}
namespace hardware {
struct HwState;
}
namespace agent {
class Registry;
}
namespace flows::runner {
class Decisions;
}
namespace library {
class Core;
}
namespace mcp {
class Slots;
}
namespace lab {
class State;
}
namespace platform::tray {
struct Slot;
}
namespace preview {
class State;
}

namespace state {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveFlow {
  std::mutex mutex;
  std::optional<std::pair<std::string, StopFlag>> run;
};

struct AppState {
  // Members go in declaration order, not the language's reverse order.
  ~AppState();

  std::filesystem::path data_dir;
  std::shared_ptr<store::Db> db;
  std::shared_ptr<net::Client> http;
  std::shared_ptr<ollama::CancelRegistry> cancels;
  std::shared_ptr<hardware::HwState> hw;
  std::shared_ptr<agent::Registry> agents;
  std::shared_ptr<ActiveFlow> active_flow = std::make_shared<ActiveFlow>();
  std::shared_ptr<flows::runner::Decisions> decisions;
  std::shared_ptr<library::Core> library;
  std::shared_ptr<mcp::Slots> mcp;
  std::shared_ptr<lab::State> lab;
  // Empty until the tray is built (start-up creates the slot).
  std::shared_ptr<platform::tray::Slot> tray;
  std::shared_ptr<preview::State> preview;
};

// The per-user data folder: $XDG_DATA_HOME/org.corvanthis.desktop, else
// ~/.local/share/org.corvanthis.desktop ($HOME, else the password database's home).
// The one place this rule is written.
std::expected<std::filesystem::path, std::string> default_data_dir();

// "state not managed for field `{field}` on command `{command}`. You must call
// `.manage()` before using this command"
std::string not_managed_message(std::string_view field, std::string_view command);

// The readable name of a type, for diagnostics.
std::string type_name(const std::type_info& type);

// Ends the process with "state() called before manage() for {type}".
[[noreturn]] void die_unmanaged(const std::type_info& type);

// Holds at most one value per type; the first registration wins. Values stay
// registered, at a fixed address, for the registry's life.
class StateRegistry {
public:
  // Returns false (and drops `value`) when a value of T is already held.
  template <class T> bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // A pointer valid for the registry's life, or nullptr when never registered.
  template <class T> T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // For code outside commands, where a missing state is a bug of start-up.
  template <class T> T& get() const {
    if (T* value = try_get<T>()) return *value;
    die_unmanaged(typeid(T));
  }

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace state
