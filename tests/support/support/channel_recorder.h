// A channel sink that keeps every event as compact JSON text, per channel, for
// tests of streaming commands. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "types/json.h"

namespace support {

class ChannelRecorder final : public shell::ChannelSink {
public:
  void send(std::uint64_t channel, const types::Json& event) override {
    std::lock_guard lock(mutex_);
    events_[channel].push_back(types::dump(event));
    cv_.notify_all();
  }
  void send_frame(std::uint64_t, std::span<const std::uint8_t>) override {}
  std::vector<std::string> events(std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    return events_[channel];
  }
  // Waits up to 5 s until the channel holds `count` events.
  bool wait_for(std::uint64_t channel, std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return events_[channel].size() >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<std::string>> events_;
};

} // namespace support
