/*
 * Keeps the table of named commands and carries each accepted call from lookup to its answer.
 * Dispatcher::dispatch finds the command, wraps the call in a counted job and passes it to the
 * serial function or the runtime; Impl::run then reads the arguments, calls the body and answers.
 * Arguments are checked before the body starts, so a body works on values that already fit their
 * declared kinds. The mutex covers only the count of jobs in flight, not the command table, so add
 * and mark_path must be finished before other threads dispatch. Destruction waits until that count
 * is zero.
 */
#include "core/dispatcher.h"

#include "types/inline_command.h"

#include "core/rt.h"
#include "text/paths.h"
#include "types/record.h"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

namespace shell {
namespace {

// Dispatcher::add and Dispatcher::find both apply these bounds, and by_length takes its size from
// the upper one, so a length that passes is a valid index.
constexpr std::size_t kShortestName = 7;
constexpr std::size_t kLongestName = 26;
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

using types::record::invalid_type;
using types::record::invalid_value;

std::string_view expected_text(Kind kind) {
  switch (kind) {
  case Kind::Int64:
    return "i64";
  case Kind::Uint16:
    return "u16";
  case Kind::Uint32:
    return "u32";
  case Kind::Uint64:
    return "u64";
  case Kind::Number:
    return "f64";
  case Kind::Boolean:
    return "a boolean";
  case Kind::TextList:
    return "a sequence";
  default:
    return "a string";
  }
}

// Reads an integer of the parameter's width; the error is the reason text.
std::expected<Json, std::string> read_integer(const Json& value, Kind kind) {
  std::string_view expected = expected_text(kind);
  // A number written with a fraction, such as 3.0, is a float in the JSON library and is refused
  // as the wrong type, not rounded.
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, expected));
  // Values above the signed range are stored unsigned and would wrap in the conversion:
  // 9223372036854775807 passes, 9223372036854775808 is refused.
  if (kind == Kind::Int64) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(value, "i64"));
    return Json(value.get<std::int64_t>());
  }
  std::uint64_t limit = kind == Kind::Uint16   ? std::numeric_limits<std::uint16_t>::max()
                        : kind == Kind::Uint32 ? std::numeric_limits<std::uint32_t>::max()
                                               : std::numeric_limits<std::uint64_t>::max();
  // The sign is tested first because -1 read as unsigned becomes 18446744073709551615, which would
  // pass the 64-bit limit. For Uint16, 65535 passes and 65536 is refused.
  bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
  if (negative || value.get<std::uint64_t>() > limit)
    return std::unexpected(invalid_value(value, expected));
  return Json(value.get<std::uint64_t>());
}

// The rest after the prefix must be decimal digits to the very end: "__CHANNEL__:42" gives 42,
// while an empty rest, "4x", a sign or a number beyond 64 bits gives nothing.
std::optional<std::uint64_t> channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  text.remove_prefix(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

void answer(Call& call, Answer value) {
  // Moving the responder out makes a second answer impossible.
  if (auto respond = std::move(call.respond)) {
    // A moved-from callable may still test as set, so it is cleared explicitly, and before the
    // responder runs, so that an answer made from inside it finds nothing to call.
    call.respond = nullptr;
    respond(std::move(value));
  }
}

// An optional argument that was left out keeps a null slot value, so it reads the same as one sent
// as null.
template <class T> std::optional<T> optional_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

Answer error_answer(std::string sentence) {
  return Answer{.ok = false, .value = Json(std::move(sentence))};
}

} // namespace

