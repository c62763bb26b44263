/*
 * Reads eval suites from JSON, checks them and writes them back as JSON. load_suite_file reads a
 * bounded file and hands its text to parse_suite, which parses it strictly and runs Scan over the
 * same text to learn where each value stands. Reader then fills the Suite and Task fields and uses
 * those positions to put a line and column on faults of shape. Rules on content, such as unique
 * ids and paths that stay inside the task folder, are checked by task_fault after every task has
 * been read, and their messages name the task instead.
 */
#include "evals/suite.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "text/text.h"
#include "types/record.h"

namespace evals {
namespace {

namespace rec = types::record;
using types::Json;

// Where each value of a syntactically valid JSON text stands, and the first
// key that repeats within one object. Paths join keys and indexes with \x1f.
class Scan {
public:
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  // Scans the whole text at once; the root value has the empty path. The first task's id ends up
  // under "\x1ftasks\x1f0\x1fid". Meant for text the strict parser has been over, so it reports no
  // syntax faults itself.
  explicit Scan(std::string_view text) : t_(text) {
    space();
    value("");
  }
  // Filled when a value ends, so inner values are entered before the one that contains them. If a
  // key repeats, the later value's span replaces the earlier one.
  std::map<std::string, Span> spans;
  std::optional<std::pair<std::string, std::size_t>> duplicate; // key, offset after it

private:
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  // Splits a code point into one to four bytes, six bits in each following byte. U+00E9 gives 0xC3
  // 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4 && i_ < t_.size(); ++k, ++i_) {
      const char c = t_[i_];
      // Setting bit 0x20 folds A-F onto a-f, so both cases give 10 to 15.
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  // Returns the text with escapes decoded and leaves i_ just past the closing quote.
  std::string string() {
    std::string out;
    ++i_; // opening quote
    while (i_ < t_.size() && t_[i_] != '"') {
      if (t_[i_] != '\\') {
        out += t_[i_++];
        continue;
      }
      // The bounds check covers a backslash that is the last character of the text.
      const char e = i_ + 1 < t_.size() ? t_[i_ + 1] : '\\';
      i_ += 2;
      switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\') {
          i_ += 2;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      // The quote, the backslash and the slash stand for themselves.
      default:
        out += e;
      }
    }
    ++i_; // closing quote
    return out;
  }
  // Recursive descent that starts on the value's first character and ends just past its last. At
  // the end of the text it returns without recording a span.
  void value(const std::string& path) {
    const std::size_t begin = i_;
    if (i_ >= t_.size()) return;
    if (t_[i_] == '{') {
      ++i_;
      std::set<std::string> keys;
      space();
      while (i_ < t_.size() && t_[i_] != '}') {
        std::string key = string();
        if (!keys.insert(key).second && !duplicate) duplicate.emplace(key, i_);
        space();
        ++i_; // ':'
        space();
        value(path + '\x1f' + key);
        space();
        if (i_ < t_.size() && t_[i_] == ',') ++i_;
        space();
      }
      ++i_;
    } else if (t_[i_] == '[') {
      ++i_;
      space();
      for (std::size_t n = 0; i_ < t_.size() && t_[i_] != ']'; ++n) {
        value(path + '\x1f' + std::to_string(n));
        space();
        if (i_ < t_.size() && t_[i_] == ',') ++i_;
        space();
      }
      ++i_;
    } else if (t_[i_] == '"') {
      string();
    } else {
      // Numbers, true, false and null run up to the next delimiter; their content is not looked
      // at, since only the extent matters here.
      while (i_ < t_.size() &&
             std::string_view(",]} \t\r\n").find(t_[i_]) == std::string_view::npos)
        ++i_;
    }
    spans[path] = {begin, i_};
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::string at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                   text.begin(), text.begin() + static_cast<long>(offset), '\n'));
  // The search starts one before the offset, so a line feed at the offset itself still belongs to
  // the line it ends.
  const std::size_t start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t column =
      start == std::string_view::npos || offset == 0 ? offset + 1 : offset - start;
  return fmt::format(" at line {} column {}", line, column);
}

