// The ship request, the ship plan with its hash and summary, and the open
// pull request they speak of. A plan carries every fact its execution relies
// on, so any change of the repository between review and execution changes
// its hash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace ship::core {

// One open pull request as gh reports it; absent is null.
struct Pr {
  std::uint64_t number = 0;
  std::string url;
  bool is_draft = false;
  std::string state = "OPEN";
  std::string base;
  bool operator==(const Pr&) const = default;
};
types::Json to_json(const Pr& pr);

// What the user asked to ship.
struct Req {
  std::string project_path;
  std::optional<std::string> run_id;
  std::vector<std::string> files;
  std::string branch;
  std::string base;
  std::string message;
  std::string pr_title;
  std::string pr_body;
  bool draft = false;
  std::string action; // "commit", "push" or "pr"
  bool amend = false;
  // The surface a request came through; never read from JSON.
  std::optional<std::string> via;
};

// What shipping would do now, member order = JSON order.
struct Plan {
  std::string root;
  std::string branch;
  bool new_branch = false;
  std::string base;
  std::vector<std::string> files;
  std::vector<std::string> blobs;
  std::string message;
  bool commit = false;
  bool amend = false;
  bool push = false;
  bool force_with_lease = false;
  std::optional<std::string> expected_sha;
  std::vector<std::string> earlier;
  std::string pr = "none"; // "none", "create" or "update"
  std::optional<std::uint64_t> pr_number;
  std::string repo;
  std::optional<std::string> pr_set_base;
  std::optional<bool> pr_ready;
  bool draft = false;
  std::string pr_title;
  std::string pr_body;
  std::string remote_url;
  std::vector<std::string> push_urls;
  std::string head;
  std::string remote_fp;
  std::string summary;
  std::string hash;
  bool operator==(const Plan&) const = default;
};
types::Json to_json(const Plan& plan);
// The compact JSON form: 27 keys in order, absent members as null.
std::string write(const Plan& plan);

// Readers from JSON text: the error names the failing element's path first,
// "{path}: {reason}" ("." for the document itself).
std::expected<Req, std::string> read_req_text(std::string_view text);
std::expected<Plan, std::string> read_plan_text(std::string_view text);

// SHA-256 of the compact form with `summary` and `hash` emptied.
std::string plan_hash(const Plan& plan);
// The one-paragraph description of what the plan does.
std::string summarize(const Plan& plan);

} // namespace ship::core

namespace types {
template <> std::expected<ship::core::Req, std::string> read(const Json& value);
template <> std::expected<ship::core::Plan, std::string> read(const Json& value);
} // namespace types
