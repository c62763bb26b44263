// The ship dialog's picture of where the work stands: the repository and its
// branches, the branch to propose, origin and whether gh can open pull
// requests there, the changed files and which belong to the run, whether the
// last commit may be amended, the open pull request, the drafting model and
// what was shipped before. Only reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ship/core.h"
#include "ship/plan.h"
#include "ship/source.h"
#include "ship/store.h"
#include "types/json.h"

namespace state {
struct AppState;
}

namespace ship {

struct RemoteInfo {
  std::string name = "origin";
  std::string url;     // credentials removed
  std::string display; // the short form
};
types::Json to_json(const RemoteInfo& remote);

struct GhInfo {
  bool installed = false;
  bool authed = false;
  std::optional<std::string> hint;
};
types::Json to_json(const GhInfo& gh);

struct FileRow {
  std::string path;
  std::string kind;
  bool staged = false;
  bool from_run = false;
};
types::Json to_json(const FileRow& row);

struct AmendInfo {
  std::string sha;     // 8 characters
  std::string subject; // the first line of the message
};
types::Json to_json(const AmendInfo& amend);

// Written in member order, every absent value as null.
struct Info {
  std::string root;
  std::optional<std::string> branch;
  std::string default_branch;
  std::string suggested_branch;
  std::optional<RemoteInfo> remote;
  std::optional<GhInfo> gh;
  std::vector<FileRow> files;
  bool recorded = false;
  std::vector<std::string> bases;
  std::optional<AmendInfo> amend;
  std::optional<std::string> amend_note;
  std::optional<std::string> repo;
  std::optional<std::string> text_model;
  bool text_model_cloud = false;
  std::optional<core::Pr> existing_pr;
  std::vector<store::Record> records;
  std::string task;
};
types::Json to_json(const Info& info);

// Fails only when the folder, its repository or its status cannot be read;
// every other failing query leaves its part empty. Blocks on git and gh.
std::expected<Info, std::string> info_in(state::AppState& app, const core::Tools& tools,
                                         Source source);

} // namespace ship
