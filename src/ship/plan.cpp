/*
 * Reads ship requests and plans from JSON, writes plans back, and derives a plan's hash and
 * readable summary. One table of fields per type drives reading, writing and hashing, so each key
 * is named in one place. Text is parsed strictly and then read through the table; if that second
 * step fails, the members are tried again one at a time to find the path for the error. Writing
 * and hashing share one compact writer.
 */
#include "ship/plan.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "ship/inspect.h"
#include "ship/remote.h"
#include "types/record.h"

namespace ship::core {
namespace record = types::record;
namespace {

// The text reader and types::read share this table, so both take the same keys; via has no entry
// and keeps its default.
constexpr auto kReqFields = std::tuple{
    record::required("project_path", &Req::project_path),
    record::nullable("run_id", &Req::run_id),
    record::required("files", &Req::files),
    record::required("branch", &Req::branch),
    record::required("base", &Req::base),
    record::required("message", &Req::message),
    record::required("pr_title", &Req::pr_title),
    record::required("pr_body", &Req::pr_body),
    record::with_default("draft", &Req::draft),
    record::required("action", &Req::action),
    record::with_default("amend", &Req::amend),
};

// The order here is the order of the JSON keys and of the bytes that are hashed. Moving, renaming
// or adding an entry gives the same plan another hash, and a Plan member without an entry is
// neither written nor hashed.
constexpr auto kPlanFields = std::tuple{
    record::required("root", &Plan::root),
    record::required("branch", &Plan::branch),
    record::required("new_branch", &Plan::new_branch),
    record::required("base", &Plan::base),
    record::required("files", &Plan::files),
    record::required("blobs", &Plan::blobs),
    record::required("message", &Plan::message),
    record::required("commit", &Plan::commit),
    record::required("amend", &Plan::amend),
    record::required("push", &Plan::push),
    record::required("force_with_lease", &Plan::force_with_lease),
    record::nullable("expected_sha", &Plan::expected_sha),
    record::required("earlier", &Plan::earlier),
    record::required("pr", &Plan::pr),
    record::nullable("pr_number", &Plan::pr_number),
    record::required("repo", &Plan::repo),
    record::nullable("pr_set_base", &Plan::pr_set_base),
    record::nullable("pr_ready", &Plan::pr_ready),
    record::required("draft", &Plan::draft),
    record::required("pr_title", &Plan::pr_title),
    record::required("pr_body", &Plan::pr_body),
    record::required("remote_url", &Plan::remote_url),
    record::required("push_urls", &Plan::push_urls),
    record::required("head", &Plan::head),
    record::required("remote_fp", &Plan::remote_fp),
    record::required("summary", &Plan::summary),
    record::required("hash", &Plan::hash),
};

constexpr auto kPrFields =
    std::tuple{record::required("number", &Pr::number), record::required("url", &Pr::url),
               record::required("is_draft", &Pr::is_draft), record::required("state", &Pr::state),
               record::required("base", &Pr::base)};

// The path of the element a failed reading stumbled on: the member whose
// value does not read as its field, with the index of a bad list element.
template <class R, class M>
std::optional<std::string> bad_member(const types::Json& object, const record::Field<R, M>& field) {
  const auto& members = object.get_ref<const types::Json::object_t&>();
  for (const auto& [key, value] : members) {
    if (key != field.key) continue;
    // A null is a proper value for an optional field, so it is cleared before the inner type is
    // tried.
    if constexpr (record::is_optional<M>::value) {
      if (value.is_null()) return std::nullopt;
      typename M::value_type item{};
      if (record::read_value(value, item)) return std::nullopt;
    } else {
      M item{};
      if (record::read_value(value, item)) return std::nullopt;
      // A list of strings is narrowed to its first element that is not a string: files holding
      // ["a", 3] gives files[1]. Other cases give the bare key.
      if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (value.is_array())
          for (std::size_t i = 0; i < value.size(); ++i)
            if (!value[i].is_string()) return fmt::format("{}[{}]", key, i);
      }
    }
    return std::string(key);
  }
  // An absent key has no value to blame, so a missing required field yields no path and the caller
  // falls back to ".".
  return std::nullopt;
}

template <class R, class... F>
std::expected<R, std::string> read_text_with_path(std::string_view text, std::string_view name,
                                                  const std::tuple<F...>& fields) {
  auto parsed = types::parse_strict_detailed(text);
  if (!parsed) {
    const auto& keys = parsed.error().keys;
    const std::string path = keys.empty() ? "." : fmt::format("{}", fmt::join(keys, "."));
    return std::unexpected(fmt::format("{}: {}", path, parsed.error().message));
  }
  auto read = record::read<R>(*parsed, {.name = name}, fields);
  if (read) return read;
  std::optional<std::string> path;
  // The fold tries one field after another and stops at the first that yields a path, so of two
  // bad members the one earlier in the table is named.
  if (parsed->is_object())
    std::apply(
        [&](const auto&... field) { (void)((path = bad_member(*parsed, field), path) || ...); },
        fields);
  return std::unexpected(fmt::format("{}: {}", path.value_or("."), read.error()));
}

// "{n} {word}" with "s" unless n is 1.
std::string counted(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

} // namespace

types::Json to_json(const Pr& pr) {
  return record::write(pr, kPrFields);
}

types::Json to_json(const Plan& plan) {
  return record::write(plan, kPlanFields);
}

namespace {

// The compact form of one member value, as `types::dump` writes it.
void append_value(std::string& out, const std::string& text) {
  types::append_string(out, text);
}
void append_value(std::string& out, bool flag) {
  out += flag ? "true" : "false";
}
void append_value(std::string& out, std::uint64_t number) {
  fmt::format_to(std::back_inserter(out), "{}", number);
}
void append_value(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    types::append_string(out, texts[i]);
  }
  out += ']';
}
// The overloads for text, flags and numbers must stand above this template. Their arguments are
// standard or built-in types, so argument-dependent lookup would not find overloads declared later
// in this namespace.
template <class T> void append_value(std::string& out, const std::optional<T>& value) {
  if (value)
    append_value(out, *value);
  else
    out += "null";
}

// The plan's compact form written straight from its members, each string
// escaped once, without a JSON value of the plan; `for_hash` writes
// `summary` and `hash` as empty texts.
std::string compact(const Plan& plan, bool for_hash) {
  // Only an estimate to spare reallocations: each list text gets 3 extra bytes for two quotes and
  // a comma. Escapes can make the result longer, and the string then grows as usual.
  std::size_t size = 1024 + plan.message.size() + plan.pr_body.size() + plan.summary.size();
  for (const auto* list : {&plan.files, &plan.blobs, &plan.earlier, &plan.push_urls})
    for (const auto& text : *list)
      size += text.size() + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  std::apply(
      [&](const auto&... field) {
        const auto member = [&](const auto& one) {
          if (out.size() > 1) out += ',';
          types::append_string(out, one.key);
          out += ':';
          // The hash cannot cover itself, and the summary is left out with it, so plan_hash
          // returns the same value before and after these two members are filled in.
          if (for_hash && (one.key == "summary" || one.key == "hash"))
            out += "\"\"";
          else
            append_value(out, plan.*(one.member));
        };
        (member(field), ...);
      },
      kPlanFields);
  out += '}';
  return out;
}

} // namespace