std::string not_found_message(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string invalid_args_message(std::string_view name, std::string_view key,
                                 std::string_view reason) {
  if (key.empty()) return fmt::format("invalid args for command `{}`: {}", name, reason);
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

std::string unreadable_args_message(std::string_view name, std::span<const std::string> keys,
                                    std::string_view reason) {
  // The reason is attached to the first key; without keys the message takes the form "invalid args
  // for command `name`: reason".
  return invalid_args_message(name, keys.empty() ? std::string_view{} : keys.front(), reason);
}

// ---- Args ----

const Args::Slot* Args::try_find(std::string_view key) const {
  // State parameters get no slot in Impl::read, so looking one up here gives null.
  for (const Slot& slot : slots)
    if (slot.key == key) return &slot;
  return nullptr;
}

const Args::Slot& Args::find(std::string_view key) const {
  const Slot* slot = try_find(key);
  // Handlers ask only for keys their command declares, and every declared key
  // has a slot once reading succeeded.
  assert(slot && "argument key not declared by the command");
  // Reached only where assert is compiled out. It is static so that the returned reference stays
  // valid; its null value makes the optional getters return nothing and the plain typed getters
  // throw.
  static const Slot absent{};
  return slot ? *slot : absent;
}

const std::string& Args::text(std::string_view key) const {
  // The reference points into the slot and lives no longer than these Args. A null value throws
  // here, so a parameter that may be left out needs opt_text.
  return find(key).value.get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  return optional_of<std::string>(find(key).value);
}

std::int64_t Args::int64(std::string_view key) const {
  return find(key).value.get<std::int64_t>();
}

std::optional<std::int64_t> Args::opt_int64(std::string_view key) const {
  return optional_of<std::int64_t>(find(key).value);
}

std::uint64_t Args::uint64(std::string_view key) const {
  return find(key).value.get<std::uint64_t>();
}

std::optional<std::uint64_t> Args::opt_uint64(std::string_view key) const {
  return optional_of<std::uint64_t>(find(key).value);
}

double Args::number(std::string_view key) const {
  return find(key).value.get<double>();
}

std::optional<double> Args::opt_number(std::string_view key) const {
  return optional_of<double>(find(key).value);
}

bool Args::boolean(std::string_view key) const {
  return find(key).value.get<bool>();
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  return optional_of<bool>(find(key).value);
}

const Json& Args::value(std::string_view key) const {
  return find(key).value;
}

bool Args::has(std::string_view key) const {
  const Slot* slot = try_find(key);
  // A record argument leaves the JSON value null and fills only the record, so both have to be
  // tested.
  return slot && (!slot->value.is_null() || slot->record.has_value());
}

std::vector<std::string> Args::text_list(std::string_view key) const {
  const Slot& slot = find(key);
  // A list that was left out reads as empty; a handler that must tell the two apart asks has()
  // first.
  if (slot.value.is_null()) return {};
  return slot.value.get<std::vector<std::string>>();
}

const Channel& Args::channel(std::string_view key) const {
  // For an optional channel that was not sent this is the slot's default Channel, so has() should
  // be asked first.
  return find(key).channel;
}

// ---- Dispatcher ----

struct Dispatcher::Impl {
  // The constructor fills the first three members by position, so their order matters. The
  // registry and runtime are references and must outlive the dispatcher.
  state::StateRegistry& registry;
  rt::Runtime& runtime;
  std::function<void(std::function<void()>)> serial;

  std::deque<Command> commands; // stable addresses
  // Command names are set from these strings. Growing a deque at its end does not move its
  // elements, so views of the text stay valid; in a vector, short strings would move with their
  // buffers.
  std::deque<std::string> names;
  // Indexed by name length, so a lookup compares only names of equal size. The entries point into
  // commands.
  std::array<std::vector<const Command*>, kLongestName + 1> by_length;

  // Guards in_flight, which is raised on the dispatching thread and lowered wherever the job is
  // destroyed.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;

  // Keeps the count of accepted calls; released when the job is destroyed,
  // whether it ran or was dropped by a stopping runtime.
  struct Ticket {
    Impl* impl;
    explicit Ticket(Impl* owner) : impl(owner) {
      std::lock_guard lock(impl->mutex);
      ++impl->in_flight;
    }
    // A copy would lower the count twice for one increment.
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      std::lock_guard lock(impl->mutex);
      // Notifying under the lock keeps a waiter in wait_idle from returning, and the Impl from
      // being destroyed, before notify_all has finished.
      if (--impl->in_flight == 0) impl->idle.notify_all();
    }
  };

  struct Job {
    Job(Impl* impl, const Command* c, Call&& delivered)
        : ticket(impl), command(c), call(std::move(delivered)) {}
    Ticket ticket; // declared first: released after the call
    const Command* command;
    Call call;
  };

  std::expected<Args, std::string> read(const Command& command, const Call& call) const;
  void run(Job& job);
};

namespace {

// The refusal of the first text of a path argument (a text or a list of
// texts) that holds a NUL character.
std::optional<std::string> with_nul(const Json& value);

// The member at a dotted path below `value`, when every step is an object
// that holds it.
const Json* member(const Json& value, std::string_view path) {
  // For "file.path" the first round looks up "file" and cuts five characters, the second looks up
  // "path" and stops because no dot is left. A missing member or a step that is not an object
  // gives null.
  const Json* at = &value;
  while (at) {
    const std::size_t dot = path.find('.');
    if (!at->is_object()) return nullptr;
    auto found = at->find(std::string(path.substr(0, dot)));
    at = found == at->end() ? nullptr : &*found;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return at;
}

// Looks one level deep: the value itself, then the items of a list. Items that are not texts are
// passed over, as type errors are reported elsewhere.
std::optional<std::string> with_nul(const Json& value) {
  auto refusal = [](const Json& item) -> std::optional<std::string> {
    if (!item.is_string()) return std::nullopt;
    return text::paths::nul_refusal(item.get_ref<const std::string&>());
  };
  if (auto refused = refusal(value)) return refused;
  if (value.is_array())
    for (const Json& item : value)
      if (auto refused = refusal(item)) return refused;
  return std::nullopt;
}

// Checks a present, non-null argument against its parameter's kind and keeps
// it in `slot`; the answer's sentence when it does not fit.
std::expected<void, std::string> read_value(std::string_view name, const Param& param,
                                            const Json& value, const Call& call, Args::Slot& slot) {
  // Adds the command name and parameter key to a reason. NUL refusals and the channel format error
  // do not go through it and are returned as whole sentences.
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(invalid_args_message(name, param.key, reason));
  };
  switch (param.kind) {
  case Kind::Text:
    if (!value.is_string()) return invalid(invalid_type(value, "a string"));
    slot.value = value;
    break;
  case Kind::Int64:
  case Kind::Uint16:
  case Kind::Uint32:
  case Kind::Uint64: {
    auto number = read_integer(value, param.kind);
    if (!number) return invalid(number.error());
    slot.value = std::move(*number);
    break;
  }
  case Kind::Number:
    if (!value.is_number()) return invalid(invalid_type(value, "f64"));
    // Stored as a double even when an integer was sent, so 3 is kept as 3.0.
    slot.value = value.get<double>();
    break;
  case Kind::Boolean:
    if (!value.is_boolean()) return invalid(invalid_type(value, "a boolean"));
    slot.value = value;
    break;
  case Kind::Value:
    slot.value = value;
    break;
  case Kind::TextList:
    if (!value.is_array()) return invalid(invalid_type(value, "a sequence"));
    // The first item that is not a text decides the error, which describes that item and not the
    // list.
    for (const Json& item : value)
      if (!item.is_string()) return invalid(invalid_type(item, "a string"));
    slot.value = value;
    break;
  case Kind::Record: {
    // A command table entry with a record parameter always names its reader.
    assert(param.reader);
    // Members given by key are refused before reading, whatever else the
    // record lacks; the reader's own field table finds those given by
    // position. What lies below a member is found by key.
    for (std::string_view path : param.path_members)
      if (const Json* inner = member(value, path))
        if (auto refused = with_nul(*inner)) return std::unexpected(std::move(*refused));
    // Only the first step of each path: "options.dir" gives "options". The remaining steps are
    // followed after the reader has run.
    std::vector<std::string_view> tops;
    tops.reserve(param.path_members.size());
    for (std::string_view path : param.path_members)
      tops.push_back(path.substr(0, path.find('.')));
    // Must be created before the reader is called, since the loop below goes through what was seen
    // during that call.
    types::record::MemberWatch watch(value, tops);
    auto record = param.reader(value);
    for (const auto& seen : watch.seen())
      for (std::string_view path : param.path_members) {
        const std::size_t dot = path.find('.');
        if (path.substr(0, dot) != seen.key) continue;
        // A path without a dot means the seen value itself; for "options.dir" the value seen for
        // "options" is searched for "dir".
        const Json* inner =
            dot == std::string_view::npos ? seen.value : member(*seen.value, path.substr(dot + 1));
        if (inner)
          if (auto refused = with_nul(*inner)) return std::unexpected(std::move(*refused));
      }
    // Tested after the NUL checks, so a record that fails both ways is answered with the NUL
    // refusal.
    if (!record) return invalid(record.error());
    // Only the record is kept: a large argument is not copied.
    slot.record = std::move(*record);
    break;
  }
  case Kind::Channel:
  case Kind::FrameChannel: {
    if (!value.is_string()) return invalid(invalid_type(value, "a string"));
    const auto& text = value.get_ref<const std::string&>();
    auto id = channel_id(text);
    if (!id)
      return std::unexpected(
          fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                      kChannelPrefix));
    // The text is kept beside the channel so that has() reports the argument as present.
    slot.value = value;
    slot.channel = Channel(call.channels, *id);
    break;
  }
  // Impl::read settles state parameters before it would call this function.
  case Kind::State:
    break;
  }
  // Runs after the kind check, so an argument of the wrong type is reported as that first.
  if (param.path)
    if (auto refused = with_nul(value)) return std::unexpected(std::move(*refused));
  return {};
}

} // namespace

