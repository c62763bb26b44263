// A fake GitHub for the real `gh` program: the REST root and the GraphQL
// endpoint of "github.localhost", which gh reaches over plain HTTP at
// api.github.localhost. Point gh at it with HTTP_PROXY=url() (ShipRemote
// does); the proxied requests arrive with absolute targets.
//
// It answers `GET /` with the token's scopes and the GraphQL operations that
// `gh auth status`, `gh pr list`, `gh pr create`, `gh pr edit` and
// `gh pr ready [--undo]` send, chosen by operation name. Pull requests live
// in memory; every operation is logged with its variables. An operation it
// does not know answers a GraphQL error naming it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace support {

class FakeForge : public FakeServer {
public:
  static constexpr const char* kOwner = "o";
  static constexpr const char* kRepo = "r";

  struct Pull {
    std::uint64_t number = 0;
    std::string head;
    std::string base;
    std::string title;
    std::string body;
    bool draft = false;
    std::string state = "OPEN";
    bool operator==(const Pull&) const = default;
  };
  struct Operation {
    std::string name; // "PullRequestCreate", "ConvertPullRequestToDraft", ...
    Json variables;
  };

  FakeForge();
  ~FakeForge() override;

  // Adds a pull request as if it had been opened before; numbers count on
  // from the pull requests already held. Returns its number.
  std::uint64_t open(Pull pull);
  std::vector<Pull> pulls() const;
  std::vector<Operation> operations() const;
  // The names of the operations so far, in order.
  std::vector<std::string> operation_names() const;
  // The variables of the latest operation of that name; null when none came.
  Json last_variables(const std::string& name) const;
  // The pull request's web address.
  static std::string url_of(std::uint64_t number);

private:
  Json graphql(const Received& request);

  mutable std::mutex mutex_;
  std::vector<Pull> pulls_;
  std::vector<Operation> operations_;
};

} // namespace support
