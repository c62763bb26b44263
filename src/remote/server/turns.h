// Turns to read and encode one piece of a run detail: a few at once, so that
// many details at once hold little memory. A piece waits in line, first come
// first served, without holding a worker, and its turn is given back before
// the piece is written, so a slow phone slows only its own detail. A new
// detail's wait ends without a turn after the patience; a detail under way
// waits for its next turn as long as the line takes, so that it is never cut
// short for being slow. The work of a turn runs on the turns' own workers,
// one per turn, so that a burst of details touches few threads' memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/rt.h"

namespace remote::server {

class Turns : public std::enable_shared_from_this<Turns> {
public:
  // Called once, from any thread: with a turn (to be given back), or without
  // one once the wait outlasted the patience.
  using Start = std::move_only_function<void(bool turn)>;
  enum class Wait { Patient, UnderWay };

  static std::shared_ptr<Turns> make(std::size_t count, std::chrono::milliseconds patience);
  Turns(std::size_t count, std::chrono::milliseconds patience);

  void take(rt::Runtime& runtime, Start start, Wait wait = Wait::Patient);
  // Runs a turn's work on the turns' workers, as `runtime`'s own work, so that
  // its stop waits for it; false (and nothing runs) once it is stopping.
  bool run(rt::Runtime& runtime, rt::Work work);
  void give_back();
  void set_patience(std::chrono::milliseconds patience);

private:
  struct Waiter {
    std::uint64_t id = 0;
    Start start;
    rt::Timer timer;
  };
  // The waiter of that id, taken out of line; its start is empty when none.
  Start take_out(std::uint64_t id);

  std::mutex mutex_;
  std::size_t free_;
  std::chrono::milliseconds patience_;
  std::deque<Waiter> line_;
  std::uint64_t last_id_ = 0;
  rt::Pool workers_;
};

} // namespace remote::server