// Takes the parameters in declared order and stops at the first failure, so with several bad
// arguments the earliest declared one determines the answer.
std::expected<Args, std::string> Dispatcher::Impl::read(const Command& command,
                                                        const Call& call) const {
  Args args;
  args.slots.reserve(command.params.size());
  const std::string_view name = command.name;
  for (const Param& param : command.params) {
    if (param.kind == Kind::State) {
      // State comes from the registry, not from the call, so it is only checked for being managed
      // and gets no slot.
      if (!param.managed || !param.managed(registry))
        return std::unexpected(state::not_managed_message(param.key, name));
      continue;
    }
    // Placed after the state check, so a command whose parameters are all state still accepts a
    // bytes payload.
    if (call.bytes_payload)
      return std::unexpected(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", name,
          param.key));
    // The slot is added before the value is looked up, so an optional key that was not sent still
    // has one, which Args::find relies on.
    Args::Slot& slot = args.slots.emplace_back();
    slot.key = param.key;
    const Json* value = nullptr;
    // Arguments that are not an object count as holding no keys: optional parameters stay null and
    // a required one is reported missing.
    if (call.args.is_object()) {
      auto it = call.args.find(param.key);
      if (it != call.args.end()) value = &*it;
    }
    if (!value) {
      if (param.optional) continue;
      return std::unexpected(fmt::format("command {} missing required key {}", name, param.key));
    }
    // Null for a required parameter goes on to read_value, where Kind::Value accepts it and the
    // text, number and list kinds refuse it.
    if (value->is_null() && param.optional) continue;
    if (auto read = read_value(name, param, *value, call, slot); !read)
      return std::unexpected(std::move(read.error()));
  }
  return args;
}

