/*
 * Keeps cancel flags in lists by key behind one mutex, so a cancel on one thread reaches work
 * running on another. A guard registers a flag when it is built and takes that same flag out when
 * it is destroyed; in between, the work reads the shared atomic without the lock. The release
 * stores here pair with the acquire load in CancelGuard::cancelled.
 */
#include "ollama/cancel.h"

#include <algorithm>
#include <cassert>

namespace ollama {
CancelFlag CancelRegistry::add(const std::string& key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  flags_[key].push_back(flag);
  return flag;
}

CancelFlag CancelRegistry::add_if_free(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& flags = flags_[key];
  // The lookup above creates an empty list for a new key, so empty means free. Test and insertion
  // share one lock, so two callers cannot both claim the key.
  if (!flags.empty()) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  flags.push_back(flag);
  return flag;
}

void CancelRegistry::remove(const std::string& key, const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(key);
  if (it == flags_.end()) return;
  // Shared pointers compare by address, so another run's flag under the same key stays.
  std::erase(it->second, flag);
  if (it->second.empty()) flags_.erase(it);
}

void CancelRegistry::raise(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(key);
  if (it == flags_.end()) return;
  for (const CancelFlag& flag : it->second)
    flag->store(true, std::memory_order_release);
}

void CancelRegistry::raise_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [key, flags] : flags_)
    for (const CancelFlag& flag : flags)
      flag->store(true, std::memory_order_release);
}

std::size_t CancelRegistry::count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(key);
  return it == flags_.end() ? 0 : it->second.size();
}

bool CancelRegistry::empty() const {
  std::lock_guard lock(mutex_);
  return flags_.empty();
}

CancelGuard::CancelGuard(state::AppState& app, std::string key)
    : registry_(app.cancels), key_(std::move(key)) {
  // Start-up builds the registry with the application state, before any command.
  assert(registry_);
  flag_ = registry_->add(key_);
}

std::unique_ptr<CancelGuard> CancelGuard::claim(state::AppState& app, std::string key) {
  // Start-up builds the registry with the application state, before any command.
  assert(app.cancels);
  CancelFlag flag = app.cancels->add_if_free(key);
  if (!flag) return nullptr;
  // std::make_unique cannot reach the private constructor.
  return std::unique_ptr<CancelGuard>(
      new CancelGuard(app.cancels, std::move(key), std::move(flag)));
}

CancelGuard::~CancelGuard() {
  registry_->remove(key_, flag_);
}

void set_cancel(state::AppState& app, std::string_view key) {
  if (app.cancels) app.cancels->raise(std::string(key));
}

} // namespace ollama
