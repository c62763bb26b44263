// The sprite studio's files: one JSON file per custom sprite in
// ~/.corvanthis/sprites, and text-art exports to a file the user chose.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace shell {
class Dispatcher;
}

namespace studio {

using Json = types::Json;

// "walker", the default movement.
std::string walker();

struct CustomSprite {
  std::string id;
  std::string name;
  bool facesRight = true;
  double fps = 6.0;
  std::string motion = walker();
  // Animation name to frames, each frame a list of text lines.
  std::map<std::string, std::vector<std::vector<std::string>>> anims;
};

Json to_json(const CustomSprite& sprite);

// $HOME (else $USERPROFILE) / .corvanthis / sprites; not created here.
std::expected<std::filesystem::path, std::string> sprites_dir();
// The valid sprites of the folder, sorted by name; unreadable files are skipped.
std::vector<CustomSprite> list_in(const std::filesystem::path& folder);
std::expected<void, std::string> save(const CustomSprite& sprite);
std::expected<void, std::string> remove(std::string_view id);
// Writes `content` to a .txt or .html file.
std::expected<void, std::string> save_text(std::string_view path, std::string_view content);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace studio

namespace types {
template <>
std::expected<studio::CustomSprite, std::string> read<studio::CustomSprite>(const Json&);
}
