/*
 * Exercises saving, listing, removing and exporting sprites against real files in temporary
 * folders. Home points HOME at a fresh folder, so studio::save and studio::remove, which take no
 * folder, work in the same place that list_in is given. The listing test writes its files by hand
 * to include ones that save would refuse.
 */
#include <gtest/gtest.h>

#include "studio/sprites.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// dir must stay declared before home: members are initialised in that order, and home reads dir's
// path.
struct Home {
  support::TempDir dir;
  support::EnvGuard home{"HOME", dir.path().string()};
  fs::path sprites() const { return dir / ".corvanthis" / "sprites"; }
};

// Pairs id with name, so a single comparison checks both the order and which sprites were kept.
std::vector<std::string> names(const std::vector<studio::CustomSprite>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    out.push_back(s.id + ":" + s.name);
  return out;
}

TEST(StudioSprites, SaveWritesIndentedFileWithDefaults) {
  Home h;
  EXPECT_TRUE(studio::list_in(h.sprites()).empty());
  // The input has an unknown key and puts "move" before "idle". The file expected below has
  // dropped "extra", gained facesRight, fps and motion, and sorted the animations by name.
  auto sprite = types::read<studio::CustomSprite>(
      Json::parse(R"({"id":"cat","name":"Cat","extra":1,"anims":{"move":[],"idle":[["o"]]}})"));
  ASSERT_TRUE(sprite) << sprite.error();
  ASSERT_TRUE(studio::save(*sprite));
  EXPECT_EQ(support::read_file(h.sprites() / "cat.json"),
            "{\n  \"id\": \"cat\",\n  \"name\": \"Cat\",\n  \"facesRight\": true,\n"
            "  \"fps\": 6.0,\n  \"motion\": \"walker\",\n  \"anims\": {\n    \"idle\": [\n"
            "      [\n        \"o\"\n      ]\n    ],\n    \"move\": []\n  }\n}");
  studio::CustomSprite bad = *sprite;
  bad.id = "a cat";
  EXPECT_EQ(studio::save(bad).error(), "Sprite id may only contain letters, digits, '-' and '_'");
  // One character over the limit: with 64, the id passes and the next error is about the missing
  // animation.
  bad.id = std::string(65, 'a');
  EXPECT_EQ(studio::save(bad).error(), "Sprite id may only contain letters, digits, '-' and '_'");
  bad.id = std::string(64, 'a');
  bad.anims.erase("move");
  EXPECT_EQ(studio::save(bad).error(), "A sprite needs a \"move\" animation");
  // The key has to exist, but its list of frames may be empty.
  bad.anims["move"] = {};
  EXPECT_TRUE(studio::save(bad));
}

TEST(StudioSprites, ListsValidFilesByName) {
  Home h;
  const fs::path d = h.sprites();
  // The first three files are listed. The others each fail for one reason: a space in the id, no
  // "move", text after the JSON, a repeated key, an upper-case extension, a name with nothing
  // before ".json", and a different last extension.
  support::write_file(d / "b.json", R"({"id":"b","name":"b","anims":{"move":[]}})");
  support::write_file(d / "B.json", R"({"id":"B","name":"B","anims":{"move":[]}})");
  support::write_file(d / "other.json", R"({"id":"cat","name":"a","anims":{"move":[]}})");
  support::write_file(d / "space.json", R"({"id":"a b","name":"x","anims":{"move":[]}})");
  support::write_file(d / "nomove.json", R"({"id":"n","name":"x","anims":{"idle":[]}})");
  support::write_file(d / "trail.json", R"({"id":"t","name":"x","anims":{"move":[]}} x)");
  support::write_file(d / "twice.json", R"({"id":"t","id":"u","name":"x","anims":{"move":[]}})");
  support::write_file(d / "up.JSON", R"({"id":"u","name":"x","anims":{"move":[]}})");
  support::write_file(d / ".json", R"({"id":"d","name":"x","anims":{"move":[]}})");
  support::write_file(d / "a.json.bak", R"({"id":"k","name":"x","anims":{"move":[]}})");
  auto list = studio::list_in(d);
  // Names sort by byte value, so "B" comes before "a" and "a" before "b". The entry "cat:a" shows
  // that an id need not match its file name.
  EXPECT_EQ(names(list), (std::vector<std::string>{"B:B", "cat:a", "b:b"}));
  EXPECT_EQ(
      types::dump(studio::to_json(list[0])),
      R"({"id":"B","name":"B","facesRight":true,"fps":6.0,"motion":"walker","anims":{"move":[]}})");
  // Removal goes by file name: "cat" means cat.json, so other.json stays although it holds that
  // id. A file that is not there counts as removed.
  ASSERT_TRUE(studio::remove("cat"));
  EXPECT_TRUE(fs::exists(d / "other.json"));
  EXPECT_TRUE(studio::remove("never-saved"));
  EXPECT_EQ(studio::remove("").error(), "Invalid sprite id");
  EXPECT_EQ(studio::remove("é").error(), "Invalid sprite id");
}

TEST(StudioSprites, HomeFolderAndExports) {
  support::TempDir dir;
  {
    support::EnvGuard home("HOME", std::nullopt);
    support::EnvGuard profile("USERPROFILE", dir.path().string());
    EXPECT_EQ(studio::sprites_dir().value(), dir / ".corvanthis" / "sprites");
    // Hides the USERPROFILE set just above; with HOME unset too, no home folder is left to find.
    support::EnvGuard none("USERPROFILE", std::nullopt);
    EXPECT_EQ(studio::sprites_dir().error(), "Cannot find your home folder");
  }
  // The extension is matched without regard to case, and the text is written unchanged.
  ASSERT_TRUE(studio::save_text((dir / "art.TXT").string(), "o/\n"));
  EXPECT_EQ(support::read_file(dir / "art.TXT"), "o/\n");
  EXPECT_TRUE(studio::save_text((dir / "art.Html").string(), "<pre>"));
  EXPECT_EQ(studio::save_text((dir / "art.md").string(), "x").error(),
            "Exports are saved as .txt or .html");
  EXPECT_EQ(studio::save_text((dir / "art").string(), "x").error(),
            "Exports are saved as .txt or .html");
  // Missing parent folders are not created, so the write fails and the error names the full path.
  const std::string missing = (dir / "no" / "such" / "a.txt").string();
  auto failed = studio::save_text(missing, "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not write " + missing + ": ")) << failed.error();
}

} // namespace
