// The texts shown with an approval request for the built-in tools.
#include <fmt/format.h>

#include <optional>

#include "agent/builtin_tools.h"
#include "agent/diff.h"
#include "agent/file_access.h"
#include "agent/paths.h"
#include "agent/text.h"
#include "agent/tool_table.h"
#include "text/text.h"

namespace agent::tools {

namespace {

// "-" lines of the old text and "+" lines of the new, split at newlines.
std::string plain_edit(std::string_view path, std::string_view old_text,
                       std::string_view new_text) {
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  // Cuts at each newline and gives every piece its sign, so "a\nb" becomes "-a" and "-b". A text
  // ending in a newline has an empty last piece, and an empty text still gives one line with the
  // bare sign.
  const auto pieces = [&](char sign, std::string_view text) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      out += sign;
      out += text.substr(start, end == std::string_view::npos ? end : end - start);
      out += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  };
  pieces('-', old_text);
  pieces('+', new_text);
  return truncate_chars(out, 6000);
}

} // namespace

// Shows a diff of the file with the edit applied when the file can be read and the old text occurs
// exactly once; in every other case it falls back to the two texts as given, so the user still
// sees what was asked for.
std::string builtin::edit_preview(const Tools& tools, const Json& args) {
  const std::string path = text_arg(args, "path");
  const std::string old_text = text_arg(args, "old_text");
  const std::string new_text = text_arg(args, "new_text");
  if (auto resolved = paths::resolve(tools.root, path)) {
    // The empty test stands before the count, so the count is not run on an empty needle. Text
    // that decoding would change is left to the fallback, as the diff would not show the file's
    // true bytes.
    if (auto held = files::read_held(tools.root, *resolved);
        held && !held->too_large && text::valid_utf8(held->bytes) == held->bytes &&
        !old_text.empty() && files::count_occurrences(held->bytes, old_text) == 1) {
      std::string changed = held->bytes;
      changed.replace(changed.find(old_text), old_text.size(), new_text);
      return diff::unified(path, held->bytes, changed);
    }
  }
  return plain_edit(path, old_text, new_text);
}

std::string builtin::write_preview(const Tools& tools, const Json& args) {
  const std::string path = text_arg(args, "path");
  std::optional<std::string> old;
  // `old` stays unset when the path does not resolve, the read fails or the file is too large.
  // Invalid bytes are replaced by decoding, so the diff gets valid text.
  if (auto resolved = paths::resolve(tools.root, path))
    if (auto held = files::read_held(tools.root, *resolved); held && !held->too_large)
      old = text::valid_utf8(held->bytes);
  return diff::unified(path, old, text_arg(args, "content"));
}

std::string builtin::command_preview(const Tools&, const Json& args) {
  return text_arg(args, "command");
}

std::string builtin::image_preview(const Tools&, const Json& args) {
  std::string aspect = "default";
  // The type is tested first because get<std::string>() throws on a value that is not a string.
  if (args.is_object() && args.contains("aspect_ratio") && args["aspect_ratio"].is_string())
    aspect = args["aspect_ratio"].get<std::string>();
  return fmt::format("Generate an image and save it as {}\nAspect ratio: {}\nPrompt: {}\n\n{}",
                     text_arg(args, "path"), aspect, truncate_chars(text_arg(args, "prompt"), 1500),
                     kCloudImageNote);
}

std::string Tools::preview(std::string_view name, const Json& args) const {
  // An unknown name and an entry without a preview function both give an empty text.
  if (const Entry* entry = find(name); entry && entry->preview) return entry->preview(*this, args);
  return {};
}

} // namespace agent::tools