std::string invalid(std::string_view reason) {
  return fmt::format("This is not a valid eval suite: {}", reason);
}

// Reads the members of one object of the suite text, placing faults.
class Reader {
public:
  // Keeps a view and a reference, so both the text and the scan must outlive the Reader.
  Reader(std::string_view text, const Scan& scan) : text_(text), scan_(scan) {}

  // at_end picks the point just past the value, otherwise its start. A path the scan does not know
  // is placed at the end of the text.
  std::string fault_at(const std::string& path, bool at_end, std::string_view reason) const {
    auto it = scan_.spans.find(path);
    const std::size_t offset =
        it == scan_.spans.end() ? text_.size() : (at_end ? it->second.end : it->second.begin);
    return invalid(fmt::format("{}{}", reason, at(text_, offset)));
  }

  template <class T>
  std::expected<void, std::string> member(const Json& object, const std::string& path,
                                          std::string_view key, T& out, bool required) const {
    auto it = object.find(key);
    if (it == object.end()) {
      // An absent field has no position of its own, so the fault is placed after the closing brace
      // of the object that lacks it.
      if (required) return std::unexpected(fault_at(path, true, rec::missing_field(key)));
      // out is left untouched, so an optional field keeps the default its struct gives it.
      return {};
    }
    if (auto read = rec::read_value(*it, out); !read)
      return std::unexpected(fault_at(path + '\x1f' + std::string(key), false, read.error()));
    return {};
  }

  std::expected<void, std::string> object(const Json& value, const std::string& path,
                                          std::string_view what) const {
    if (value.is_object()) return {};
    return std::unexpected(fault_at(path, false, rec::invalid_type(value, what)));
  }

private:
  std::string_view text_;
  const Scan& scan_;
};

std::string blank_trimmed(std::string_view text) {
  return std::string(text::trim(text));
}

// Returns the error from the enclosing function, so that function must return an expected whose
// error can be made from a string. The expression is evaluated once, and the do-while makes the
// macro behave as one statement after an if.
#define EVALS_TRY(expr)                                                                            \
  do {                                                                                             \
    if (auto done_ = (expr); !done_) return std::unexpected(std::move(done_.error()));             \
  } while (0)

// path must be spelled as Scan spells it, or the faults lose their place. Members are read in a
// fixed order, and the first bad one ends the task.
std::expected<Task, std::string> read_task(const Reader& r, const Json& value,
                                           const std::string& path) {
  EVALS_TRY(r.object(value, path, "a task object"));
  Task task;
  EVALS_TRY(r.member(value, path, "id", task.id, true));
  EVALS_TRY(r.member(value, path, "title", task.title, true));
  EVALS_TRY(r.member(value, path, "objective", task.objective, true));
  EVALS_TRY(r.member(value, path, "files", task.files, true));
  EVALS_TRY(r.member(value, path, "check", task.check, true));
  EVALS_TRY(r.member(value, path, "max_steps", task.max_steps, false));
  EVALS_TRY(r.member(value, path, "timeout_secs", task.timeout_secs, false));
  EVALS_TRY(r.member(value, path, "protected", task.protected_, false));
  return task;
}

