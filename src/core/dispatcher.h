// The command dispatcher: one table from command name to handler.
//
// A caller (the desktop bridge, corvanthis-ipc, a test) hands each call to
// `Dispatcher::dispatch`. Inline commands run on the serial command executor
// the host supplies; task commands run on the runtime's task pool and blocking
// commands on its blocking pool. Arguments are read in declared order and the
// first failure is the answer (for a task, answered from the task). Every
// accepted call is answered exactly once through its responder; a declined
// call (unknown name) is not answered and the caller answers
// "Command {name} not found" itself.
//
// Register every command before the first call; the table is then only read.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "types/json.h"

namespace rt {
class Runtime;
}

namespace shell {

using Json = types::Json;

// What a command body returns: its JSON result or its one error sentence.
using Result = std::expected<Json, std::string>;

// The answer that goes back to the caller. `ok` false carries the error value
// (a JSON string for every command but `sysaudio_start`, which rejects with an
// object).
struct Answer {
  bool ok = true;
  Json value;
  // A value the command wrote as compact JSON text, for a caller that takes
  // text (Call::text_answers); `value` is then null.
  std::string text;
};

// Receives the events of the channels of one caller, in the order sent. A
// sink is shared by every call of that caller and must be thread-safe.
class ChannelSink {
public:
  virtual ~ChannelSink() = default;
  virtual void send(std::uint64_t channel, const Json& event) = 0;
  // Raw binary frames (system audio); a sink may encode them as it needs.
  // False when the receiver is gone, so a sender of a stream can stop.
  virtual bool send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) = 0;
};

// One per-call event channel bound to its caller. Copyable; sending after the
// command has answered is allowed and keeps the order.
class Channel {
public:
  Channel() = default;
  Channel(std::shared_ptr<ChannelSink> sink, std::uint64_t id) : sink_(std::move(sink)), id_(id) {}
  void send(const Json& event) const {
    if (sink_) sink_->send(id_, event);
  }
  bool send_frame(std::span<const std::uint8_t> frame) const {
    return sink_ && sink_->send_frame(id_, frame);
  }
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return sink_ != nullptr; }

private:
  std::shared_ptr<ChannelSink> sink_;
  std::uint64_t id_ = 0;
};

// One command call as the transport delivers it.
struct Call {
  std::string name;
  Json args = Json::object();
  // True when the transport delivered a raw byte body instead of JSON.
  bool bytes_payload = false;
  // Label of the calling window ("main", "quick"); "ipc" for the tool.
  std::string window = "main";
  std::shared_ptr<ChannelSink> channels = {};
  std::function<void(Answer)> respond = {};
  // The caller writes answers out as text and takes one already written
  // (Answer::text); for any other caller it is read into Answer::value.
  bool text_answers = false;
};

enum class Runs { Inline, Task, Blocking };

enum class Kind {
  Text,
  Int64,
  Uint16,
  Uint32,
  Uint64,
  Number,
  Boolean,
  Value,    // any JSON value, unchanged
  TextList, // array of strings
  Record,   // read by Param::reader
  Channel,  // "__CHANNEL__:<n>"
  FrameChannel,
  State, // a managed state, not read from the call
};

// Reads a record argument; the error is the JSON reader's description (the
// dispatcher wraps it in "invalid args `{key}` for command `{name}`: {reason}").
using RecordReader = std::function<std::expected<std::any, std::string>(const Json&)>;

struct Param {
  std::string_view key;
  Kind kind = Kind::Text;
  bool optional = false;
  RecordReader reader = {}; // Kind::Record only
  // Kind::State only: whether the registry holds the state.
  bool (*managed)(const state::StateRegistry&) = nullptr;
  // Names a file or folder (a text, or each text of a list): a value holding
  // a NUL character is refused before the command runs.
  bool path = false;
  // Kind::Record only: its members that name files or folders, each a dotted
  // path below the record ("source.project_path"), refused alike.
  std::vector<std::string_view> path_members = {};
};

