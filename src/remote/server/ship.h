// The phone's ship routes: the ship sheet of one run (its state, one changed
// file's diff, whether its folder is a repository, its ship records), texts
// drafted from the template, the plan, and its execution. The phone names a
// run, never a folder; it is shown no absolute path of the computer (roots
// and local remotes cut to their last component) and no key or .env file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.h"
#include "remote/server/context.h"
#include "remote/server/error.h"
#include "ship/plan.h"
#include "ship/source.h"

namespace remote::server {

// The query of the four read routes.
struct ShipQ {
  std::string run_id;
  std::optional<std::string> branch; // info: the branch typed on the sheet
  std::optional<std::string> path;   // diff: the file, relative to the root
};

// The body of POST /api/ship/draft.
struct DraftReq {
  std::string run_id;
  std::vector<std::string> files;
  std::optional<std::string> branch;
};

// The body of POST /api/ship/execute: the request, the plan as the phone was
// sent it, and the hash it showed.
struct ExecReq {
  ship::core::Req req;
  ship::core::Plan plan;
  std::string shown_hash;
};

// A path's last component when that is a normal name (not the root, "." or
// ".."), invalid UTF-8 replaced; "" otherwise.
std::string folder_name(std::string_view path);
// A remote's address for the phone: a local folder or a "file://" address
// becomes its last component; a network address stays as it is.
std::string remote_address(std::string_view url);

// The source of a run's ship: its saved project, no hints, no task.
std::expected<ship::Source, ApiError> ship_source(Host& host, std::string_view run_id,
                                                  std::optional<std::string> branch);
// The request for the run it names ("Which run?" without one), with the
// run's project folder and `via`.
std::expected<ship::core::Req, ApiError> ship_req(Host& host, ship::core::Req req,
                                                  std::optional<std::string> via);

// GET /api/ship/info, /diff, /is-repo, /records.
http::Response ship_info(const Ctx& ctx, const http::Routed& routed);
http::Response ship_diff(const Ctx& ctx, const http::Routed& routed);
http::Response ship_is_repo(const Ctx& ctx, const http::Routed& routed);
http::Response ship_records(const Ctx& ctx, const http::Routed& routed);
// POST /api/ship/draft, /plan, /execute.
http::Response ship_draft(const Ctx& ctx, const http::Routed& routed);
http::Response ship_plan(const Ctx& ctx, const http::Routed& routed);
http::Response ship_execute(const Ctx& ctx, const http::Routed& routed);

} // namespace remote::server

namespace types {
template <>
std::expected<remote::server::DraftReq, std::string> read<remote::server::DraftReq>(const Json&);
template <>
std::expected<remote::server::ExecReq, std::string> read<remote::server::ExecReq>(const Json&);
} // namespace types