// Compares against ASCII ranges directly, so the result does not depend on the locale.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Gives the first broken rule or nothing. earlier holds the ids of the tasks before this one, so
// of two equal ids the second is the one refused.
std::optional<std::string> task_fault(const Task& task, const std::set<std::string>& earlier) {
  if (task.id.empty() || !std::all_of(task.id.begin(), task.id.end(), id_char))
    return fmt::format("Task id {} must be letters, digits, - or _.", debug_quoted(task.id));
  if (earlier.contains(task.id))
    return fmt::format("Two tasks share the id {}.", debug_quoted(task.id));
  if (blank_trimmed(task.objective).empty())
    return fmt::format("Task {} has no objective.", task.id);
  if (blank_trimmed(task.check).empty()) return fmt::format("Task {} has an empty check.", task.id);
  if (task.max_steps == 0 || task.timeout_secs == 0)
    return fmt::format("Task {} needs max_steps and timeout_secs above zero.", task.id);
  const auto unsafe = [&](const std::string& path) {
    return fmt::format("Task {}: the path {} must be relative and stay inside the task folder.",
                       task.id, debug_quoted(path));
  };
  for (const auto& [path, content] : task.files)
    if (!safe_relative(path)) return unsafe(path);
  for (const auto& path : task.protected_)
    if (!safe_relative(path)) return unsafe(path);
  // Runs after the paths have passed safe_relative, so an unsafe protected path gets the message
  // about paths and not the one about a missing file. The match is by exact text: "a//b" does not
  // match the file "a/b".
  for (const auto& path : task.protected_)
    if (!task.files.contains(path))
      return fmt::format("Task {}: protected file {} is not in files.", task.id,
                         debug_quoted(path));
  return std::nullopt;
}

std::expected<std::string, std::string> read_whole(const std::string& path) {
  // Shifting by 20 turns bytes into units of 1024 * 1024 for the message.
  const std::string limit = fmt::format("{} MB", kSuiteFileLimit >> 20);
  auto bytes = bounded::read(path, {.cap = kSuiteFileLimit, .cap_text = limit});
  if (!bytes) return std::unexpected(std::move(bytes.error().reason));
  return std::move(*bytes);
}

} // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7F)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Judges the text alone and does not look at the disk, so links are not considered. "a/b" and
// "a/./b" pass; "", "/a", "./a" and "a/../b" do not.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  // Going on while at equals the size lets the empty part after a trailing slash be checked too;
  // the step past the last part then ends the loop.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return false;
    if (part == "." && first) return false;
    first = false;
    at = end + 1;
  }
  return true;
}

// Protects the files that the check command names as well as those listed outright. For the check
// "sh './run.sh' data" the words are sh, ./run.sh and data, so a task file run.sh is included. The
// sets give a sorted result without repeats.
std::vector<std::string> Task::protected_paths() const {
  std::set<std::string> words;
  std::size_t at = 0;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (at < check.size()) {
    while (at < check.size() && space(check[at]))
      ++at;
    std::size_t end = at;
    while (end < check.size() && !space(check[end]))
      ++end;
    const std::string_view word =
        text::ascii_trim(std::string_view(check.data() + at, end - at), "'\"");
    if (!word.empty()) words.emplace(word);
    at = end;
  }
  std::set<std::string> out;
  for (const auto& [path, content] : files)
    if (words.contains(path) || words.contains("./" + path)) out.insert(path);
  out.insert(protected_.begin(), protected_.end());
  return {out.begin(), out.end()};
}

// Uses the same keys as read_task, so the two must change together. The fields that are optional
// on reading are always written.
Json to_json(const Task& task) {
  Json value = Json::object();
  value["id"] = task.id;
  value["title"] = task.title;
  value["objective"] = task.objective;
  value["files"] = Json::object();
  for (const auto& [path, content] : task.files)
    value["files"][path] = content;
  value["check"] = task.check;
  value["max_steps"] = task.max_steps;
  value["timeout_secs"] = task.timeout_secs;
  value["protected"] = task.protected_;
  return value;
}

Json to_json(const Suite& suite) {
  Json tasks = Json::array();
  for (const auto& task : suite.tasks)
    tasks.push_back(to_json(task));
  return {{"name", suite.name}, {"version", suite.version}, {"tasks", std::move(tasks)}};
}