void Dispatcher::Impl::run(Job& job) {
  const Command& command = *job.command;
  auto args = read(command, job.call);
  if (!args) {
    answer(job.call, error_answer(std::move(args.error())));
    return;
  }
  // The context refers to args and the job's call, both of which outlive the body's run here; a
  // body must not keep references to args for later work.
  Context context{.registry = registry, .args = *args, .call = job.call, .runtime = runtime};
  if (command.raw_body) {
    answer(job.call, command.raw_body(context));
    return;
  }
  if (command.text_body) {
    auto text = command.text_body(context);
    if (!text) return answer(job.call, error_answer(std::move(text.error())));
    // A caller that takes text gets the body's output as it is, which saves parsing it here and
    // writing it out again.
    if (job.call.text_answers)
      return answer(job.call, Answer{.ok = true, .text = std::move(*text)});
    // A body writes its own text: it always reads back.
    return answer(job.call, Answer{.ok = true, .value = types::parse_or_discarded(*text)});
  }
  Result result = command.body(context);
  if (result)
    answer(job.call, Answer{.ok = true, .value = std::move(*result)});
  else
    answer(job.call, error_answer(std::move(result.error())));
}

Dispatcher::Dispatcher(state::StateRegistry& registry, rt::Runtime& runtime,
                       std::function<void(std::function<void()>)> serial)
    : impl_(std::make_unique<Impl>(registry, runtime, std::move(serial))) {}