// A record parameter read by the record's `types::read<T>`.
template <class T> Param record_param(std::string_view key, bool optional = false) {
  return Param{.key = key,
               .kind = Kind::Record,
               .optional = optional,
               .reader = [](const Json& value) -> std::expected<std::any, std::string> {
                 auto record = types::read<T>(value);
                 if (!record) return std::unexpected(std::move(record.error()));
                 return std::any(std::move(*record));
               }};
}

// A parameter for the managed state T, named `field` in the not-managed error.
template <class T> Param state_param(std::string_view field = "state") {
  return Param{.key = field, .kind = Kind::State, .managed = [](const state::StateRegistry& r) {
                 return r.try_get<T>() != nullptr;
               }};
}

// The arguments of one call after they were read and checked in order. The
// accessors never fail for a declared parameter of the matching kind.
class Args {
public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::optional<std::int64_t> opt_int64(std::string_view key) const;
  std::uint64_t uint64(std::string_view key) const; // Uint16, Uint32 and Uint64
  std::optional<std::uint64_t> opt_uint64(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  const Json& value(std::string_view key) const;                  // Kind::Value; null when absent
  bool has(std::string_view key) const;                           // present and not null
  std::vector<std::string> text_list(std::string_view key) const; // empty when absent
  const Channel& channel(std::string_view key) const;
  template <class T> const T& record(std::string_view key) const {
    return std::any_cast<const T&>(find(key).record);
  }
  template <class T> const T* opt_record(std::string_view key) const {
    const Slot* s = try_find(key);
    return s && s->record.has_value() ? &std::any_cast<const T&>(s->record) : nullptr;
  }

  struct Slot {
    std::string_view key;
    Json value; // null when absent, and for a record, which `record` holds
    std::any record;
    Channel channel;
  };
  std::vector<Slot> slots;

private:
  const Slot& find(std::string_view key) const;
  const Slot* try_find(std::string_view key) const;
};

// What a handler body receives besides its arguments.
struct Context {
  state::StateRegistry& registry;
  const Args& args;
  const Call& call; // window label and the like
  rt::Runtime& runtime;

  // A state the command declared with state_param<T>; reading the arguments
  // checked that it is registered.
  template <class T> T& state() const { return registry.get<T>(); }
  state::AppState& app() const { return state<state::AppState>(); }
};

// A command body returns its result; task bodies may block their worker.
using Handler = std::function<Result(Context&)>;
// A body that writes its result as compact JSON text itself (a large value
// written straight from its records).
using TextHandler = std::function<std::expected<std::string, std::string>(Context&)>;

struct Command {
  std::string_view name;
  Runs runs = Runs::Inline;
  std::vector<Param> params = {};
  Handler body = {};
  // Answer errors as this JSON instead of a string (sysaudio_start).
  std::function<Answer(Context&)> raw_body = {};
  TextHandler text_body = {};
};

class Dispatcher {
public:
  // `serial` runs inline commands one at a time on the host's command thread.
  // The dispatcher must outlive every call it accepted (see wait_idle).
  Dispatcher(state::StateRegistry& registry, rt::Runtime& runtime,
             std::function<void(std::function<void()>)> serial);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // First registration of a name wins: false, and the second is dropped.
  bool add(Command command);
  // Marks a registered command's argument as a path (Param::path); false
  // when there is no such command or argument.
  bool mark_path(std::string_view name, std::string_view key);

  // True when the name is registered: the call will be answered exactly once.
  // False: nothing was answered; the caller answers "Command {name} not found".
  bool dispatch(Call call);

  // Waits until every accepted call has been answered and its job released.
  // Not for command bodies: a body waiting for itself never returns.
  void wait_idle();

  std::vector<std::string_view> names() const;
  const Command* find(std::string_view name) const; // allocation-free lookup

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Command {name} not found"
std::string not_found_message(std::string_view name);

// "invalid args `{key}` for command `{name}`: {reason}"; without a key (the
// arguments as a whole), "invalid args for command `{name}`: {reason}".
std::string invalid_args_message(std::string_view name, std::string_view key,
                                 std::string_view reason);

// The answer to a call whose arguments' text the strict reader refused.
// `keys` are the failure's open keys from the arguments object down, so the
// first names the argument being read.
std::string unreadable_args_message(std::string_view name, std::span<const std::string> keys,
                                    std::string_view reason);

} // namespace shell
