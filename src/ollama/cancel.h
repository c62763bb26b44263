// Cancel flags by name: long model work registers a flag under its key while
// it runs, and a cancel command raises the flags under that key.
//
// Several runs may hold the same key at once (two replies of one chat, two
// downloads of one model); each keeps its own flag, all of them are raised by
// one cancel, and each run removes only its own flag when it ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state.h"

namespace ollama {

// Raised once, never lowered; shared by the registry and the running work.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelRegistry {
public:
  // Adds a fresh, lowered flag under `key`.
  CancelFlag add(const std::string& key);
  // Adds a fresh flag only when no run holds `key`, under one hold of the
  // lock; nullptr when the key is taken.
  CancelFlag add_if_free(const std::string& key);
  // Takes `flag` out of `key`'s entry; the key goes when it holds no flag.
  void remove(const std::string& key, const CancelFlag& flag);
  // Raises every flag under `key`; an unknown key changes nothing.
  void raise(const std::string& key);
  // Raises every flag of every key: the program is ending.
  void raise_all();
  // How many runs hold `key`.
  std::size_t count(const std::string& key) const;
  bool empty() const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<CancelFlag>> flags_;
};

// Holds one flag in the application's registry for its own lifetime.
class CancelGuard {
public:
  CancelGuard(state::AppState& app, std::string key);
  // The guard of a key that only one run may hold; nothing when it is taken.
  static std::unique_ptr<CancelGuard> claim(state::AppState& app, std::string key);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  const CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }

private:
  CancelGuard(std::shared_ptr<CancelRegistry> registry, std::string key, CancelFlag flag)
      : registry_(std::move(registry)), key_(std::move(key)), flag_(std::move(flag)) {}
  std::shared_ptr<CancelRegistry> registry_;
  std::string key_;
  CancelFlag flag_;
};

// Raises the flags registered under `key`, if any.
void set_cancel(state::AppState& app, std::string_view key);

} // namespace ollama
