// The saved chats and the registered project folders of the main database.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "types/chat.h"
#include "types/json.h"

namespace store {

// One registered project folder.
struct Project {
  std::string id;       // random UUID v4
  std::string name;     // the folder's own name
  std::string path;     // canonical absolute path, unique among projects
  std::string added_at; // RFC 3339 UTC with milliseconds
};
types::Json to_json(const Project& project);

// Every chat as a list row, most recently updated first. A row whose
// messages are not one JSON array counts 0 messages. The error is
// "Database error: {}".
std::expected<std::vector<types::ChatSummary>, std::string> list_chats_db(sqlite::Connection& db);

// Every project, newest first. The error is "Database error: {}".
std::expected<std::vector<Project>, std::string> list_projects(sqlite::Connection& db);

} // namespace store
