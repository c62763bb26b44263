/*
 * Rewrites what is sent to the phone so that a run's own folders read as its project's name.
 * `run_folders` gathers the folders, longest first; `strip_folders` walks a JSON value and hands
 * its strings to `strip_text`, which puts the name in place of each folder and then cuts the
 * absolute paths that are left. The names must go in first, since the cut would otherwise destroy
 * the folders they are matched by.
 */
#include "remote/server/folders.h"

#include <algorithm>

#include "remote/server/agents.h"
#include "remote/server/error.h"
#include "threads/thread.h"

namespace remote::server {
namespace {

// A folder's name goes on with "/" or ends there; "/a/proj2" is not inside "/a/proj".
bool ends_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const char c = text[at];
  // Bytes from 0x80 up belong to a multi-byte UTF-8 character, so they carry the name on.
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '@' || c == '~' || c == '+' ||
           static_cast<unsigned char>(c) >= 0x80);
}

} // namespace

RunFolders run_folders(state::AppState& app, const types::AgentSessionSummary& summary) {
  RunFolders out;
  auto add = [&](std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
      folder.pop_back();
    // Drops empty and relative folders, and "/" itself, which would match at every slash.
    if (folder.size() > 1 && folder.front() == '/' &&
        std::find(out.folders.begin(), out.folders.end(), folder) == out.folders.end())
      out.folders.push_back(std::move(folder));
  };
  add(summary.project_path);
  // If the list can't be read or has no such project, the name stays empty and the folders are
  // still hidden.
  if (auto projects = project_list(app))
    for (const auto& project : *projects)
      if (same_path(summary.project_path, project.path)) {
        out.name = project.name;
        add(project.path);
        break;
      }
  if (auto thread = threads::info_in(app, summary.id)) {
    add(thread->thread.path);
    add(thread->thread.repo_root);
  }
  // The longest first, so that a copy inside the project folder is found whole.
  std::sort(out.folders.begin(), out.folders.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string strip_text(std::string_view text, const RunFolders& folders) {
  std::string named;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '/')
      for (const auto& folder : folders.folders)
        if (text.substr(at).starts_with(folder) && ends_name(text, at + folder.size())) {
          named += folders.name;
          at += folder.size();
          replaced = true;
          break;
        }
    if (!replaced) named += text[at++];
  }
  // With "/a/proj" named "App", "/a/proj/src/x.c" is now "App/src/x.c" and passes unchanged; with
  // no name it is "/src/x.c" and becomes "…/x.c".
  return redact_paths(named);
}

void strip_folders(types::Json& value, const RunFolders& folders) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('/') != std::string::npos) value = strip_text(text, folders);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      strip_folders(element, folders);
  }
}

} // namespace remote::server