// Jobs hold a plain pointer to the Impl, so it may not be destroyed while one is queued or
// running.
Dispatcher::~Dispatcher() {
  wait_idle();
}

bool Dispatcher::add(Command command) {
  // Names outside 7..26 bytes could never be found; the tables have none.
  assert(command.name.size() >= kShortestName && command.name.size() <= kLongestName);
  assert(command.body || command.raw_body || command.text_body);
  // Repeats the assert for builds without it, since a longer name would index past the end of
  // by_length.
  if (command.name.size() < kShortestName || command.name.size() > kLongestName) return false;
  // The first registration of a name stays; a second one is dropped and reported with false.
  if (find(command.name)) return false;
  // The name is stored first, then the command that refers to it, and last the pointer to the
  // stored command, so each step refers to something already in its final place.
  const std::string& name = impl_->names.emplace_back(command.name);
  command.name = name;
  const Command& stored = impl_->commands.emplace_back(std::move(command));
  impl_->by_length[name.size()].push_back(&stored);
  return true;
}

// Marks what with_nul has to check: "path" flags the whole parameter, "options.dir" adds "dir" to
// the members of the record parameter "options". False means that the command or key is unknown,
// the parameter is state, or a dotted key names a parameter that is not a record.
bool Dispatcher::mark_path(std::string_view name, std::string_view key) {
  const std::size_t dot = key.find('.');
  const std::string_view top = key.substr(0, dot);
  for (Command& command : impl_->commands) {
    if (command.name != name) continue;
    for (Param& param : command.params) {
      if (param.key != top || param.kind == Kind::State) continue;
      if (dot == std::string_view::npos) {
        param.path = true;
        return true;
      }
      if (param.kind != Kind::Record) return false;
      param.path_members.push_back(key.substr(dot + 1));
      return true;
    }
  }
  return false;
}

const Command* Dispatcher::find(std::string_view name) const {
  // Names come from calls and can have any length, so this test must precede the array access.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Command* command : impl_->by_length[name.size()])
    if (command->name == name) return command;
  return nullptr;
}

std::vector<std::string_view> Dispatcher::names() const {
  std::vector<std::string_view> out;
  out.reserve(impl_->commands.size());
  // Gives registration order; the views are valid as long as the dispatcher.
  for (const Command& command : impl_->commands)
    out.push_back(command.name);
  return out;
}

bool Dispatcher::dispatch(Call call) {
  const Command* command = find(call.name);
  // False means that no command has this name and nothing was answered.
  if (!command) return false;
  // Shared because std::function needs a copyable callable and a job cannot be copied. The ticket
  // is taken here, before the work is handed over, so wait_idle already counts a job that is still
  // queued.
  auto job = std::make_shared<Impl::Job>(impl_.get(), command, std::move(call));
  Impl* impl = impl_.get();
  auto work = [impl, job] { impl->run(*job); };
  switch (command->runs) {
  case Runs::Inline:
    impl->serial([impl, job] {
      // Lives exactly as long as the command's run on the serial function's path.
      const types::InlineCommand inline_command;
      impl->run(*job);
    });
    break;
  case Runs::Task:
    impl->runtime.spawn(std::move(work));
    break;
  case Runs::Blocking:
    impl->runtime.spawn_blocking(std::move(work));
    break;
  }
  return true;
}

// Must not be called from a running command: that command's own job still holds a ticket, so the
// wait would never end.
void Dispatcher::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->in_flight == 0; });
}

} // namespace shell
