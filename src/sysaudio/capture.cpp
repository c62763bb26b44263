/*
 * Captures system audio on one thread and turns it into frames on another, with a queue of chunks
 * between them. The capture thread opens the source and reports its rate to start(), which only
 * then launches the worker that feeds the pipeline and the caller's sender. Closing the stop
 * channel ends the capture, the shared flag ends the worker, and closing the chunk queue tells
 * either side that the other is done. The current session sits in a slot behind a mutex; it is
 * taken out under the lock but shut down outside it, because joining threads can take a while.
 */
#include "sysaudio/capture.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/rt.h"
#include "sysaudio/pipeline.h"

namespace sysaudio {
namespace {

using ChunkChannel = rt::Queue<Chunk>;
// Carries nothing: closing it is the stop signal.
using StopChannel = rt::Queue<int>;
using StartResult = std::expected<std::uint32_t, SysAudioError>;

// Linux allows 15 characters plus the terminator, and "sysaudio-worker" uses exactly 15. A longer
// name is refused and the thread keeps its old one.
void name_thread(std::thread& thread, const char* name) {
  pthread_setname_np(thread.native_handle(), name);
}

// The source is made, opened, read and destroyed on this one thread. The promise is set once, on
// failure or success, and start() blocks until then.
void capture_thread(SourceFactory factory, std::shared_ptr<ChunkChannel> chunks,
                    std::promise<StartResult> result, std::shared_ptr<StopChannel> stop) {
  std::unique_ptr<Source> source;
  StartResult opened = std::unexpected(failed("the capture source could not be made"));
  try {
    source = factory();
    if (source) opened = source->open();
  } catch (const std::exception& e) {
    opened = std::unexpected(failed(e.what()));
  }
  if (!opened) {
    // The source is released before the result is published, so it is already gone when start()
    // returns the error.
    source.reset();
    chunks->close();
    result.set_value(std::move(opened));
    return;
  }
  result.set_value(*opened);
  // The stop is noticed only between reads, so joining this thread takes as long as the read in
  // progress.
  while (!stop->closed()) {
    auto chunk = source->read();
    // The chunk queue stays open during this wait, so the worker times out and carries on with
    // silence until the session is stopped.
    if (!chunk) {
      // The stream failed: nothing more comes; wait for the stop.
      (void)stop->recv();
      break;
    }
    if (!chunk->samples.empty()) chunks->send(std::move(*chunk));
  }
  source.reset();
  chunks->close();
}

// Ends by closing the chunk channel, so that the capture's later chunks are
// dropped rather than kept.
void worker_thread(std::shared_ptr<ChunkChannel> chunks, std::shared_ptr<std::atomic<bool>> flag,
                   FrameSender frames, std::uint32_t rate) {
  struct CloseOnEnd {
    ChunkChannel& channel;
    ~CloseOnEnd() { channel.close(); }
  } close_on_end{*chunks};
  // Two channels is only a starting value; the first chunk with another count replaces the
  // pipeline.
  Pipeline pipeline(rate, 2);
  // Three hops of output time, cut to whole milliseconds. A hop of 500 at an output rate of 12000
  // would give 1500 / 12000 s, or 125 ms.
  const float wait_seconds = 3.0f * float(kHop) / pipeline.output_rate();
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<float>(wait_seconds));
  bool send_failed = false;
  const FrameSink sink = [&](std::span<const std::uint8_t> frame) {
    // One push can produce several frames. After a refused one the rest of that push is skipped,
    // and the loop ends once the push returns.
    if (send_failed) return;
    if (!frames(frame)) send_failed = true;
  };
  std::vector<float> silence;
  if (flag->load()) return;
  while (true) {
    auto chunk = chunks->recv_for(wait);
    if (chunk) {
      // A new pipeline starts without the samples buffered in the old one. A chunk that states 0
      // channels is handled as one channel.
      if (chunk->channels != pipeline.channels())
        pipeline = Pipeline(rate, std::max<std::size_t>(chunk->channels, 1));
      pipeline.push(chunk->samples, sink);
    } else if (chunks->closed()) {
      return;
    } else {
      // One hop of output needs kHop times the decimation in input samples per channel. With a hop
      // of 500, decimation 3 and 2 channels that is 3000 zeros.
      silence.assign(std::size_t(kHop * pipeline.decimation() * pipeline.channels()), 0.0f);
      pipeline.push(silence, sink);
    }
    if (send_failed || flag->load()) return;
  }
}

class Session {
public:
  Session(std::shared_ptr<StopChannel> stop, std::thread capture,
          std::shared_ptr<std::atomic<bool>> flag, std::thread worker, std::uint32_t id)
      : stop_(std::move(stop)), capture_(std::move(capture)), flag_(std::move(flag)),
        worker_(std::move(worker)), id_(id) {}
  Session(Session&&) = default;
  // Assigning over a Session whose threads are still joinable would terminate the process, so the
  // code below swaps with an empty optional or uses emplace.
  Session& operator=(Session&&) = default;

