/*
 * Stands in for a keyring with a mutex-guarded map, so code that uses a Backend can be tried
 * against chosen failures. Each Backend call locks, counts itself, then checks the failure
 * switches and only then touches the items, so refused calls are counted too and leave the items
 * as they were. set_item and item go round both the switches and the counters, which lets a test
 * prepare or inspect the store while calls are failing.
 */
#include "secrets/memory_backend.h"

namespace secrets {

std::expected<std::optional<std::string>, Failure> MemoryBackend::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  ++reads_;
  // Checked before fail_reads_, so with both switches on a read reports the timeout.
  if (time_out_)
    return std::unexpected(Failure{.sentence = "Could not read the system keychain: nobody "
                                               "answered the keyring's prompt within 60 seconds",
                                   .timed_out = true});
  if (fail_reads_) {
    if (unreachable_)
      return std::unexpected(
          Failure{"Could not open the system credential store: no secret service", true});
    return std::unexpected(Failure{"Could not read the system keychain: access denied"});
  }
  auto it = items_.find(account);
  // A missing account gives an empty optional, while a stored empty text gives an optional holding
  // "".
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, Failure> MemoryBackend::put(std::string_view account, std::string_view text) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (refuse_writes_)
    return std::unexpected(Failure{"Could not save to your system keychain: write refused"});
  items_.insert_or_assign(std::string(account), std::string(text));
  return {};
}

std::expected<void, Failure> MemoryBackend::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (refuse_writes_)
    return std::unexpected(Failure{"Could not remove from your system keychain: write refused"});
  // Nothing is erased for an unknown account, and the call still succeeds, as Backend requires.
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

void MemoryBackend::fail_reads(bool on, bool unreachable) {
  std::lock_guard lock(mutex_);
  fail_reads_ = on;
  // Has an effect only while fail_reads_ is on.
  unreachable_ = unreachable;
}

void MemoryBackend::time_out_reads(bool on) {
  std::lock_guard lock(mutex_);
  time_out_ = on;
}

void MemoryBackend::refuse_writes(bool on) {
  std::lock_guard lock(mutex_);
  refuse_writes_ = on;
}

void MemoryBackend::set_item(const std::string& account, const std::string& text) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(account, text);
}

std::optional<std::string> MemoryBackend::item(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int MemoryBackend::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int MemoryBackend::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int MemoryBackend::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}

} // namespace secrets
