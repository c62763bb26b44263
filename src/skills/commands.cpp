/*
 * Handles the requests of the skills page, each ending in a JSON value or an error text.
 * register_commands ties the command names to the handlers, which take their arguments and the
 * application state from the context. Listing, reading and revealing scan the disk anew on each
 * call, so an id from an earlier listing can stop matching. Creating and opening the folder work
 * on the user's own library and need no state.
 */
#include "skills/commands.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/dispatcher.h"
#include "mcp/edit.h"
#include "platform/opener.h"
#include "skills/skills.h"
#include "store/settings.h"
#include "text/text.h"

namespace skills {
namespace fs = std::filesystem;
namespace {

using types::Json;

constexpr std::size_t kReadLimit = 200'000;
// Must equal the key that include_claude reads, or a stored choice would have no effect.
constexpr std::string_view kSetting = "include_claude_skills";

// File names may hold arbitrary bytes, while JSON strings need valid UTF-8.
std::string shown(const fs::path& path) {
  return text::valid_utf8(path.string());
}

// The front matter carries the name and description that a scan reads, so a new skill is listed
// before anyone edits it. The number matches the one in the folder name.
std::string template_text(unsigned n) {
  return fmt::format("---\nname: my-skill-{0}\ndescription: One sentence on what this skill does "
                     "and when the agent should use it.\n---\n\n# my-skill-{0}\n\nStep-by-step "
                     "instructions the agent follows when this skill applies.\nPut extra "
                     "reference files next to this one; the agent can open them with use_skill.\n",
                     n);
}

// Without the argument the stored choice applies. With it, the new choice is saved before the
// scan, because read and reveal later look skills up under the stored value.
shell::Result list(shell::Context& ctx) {
  bool include = true;
  if (auto given = ctx.args.opt_boolean("includeClaudeSkills")) {
    // A choice that cannot be saved fails the command instead of showing a list that the next call
    // would not repeat.
    if (!ctx.app().db) return std::unexpected(std::string("Database error: not open"));
    if (auto stored = store::set_setting_value(*ctx.app().db, kSetting, Json(*given)); !stored)
      return std::unexpected(std::move(stored.error()));
    include = *given;
  } else {
    include = include_claude(ctx.app());
  }
  Json found = Json::array();
  for (const auto& skill : discover(include))
    found.push_back(to_json(skill));
  auto own = vessric_dir();
  if (!own) return std::unexpected(own.error());
  auto claude = claude_dir();
  if (!claude) return std::unexpected(claude.error());
  return Json{{"skills", std::move(found)},
              {"include_claude", include},
              {"vessric_dir", shown(*own)},
              {"claude_dir", shown(*claude)}};
}

shell::Result read(shell::Context& ctx) {
  auto skill = find(ctx.app(), ctx.args.text("id"));
  if (!skill) return std::unexpected(skill.error());
  const fs::path file = fs::path(skill->dir) / "SKILL.md";
  // The extra byte tells a full file from a longer one: 200,000 bytes are returned whole, while
  // 200,001 are cut to 200,000 and marked as truncated.
  auto head = bounded::read_head(file, kReadLimit + 1);
  if (!head)
    return std::unexpected(fmt::format("Cannot read {}: {}", shown(file), head.error().reason));
  std::string& bytes = *head;
  const bool truncated = bytes.size() > kReadLimit;
  if (truncated) bytes.resize(kReadLimit);
  Json files = Json::array();
  for (auto& name : other_files(skill->dir))
    files.push_back(std::move(name));
  // The cut may split a character, so the text passes through valid_utf8 before it enters the
  // JSON.
  return Json{
      {"text", text::valid_utf8(bytes)}, {"truncated", truncated}, {"files", std::move(files)}};
}

shell::Result create(shell::Context&) {
  auto root = vessric_dir();
  if (!root) return std::unexpected(root.error());
  unsigned n = 1;
  fs::path folder;
  // Takes the first free number: with my-skill-1 and my-skill-2 present it stops at 3. Any stat
  // failure ends the search, and create_directories then decides whether the folder can be made.
  for (;; ++n) {
    folder = *root / fmt::format("my-skill-{}", n);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) break;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create {}: {}", shown(folder), ec.message()));
  const fs::path file = folder / "SKILL.md";
  const std::string text = template_text(n);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  // errno is saved at once, before another call can change it.
  int error = out ? 0 : errno;
  if (out) {
    // A short write may leave errno at zero, so EIO keeps it from passing as success.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) error = errno ? errno : EIO;
    // fclose flushes the buffer, so a full disk may show up only here. An earlier write error
    // takes precedence.
    if (std::fclose(out) != 0 && !error) error = errno;
  }
  if (error)
    return std::unexpected(
        fmt::format("Could not write SKILL.md: {}", std::system_category().message(error)));
  (void)mcp::reveal_path(file); // the new skill exists whether or not a file manager shows it
  return Json(shown(folder));
}

shell::Result reveal(shell::Context& ctx) {
  auto skill = find(ctx.app(), ctx.args.text("id"));
  if (!skill) return std::unexpected(skill.error());
  // Within this statement `shown` is the result and hides the path helper of the same name.
  if (auto shown = mcp::reveal_path(fs::path(skill->dir) / "SKILL.md"); !shown)
    return std::unexpected(shown.error());
  return Json(nullptr);
}

// Creates the folder first, so the command also works before any skill exists.
shell::Result open_folder(shell::Context&) {
  auto root = vessric_dir();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create {}: {}", shown(*root), ec.message()));
  (void)fs::status(*root, ec);
  // create_directories accepts a folder that already exists; the status query then confirms it can
  // be reached before the opener is asked.
  if (ec) return std::unexpected(fmt::format("Could not open {}: {}", shown(*root), ec.message()));
  if (auto opened = platform::opener::open_with_default_handler(root->string()); !opened)
    return std::unexpected(std::move(opened.error())); // "Could not open {folder}: {cause}"
  return Json(nullptr);
}

} // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  using shell::Kind;
  // Gives the state parameter to those commands whose handlers call ctx.app().
  const auto app = [] { return shell::state_param<state::AppState>(); };
  dispatcher.add(
      {.name = "skills_list",
       .params = {app(), {.key = "includeClaudeSkills", .kind = Kind::Boolean, .optional = true}},
       .body = list});
  dispatcher.add({.name = "skills_read", .params = {app(), {.key = "id"}}, .body = read});
  dispatcher.add({.name = "skills_create", .body = create});
  dispatcher.add({.name = "skills_reveal", .params = {app(), {.key = "id"}}, .body = reveal});
  dispatcher.add({.name = "skills_open_folder", .body = open_folder});
}

} // namespace skills