  // Discarded without shutdown: the capture ends and is waited for; the
  // worker ends by itself once the chunk channel closes.
  ~Session() {
    if (stop_) stop_->close();
    if (capture_.joinable()) capture_.join();
    if (worker_.joinable()) worker_.detach();
  }

  // The flag is set first, so the worker quits after its current push and doesn't work through the
  // backlog. A second call does nothing. It must not run on either of the session's threads, for
  // instance from the frame sender, since a thread can't join itself.
  void shutdown() {
    if (flag_) flag_->store(true);
    if (stop_) {
      stop_->close();
      stop_.reset();
    }
    if (capture_.joinable()) capture_.join();
    if (worker_.joinable()) worker_.join();
  }

  std::uint32_t id() const { return id_; }

private:
  std::shared_ptr<StopChannel> stop_;
  std::thread capture_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::thread worker_;
  std::uint32_t id_;
};

struct Slot {
  std::mutex mutex;
  std::optional<Session> session;
};

Slot& slot() {
  // It is never deleted, so a running session isn't joined at process exit; call stop_running()
  // for an orderly end.
  static Slot* instance = new Slot; // lives as long as the process
  return *instance;
}

} // namespace

types::Json to_json(const SysAudioError& error) {
  types::Json out = types::Json::object();
  out["kind"] = error.kind;
  out["message"] = error.message;
  return out;
}

SysAudioError failed(std::string message) {
  return {.kind = "failed", .message = std::move(message)};
}

SysAudioError no_sound_server() {
  return {.kind = "unavailable",
          .message = "System audio capture needs a PulseAudio or PipeWire sound server. Use FILE "
                     "or MIC instead."};
}

types::Json to_json(const StartInfo& info) {
  types::Json out = types::Json::object();
  out["rate"] = types::f32_json(info.rate);
  out["os"] = info.os;
  return out;
}

std::expected<StartInfo, SysAudioError> start(std::uint32_t session_id, FrameSender frames,
                                              const SourceFactory& source) {
  std::optional<Session> old;
  {
    std::lock_guard lock(slot().mutex);
    // The old session is fully shut down before the new source opens, so the two don't compete for
    // the device.
    old.swap(slot().session);
  }
  if (old) {
    old->shutdown();
    old.reset();
  }

  auto chunks = std::make_shared<ChunkChannel>();
  auto stop_channel = std::make_shared<StopChannel>();
  std::promise<StartResult> promise;
  auto result = promise.get_future();

  std::thread capture;
  try {
    capture = std::thread(capture_thread, source, chunks, std::move(promise), stop_channel);
  } catch (const std::system_error& e) {
    return std::unexpected(failed(fmt::format("cannot start the capture thread: {}", e.what())));
  }
  name_thread(capture, "sysaudio-sck");

  StartResult rate = std::unexpected(failed("the capture thread ended unexpectedly"));
  try {
    // If the thread ends without setting the promise, get() throws future_error and doesn't wait
    // forever.
    rate = result.get();
  } catch (const std::future_error&) {
    capture.detach();
    return std::unexpected(failed("the capture thread ended unexpectedly"));
  }
  if (!rate) {
    capture.join();
    return std::unexpected(std::move(rate.error()));
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  try {
    worker = std::thread(worker_thread, chunks, flag, std::move(frames), *rate);
  } catch (const std::system_error& e) {
    // No worker exists yet to drain the queue, so the capture is stopped and joined here;
    // destroying a joinable thread would terminate the process.
    stop_channel->close();
    capture.join();
    return std::unexpected(failed(fmt::format("cannot start the audio worker: {}", e.what())));
  }
  name_thread(worker, "sysaudio-worker");

  // The caller is told the rate after decimation. If 48000 is decimated by 3, it gets 16000.
  const float reply_rate = float(*rate) / float(decimation_for(*rate));
  // Declared outside the lock's scope, because its destructor waits for the capture thread.
  std::optional<Session> displaced;
  {
    std::lock_guard lock(slot().mutex);
    displaced.swap(slot().session);
    slot().session.emplace(std::move(stop_channel), std::move(capture), std::move(flag),
                           std::move(worker), session_id);
  }
  // A start that overlapped this one stored its session in between.
  displaced.reset();
  return StartInfo{.rate = reply_rate};
}

std::expected<void, std::string> stop(std::uint32_t session_id) {
  std::optional<Session> taken;
  {
    std::lock_guard lock(slot().mutex);
    // A late stop for session 4 leaves a running session 5 alone, and still reports success.
    if (slot().session && slot().session->id() == session_id) taken.swap(slot().session);
  }
  if (taken) taken->shutdown();
  return {};
}

void stop_running() {
  std::optional<Session> taken;
  {
    std::lock_guard lock(slot().mutex);
    taken.swap(slot().session);
  }
  if (taken) taken->shutdown();
}

std::optional<std::uint32_t> running_session() {
  std::lock_guard lock(slot().mutex);
  if (!slot().session) return std::nullopt;
  return slot().session->id();
}

} // namespace sysaudio