std::string write(const Plan& plan) {
  return compact(plan, false);
}

std::expected<Req, std::string> read_req_text(std::string_view text) {
  return read_text_with_path<Req>(text, "Req", kReqFields);
}

std::expected<Plan, std::string> read_plan_text(std::string_view text) {
  return read_text_with_path<Plan>(text, "Plan", kPlanFields);
}

std::string plan_hash(const Plan& plan) {
  return sha(compact(plan, true));
}

std::string summarize(const Plan& plan) {
  std::vector<std::string> parts;
  std::string tail;
  if (plan.commit) {
    const std::string what =
        plan.files.empty() ? std::string("the staged work") : counted(plan.files.size(), "file");
    parts.push_back(
        fmt::format("{} {} {} {}", plan.amend ? "Amend the last commit with" : "Commit", what,
                    plan.amend ? "on" : "to",
                    fmt::format("{} {}", plan.new_branch ? "new branch" : "branch", plan.branch)));
  } else {
    parts.push_back(fmt::format("Keep the commit already made on branch {}", plan.branch));
  }
  if (plan.push) {
    std::vector<std::string> shown;
    for (const auto& url : plan.push_urls)
      shown.push_back(remote_display(url));
    const std::string targets = fmt::format("{}", fmt::join(shown, " and "));
    if (plan.force_with_lease) {
      // The first 8 characters of the expected commit id; a missing or empty id reads as "absent",
      // for a remote branch that must still not exist.
      const std::string lease = plan.expected_sha && !plan.expected_sha->empty()
                                    ? plan.expected_sha->substr(0, 8)
                                    : std::string("absent");
      parts.push_back(fmt::format(
          "force-push to {} (this replaces the remote branch, but only if it still is {})", targets,
          lease));
    } else {
      parts.push_back(fmt::format("push to {}", targets));
    }
    // The note is dropped only for a single push address equal to the fetch address; a second
    // address brings it in even if the first one matches.
    if (!(plan.push_urls.size() == 1 && plan.push_urls.front() == plan.remote_url))
      tail += fmt::format(" Pushes go to {}, not {}, which is where origin fetches from.", targets,
                          remote_display(plan.remote_url));
    if (const std::size_t n = plan.earlier.size(); n > 0) {
      // The minimum keeps the end iterator within the list. With 7 earlier commits the text shows
      // 5 and adds "and 2 more"; with 3 it shows them all.
      const std::vector<std::string> first(plan.earlier.begin(),
                                           plan.earlier.begin() + std::min<std::size_t>(n, 5));
      tail += fmt::format(" Also pushes {} earlier commit{}: {}{}.", n, n == 1 ? "" : "s",
                          fmt::join(first, "; "), n > 5 ? fmt::format(" and {} more", n - 5) : "");
    }
  }
  if (plan.pr == "create") {
    parts.push_back(fmt::format("open a {} PR into {} in {}", plan.draft ? "draft" : "ready",
                                plan.base, plan.repo));
  } else if (plan.pr == "update") {
    parts.push_back(
        fmt::format("update the open PR #{} in {}", plan.pr_number.value_or(0), plan.repo));
    if (plan.pr_set_base) parts.push_back(fmt::format("move its base to {}", *plan.pr_set_base));
    // No value leaves the review state unmentioned, true announces ready for review, false a
    // return to draft.
    if (plan.pr_ready)
      parts.push_back(*plan.pr_ready ? "mark it ready for review" : "turn it back into a draft");
  }
  // Committing two files to branch x and pushing to h/o/r, where origin also fetches from, gives
  // "Commit 2 files to branch x, push to h/o/r." when there are no earlier commits and no PR.
  return fmt::format("{}.{}", fmt::join(parts, ", "), tail);
}

} // namespace ship::core

namespace types {

template <> std::expected<ship::core::Req, std::string> read(const Json& value) {
  return record::read<ship::core::Req>(value, {.name = "Req"}, ship::core::kReqFields);
}

template <> std::expected<ship::core::Plan, std::string> read(const Json& value) {
  return record::read<ship::core::Plan>(value, {.name = "Plan"}, ship::core::kPlanFields);
}

} // namespace types
