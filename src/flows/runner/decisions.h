// The human decisions that flow runs wait for: one table per program, held by
// the application state, from (run id, node id) to the waiting question and
// the one-shot channel its node waits on. The lock guards map operations
// only; answers are sent after it is released.
#pragma once

#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flows::runner {

// One waiting decision, seven texts.
struct DecisionInfo {
  std::string run_id;
  std::string node_id;
  std::string kind;  // "gate" or "shell"
  std::string title; // the waiting node's title
  std::string note;  // the question put to the user
  std::string text;  // what is asked about, at most 20000 characters
  std::string since; // when the node began to wait, RFC 3339 UTC
};

// Characters of `DecisionInfo::text` kept.
inline constexpr std::size_t kMaxDecisionText = 20000;

class Decisions {
public:
  // Registers a waiting decision (its text cut to 20000 characters) and
  // gives the answer's future; an entry under the same run and node is
  // replaced, and its waiter gets no answer (read as a denial).
  std::future<bool> add(DecisionInfo info);
  // Answers and removes the decision, or "Nothing is waiting on that node
  // (it may already be resolved).".
  std::expected<void, std::string> resolve(std::string_view run_id, std::string_view node_id,
                                           bool allow);
  // Copies of every waiting decision, oldest first (stable on equal times).
  std::vector<DecisionInfo> waiting() const;
  // Removes every decision of the run; their waiters read a denial.
  void withdraw(std::string_view run_id);

private:
  struct Waiting {
    DecisionInfo info;
    std::promise<bool> reply;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Waiting, std::less<>> table_;
};

} // namespace flows::runner
