/*
 * Passes one yes-or-no answer to a waiting node through a promise kept in a mutex-guarded table.
 * The waiter calls `add` and holds the future; `resolve` sends the answer, while `withdraw` or a
 * second `add` for the same node destroys the promise unanswered.
 */
#include "flows/runner/decisions.h"

#include <algorithm>
#include <optional>

#include "text/text.h"

namespace flows::runner {

std::future<bool> Decisions::add(DecisionInfo info) {
  info.text = std::string(text::first_chars(info.text, kMaxDecisionText));
  Waiting entry{.info = std::move(info), .reply = {}};
  // Taken before the entry is moved; the future stays linked to the promise wherever that goes.
  auto answer = entry.reply.get_future();
  std::optional<Waiting> replaced;
  {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(entry.info.run_id, entry.info.node_id);
    // `emplace` leaves an existing key alone, so the old entry must go first.
    if (auto it = table_.find(key); it != table_.end()) {
      replaced.emplace(std::move(it->second));
      table_.erase(it);
    }
    table_.emplace(std::move(key), std::move(entry));
  }
  // `replaced` drops its promise here, outside the lock.
  return answer;
}

std::expected<void, std::string> Decisions::resolve(std::string_view run_id,
                                                    std::string_view node_id, bool allow) {
  std::optional<Waiting> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(std::make_pair(std::string(run_id), std::string(node_id)));
    if (it != table_.end()) {
      // Removing the entry under the lock lets just one of two simultaneous answers find it, so
      // `set_value` cannot run twice.
      taken.emplace(std::move(it->second));
      table_.erase(it);
    }
  }
  if (!taken)
    return std::unexpected(
        std::string("Nothing is waiting on that node (it may already be resolved)."));
  taken->reply.set_value(allow);
  return {};
}

std::vector<DecisionInfo> Decisions::waiting() const {
  std::vector<DecisionInfo> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : table_)
      out.push_back(entry.info);
  }
  // Times compare as text; ties keep the table's order, run id then node id.
  std::stable_sort(out.begin(), out.end(),
                   [](const DecisionInfo& a, const DecisionInfo& b) { return a.since < b.since; });
  return out;
}

void Decisions::withdraw(std::string_view run_id) {
  std::vector<Waiting> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = table_.begin(); it != table_.end();)
      if (it->first.first == run_id) {
        removed.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
  }
  // The promises are dropped here, outside the lock.
}

} // namespace flows::runner
