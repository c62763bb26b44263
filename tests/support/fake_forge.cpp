/*
 * Plays the GitHub API that gh talks to, keeping pull requests in memory. A GraphQL request is
 * reduced to its operation name and variables, recorded, and answered from pulls_ with a fixed set
 * of fields, whatever fields the query selects. mutex_ guards pulls_ and operations_, because
 * requests are handled on server threads while the test opens pulls and reads them back as copies.
 */
#include "support/fake_forge.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace support {
namespace {

// The host is part of the route: the server compares the whole request target, and a client that
// goes through an HTTP proxy sends the absolute address there.
constexpr const char* kApi = "http://api.github.localhost";

// isalnum needs a value in the range of unsigned char, so the cast keeps bytes above 127 valid.
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The name after the first "query" or "mutation" keyword that names an
// operation ("query Name(" or "mutation Name{"); fragments come before it in
// some of gh's documents.
std::string operation_name(std::string_view doc) {
  for (std::size_t at = 0; at < doc.size(); ++at) {
    // Skips a keyword that is only the tail of a longer word, such as "subquery".
    if (at > 0 && ident_char(doc[at - 1])) continue;
    for (std::string_view keyword : {"query", "mutation"}) {
      if (doc.substr(at, keyword.size()) != keyword) continue;
      std::size_t i = at + keyword.size();
      // At least one space must follow, so an anonymous "query{" is passed over, as is a longer
      // word such as "queryString".
      if (i >= doc.size() || !std::isspace(static_cast<unsigned char>(doc[i]))) continue;
      while (i < doc.size() && std::isspace(static_cast<unsigned char>(doc[i])))
        ++i;
      const std::size_t start = i;
      while (i < doc.size() && ident_char(doc[i]))
        ++i;
      const std::string_view name = doc.substr(start, i - start);
      while (i < doc.size() && std::isspace(static_cast<unsigned char>(doc[i])))
        ++i;
      // For "fragment f on T{id}query PullRequestList($n:Int)", the match at "query" follows "}",
      // the name read is "PullRequestList", and "(" confirms it. A keyword followed by other text
      // fails here and the search goes on.
      if (!name.empty() && i < doc.size() && (doc[i] == '(' || doc[i] == '{'))
        return std::string(name);
    }
  }
  // An empty name matches no operation, so graphql ends with its unknown-operation error.
  return {};
}

// A missing, null or non-string value becomes an empty string, which the list filters take to mean
// "any".
std::string text_of(const Json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// GraphQL reports failures in the body, so this goes out through the same Reply::json call as a
// good answer.
Json error(const std::string& message, const char* type = "NOT_FOUND") {
  return {{"errors", Json::array({{{"type", type}, {"message", message}}})}};
}

Json data(Json value) {
  return {{"data", std::move(value)}};
}

// Every field that gh's pull-request queries ask for; gh ignores the rest.
Json pull_json(const FakeForge::Pull& pull) {
  const Json none = {{"nodes", Json::array()}, {"totalCount", 0}};
  // by_id rebuilds this text to find a pull, and PullRequestCreate returns it, so all three must
  // keep the same form: pull 3 is "PR_3".
  return {{"id", "PR_" + std::to_string(pull.number)},
          {"number", pull.number},
          {"url", FakeForge::url_of(pull.number)},
          {"title", pull.title},
          {"body", pull.body},
          {"state", pull.state},
          {"isDraft", pull.draft},
          {"headRefName", pull.head},
          {"baseRefName", pull.base},
          {"isCrossRepository", false},
          {"headRepositoryOwner", {{"login", FakeForge::kOwner}}},
          {"headRepository", {{"name", FakeForge::kRepo}}},
          {"reviewRequests", {{"nodes", Json::array()}}},
          {"assignees", none},
          {"labels", none},
          {"projectCards", none},
          {"milestone", nullptr}};
}

// Without a list of states, open pulls are the only ones that match. An empty list matches none.
bool state_in(const FakeForge::Pull& pull, const Json& states) {
  if (!states.is_array()) return pull.state == "OPEN";
  return std::any_of(states.begin(), states.end(),
                     [&](const Json& s) { return s.is_string() && s == pull.state; });
}

} // namespace

FakeForge::FakeForge() {
  on_each("GET", std::string(kApi) + "/", [](const Received&) {
    // gh reads the token's scopes from this header.
    return Reply::json(Json::object()).header("X-Oauth-Scopes", "repo, read:org, gist");
  });
  on_each("POST", std::string(kApi) + "/graphql",
          [this](const Received& request) { return Reply::json(graphql(request)); });
}

FakeForge::~FakeForge() {
  // The handlers use this object's members: no request may run past here.
  stop();
}

std::string FakeForge::url_of(std::uint64_t number) {
  return "http://github.localhost/" + std::string(kOwner) + "/" + kRepo + "/pull/" +
         std::to_string(number);
}

std::uint64_t FakeForge::open(Pull pull) {
  std::lock_guard lock(mutex_);
  // The caller's number is overwritten. Pulls are never removed, so size + 1 is unused and
  // numbering starts at 1.
  pull.number = pulls_.size() + 1;
  pulls_.push_back(std::move(pull));
  return pulls_.back().number;
}

std::vector<FakeForge::Pull> FakeForge::pulls() const {
  std::lock_guard lock(mutex_);
  return pulls_;
}

std::vector<FakeForge::Operation> FakeForge::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// Takes no lock of its own: operations() locks and returns a copy.
std::vector<std::string> FakeForge::operation_names() const {
  std::vector<std::string> names;
  for (const auto& op : operations())
    names.push_back(op.name);
  return names;
}

// Searches from the newest, so a repeated operation gives its latest variables; one that was never
// received gives null.
Json FakeForge::last_variables(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (auto it = operations_.rbegin(); it != operations_.rend(); ++it)
    if (it->name == name) return it->variables;
  return nullptr;
}

Json FakeForge::graphql(const Received& request) {
  // With exceptions off, broken JSON yields a discarded value, which is not an object and so gets
  // the same error as a missing query.
  Json doc = Json::parse(request.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("query") || !doc["query"].is_string())
    return error("A query attribute must be specified and must be a string.", "INVALID");
  const std::string name = operation_name(doc["query"].get<std::string>());
  Json vars = doc.value("variables", Json::object());
  // "variables": null is allowed in a request, but the value() lookups below throw on anything but
  // an object.
  if (!vars.is_object()) vars = Json::object();

  // Held until the return, since by_number and by_id hand out pointers into pulls_ that another
  // thread's open() could invalidate.
  std::lock_guard lock(mutex_);
  // Recorded before the operation is handled, so failed and unknown ones show up in operations()
  // too.
  operations_.push_back({name, vars});
  auto by_number = [&](const Json& number) -> Pull* {
    // The parser stores whole numbers from zero up as unsigned. A missing, negative or text number
    // therefore finds no pull.
    if (!number.is_number_unsigned()) return nullptr;
    for (auto& pull : pulls_)
      if (pull.number == number.get<std::uint64_t>()) return &pull;
    return nullptr;
  };
  auto by_id = [&](const std::string& id) -> Pull* {
    for (auto& pull : pulls_)
      if ("PR_" + std::to_string(pull.number) == id) return &pull;
    return nullptr;
  };
  auto ours = [&](const char* owner_key, const char* name_key) {
    return text_of(vars, owner_key) == kOwner && text_of(vars, name_key) == kRepo;
  };
  auto no_repo = [&](const char* owner_key, const char* name_key) {
    return error("Could not resolve to a Repository with the name '" + text_of(vars, owner_key) +
                 "/" + text_of(vars, name_key) + "'.");
  };
  auto no_pull = [](const Json& number) {
    return error("Could not resolve to a PullRequest with the number of " + number.dump() + ".");
  };
  // An empty head or base does not filter. If pulls 1 (CLOSED) and 3 (OPEN) share a head, asking
  // for that head without states gives 3 alone; with ["OPEN","CLOSED"] it gives 3, then 1.
  auto list = [&](const std::string& head, const std::string& base, const Json& states) {
    Json nodes = Json::array();
    // Newest first, as gh orders them.
    for (auto it = pulls_.rbegin(); it != pulls_.rend(); ++it)
      if ((head.empty() || it->head == head) && (base.empty() || it->base == base) &&
          state_in(*it, states))
        nodes.push_back(pull_json(*it));
    return nodes;
  };

  if (name == "UserCurrent") return data({{"viewer", {{"login", "tester"}}}});
  if (name == "RepositoryInfo") {
    if (!ours("owner", "name")) return no_repo("owner", "name");
    return data({{"repository",
                  {{"id", "R_1"},
                   {"name", kRepo},
                   {"owner", {{"login", kOwner}}},
                   {"hasIssuesEnabled", true},
                   {"description", ""},
                   {"hasWikiEnabled", false},
                   {"viewerPermission", "ADMIN"},
                   {"defaultBranchRef", {{"name", "main"}}},
                   {"parent", nullptr},
                   {"mergeCommitAllowed", true},
                   {"rebaseMergeAllowed", true},
                   {"squashMergeAllowed", true}}}});
  }
  if (name == "PullRequestList") {
    if (!ours("owner", "repo")) return no_repo("owner", "repo");
    Json nodes =
        list(text_of(vars, "headBranch"), text_of(vars, "baseBranch"), vars.value("state", Json()));
    // Read before nodes is moved into the answer.
    const std::size_t count = nodes.size();
    return data({{"repository",
                  {{"pullRequests",
                    {{"totalCount", count},
                     {"nodes", std::move(nodes)},
                     {"pageInfo", {{"hasNextPage", false}, {"endCursor", ""}}}}}}}});
  }
  // Unlike PullRequestList, this filters by head alone and takes its states from "states", not
  // "state".
  if (name == "PullRequestForBranch") {
    if (!ours("owner", "repo")) return no_repo("owner", "repo");
    return data(
        {{"repository",
          {{"pullRequests",
            {{"nodes", list(text_of(vars, "headRefName"), "", vars.value("states", Json()))}}},
           {"defaultBranchRef", {{"name", "main"}}}}}});
  }
  if (name == "PullRequestCreate") {
    const Json input = vars.value("input", Json::object());
    // The id must be the one that RepositoryInfo hands out.
    if (text_of(input, "repositoryId") != "R_1")
      return error("Could not resolve to a node with the global id.");
    // Uses the numbering rule of open(), which cannot be called here because it would lock mutex_
    // a second time.
    Pull pull{.number = pulls_.size() + 1,
              .head = text_of(input, "headRefName"),
              .base = text_of(input, "baseRefName"),
              .title = text_of(input, "title"),
              .body = text_of(input, "body"),
              .draft = input.value("draft", false)};
    pulls_.push_back(pull);
    return data(
        {{"createPullRequest",
          {{"pullRequest",
            {{"id", "PR_" + std::to_string(pull.number)}, {"url", url_of(pull.number)}}}}}});
  }
  if (name == "PullRequestByNumber") {
    if (!ours("owner", "repo")) return no_repo("owner", "repo");
    const Json number = vars.value("pr_number", Json());
    Pull* pull = by_number(number);
    if (!pull) return no_pull(number);
    return data({{"repository", {{"pullRequest", pull_json(*pull)}}}});
  }
  if (name == "PullRequestProjectItems") {
    const Json number = vars.value("number", Json());
    // The pull only has to exist; its project list is empty in every case.
    if (!by_number(number)) return no_pull(number);
    return data({{"repository",
                  {{"pullRequest",
                    {{"projectItems",
                      {{"nodes", Json::array()},
                       {"pageInfo", {{"hasNextPage", false}, {"endCursor", ""}}}}}}}}}});
  }
  // The remaining operations name their pull by global id instead of number. The lookup also runs
  // for unknown operations, so target may be null until the check below.
  const Json input = vars.value("input", Json::object());
  Pull* target = by_id(text_of(input, "pullRequestId"));
  if (name == "PullRequestUpdate" || name == "ConvertPullRequestToDraft" ||
      name == "PullRequestReadyForReview") {
    if (!target) return error("Could not resolve to a node with the global id.");
  }
  if (name == "PullRequestUpdate") {
    // Only the fields that were sent change: an input with just a title leaves the body and base
    // as they were.
    if (input.contains("title")) target->title = text_of(input, "title");
    if (input.contains("body")) target->body = text_of(input, "body");
    if (input.contains("baseRefName")) target->base = text_of(input, "baseRefName");
    return data({{"updatePullRequest", {{"__typename", "UpdatePullRequestPayload"}}}});
  }
  if (name == "ConvertPullRequestToDraft") {
    target->draft = true;
    return data(
        {{"convertPullRequestToDraft", {{"pullRequest", {{"id", input["pullRequestId"]}}}}}});
  }
  if (name == "PullRequestReadyForReview") {
    target->draft = false;
    return data(
        {{"markPullRequestReadyForReview", {{"pullRequest", {{"id", input["pullRequestId"]}}}}}});
  }
  // Naming the operation in the message shows which one a test ran into without support here.
  return error("The fake forge does not know the operation \"" + name + "\".", "INTERNAL");
}

} // namespace support