// Faults come in a fixed order: syntax, then shape, then the suite's name and number of tasks,
// then each task's content. The first one found is returned.
std::expected<Suite, std::string> parse_suite(std::string_view text) {
  auto parsed = types::parse_strict(text);
  if (!parsed) {
    std::string reason = parsed.error();
    // The parser's message is matched by its beginning; rewording it there would lose the position
    // added here.
    if (reason.starts_with("duplicate field")) {
      const Scan scan(text);
      if (scan.duplicate) reason += at(text, scan.duplicate->second);
    }
    return std::unexpected(invalid(reason));
  }
  const Scan scan(text);
  const Reader r(text, scan);
  const Json& root = *parsed;
  EVALS_TRY(r.object(root, "", "a suite object"));
  Suite suite;
  // Kept as raw JSON at first, so that read_task can give each fault the position of the member it
  // concerns.
  std::vector<Json> tasks;
  EVALS_TRY(r.member(root, "", "name", suite.name, true));
  EVALS_TRY(r.member(root, "", "version", suite.version, true));
  EVALS_TRY(r.member(root, "", "tasks", tasks, true));
  for (std::size_t n = 0; n < tasks.size(); ++n) {
    // The index counts from 0, as in Scan, which is what makes the lookup of positions work.
    auto task = read_task(r, tasks[n], fmt::format("\x1ftasks\x1f{}", n));
    if (!task) return std::unexpected(std::move(task.error()));
    suite.tasks.push_back(std::move(*task));
  }
  if (blank_trimmed(suite.name).empty()) return std::unexpected("The suite needs a name.");
  if (suite.tasks.empty()) return std::unexpected("The suite has no tasks.");
  std::set<std::string> ids;
  for (const auto& task : suite.tasks) {
    if (auto fault = task_fault(task, ids)) return std::unexpected(std::move(*fault));
    // Added after the check, otherwise each task would clash with its own id.
    ids.insert(task.id);
  }
  return suite;
}

// The file is opened under the trimmed path, while messages show the path as it was given.
std::expected<Suite, std::string> load_suite_file(std::string_view path) {
  const std::string trimmed(text::trim(path));
  auto bytes = read_whole(trimmed);
  if (!bytes) return std::unexpected(fmt::format("Could not read {}: {}", path, bytes.error()));
  // A text that valid_utf8 would change is refused rather than repaired, so the positions in later
  // messages refer to the bytes in the file.
  if (text::valid_utf8(*bytes) != *bytes)
    return std::unexpected(
        fmt::format("Could not read {}: stream did not contain valid UTF-8", path));
  return parse_suite(*bytes);
}

// Has no error to return, so built-in text that does not parse ends the process.
Suite core_suite() {
  auto suite = parse_suite(core_suite_text());
  // The built-in text is fixed and read by the same rules in the tests.
  if (!suite) std::abort();
  return std::move(*suite);
}

} // namespace evals

namespace evals::mine {
std::filesystem::path my_tasks_path(const std::filesystem::path& data_dir) {
  return data_dir / "evals" / fmt::format("{}.json", "my-tasks");
}
} // namespace evals::mine

namespace evals::runner {

// The error key is always present, null when there is none, so a reader need not test for it.
types::Json to_json(const SuiteInfo& info) {
  Json tasks = Json::array();
  for (const auto& [id, title] : info.tasks)
    tasks.push_back({{"id", id}, {"title", title}});
  return {{"name", info.name},
          {"version", info.version},
          {"source", info.source},
          {"tasks", std::move(tasks)},
          {"error", info.error ? Json(*info.error) : Json(nullptr)}};
}

// A summary that carries ids and titles but not the objectives, files or checks. The error is left
// as SuiteInfo sets it.
SuiteInfo info(const Suite& suite, std::string source) {
  SuiteInfo out{.name = suite.name, .version = suite.version, .source = std::move(source)};
  for (const auto& task : suite.tasks)
    out.tasks.emplace_back(task.id, task.title);
  return out;
}

} // namespace evals::runner
