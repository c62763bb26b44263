/*
 * Exercises the on-disk gallery, where a picture and a JSON sidecar of the same stem sit together
 * in a folder per month under images. One group of tests saves through the gallery and reads the
 * files back; others write the files by hand, so that listing, finding and deleting meet states
 * that saving would not produce. The last test turns single files into data URLs and needs no
 * gallery folder.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "images/gallery.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// Saved records carry "local" as provider id for this kind of target, not the "sd1" given here.
const images::Target kTarget{
    .kind = images::Kind::SdWebUi, .provider_id = "sd1", .provider_name = "Draw"};

// The stored path is stale on purpose: a listing has to report where the image lies now.
Json sidecar(std::string id, std::string created_at) {
  return {{"id", id},
          {"path", "/old/" + id + ".png"},
          {"prompt", "p"},
          {"model", "m"},
          {"provider_id", "x"},
          {"provider_name", "X"},
          {"created_at", created_at}};
}

// The image bytes are not a real picture, which is enough because listing does not decode them.
void put(const fs::path& month, const std::string& id, const std::string& created_at,
         const std::string& ext = "png") {
  support::write_file(month / (id + ".json"), sidecar(id, created_at).dump());
  support::write_file(month / (id + "." + ext), "img");
}

TEST(Gallery, SavesImagesWithSidecarsThatListBack) {
  support::TestApp t;
  const types::ImageRequest request{
      .provider_id = "sd1", .model = "m", .prompt = "  cat  ", .aspect_ratio = "1:1", .count = 2};
  // 902417 ms is 15 min 2.417 s, so the time is 09:15:02.417. The id keeps whole seconds and
  // created_at keeps the milliseconds.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(9) +
                   std::chrono::milliseconds(902417);
  auto saved = images::save_images(
      t.app.data_dir,
      {{.data = "\x89PNG", .mime = "image/png"}, {.data = "\xFF\xD8\xFF", .mime = "image/jpeg"}},
      {.target = kTarget, .request = request, .text_reply = std::nullopt}, now);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 2u);
  const fs::path month = t.app.data_dir / "images" / "2026-03";
  const auto& a = (*saved)[0];
  const auto& b = (*saved)[1];
  EXPECT_TRUE(RE2::FullMatch(a.id, "20260314-091502-[0-9a-f]{8}")) << a.id;
  // The first 15 characters are the date, a dash and the time, shared by images saved together;
  // the random-looking hex tail keeps their file names apart.
  EXPECT_EQ(a.id.substr(0, 15), b.id.substr(0, 15));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.path, (month / (a.id + ".png")).string());
  EXPECT_EQ(b.path, (month / (b.id + ".jpg")).string());
  EXPECT_EQ(a.created_at, "2026-03-14T09:15:02.417Z");
  EXPECT_EQ(a.provider_id, "local");
  // The gallery stores the prompt as given, without trimming it.
  EXPECT_EQ(a.prompt, "  cat  ");
  const std::string text = support::read_file(month / (a.id + ".json"));
  // Pins the sidecar layout: two-space indent, id first, absent values written as null, no newline
  // at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": ")) << text;
  EXPECT_TRUE(text.ends_with("\"text_reply\": null\n}")) << text;
  EXPECT_NE(text.find("\"input_images\": [],"), std::string::npos) << text;

  auto listed = images::list(t.app.data_dir, 60);
  ASSERT_EQ(listed.size(), 2u);
  // Equal save times keep the folder's order, whichever that is.
  const auto& same = listed[0].id == a.id ? listed[0] : listed[1];
  EXPECT_EQ(types::dump(types::to_json(same)), types::dump(types::to_json(a)));
  EXPECT_EQ(fs::directory_iterator(month) == fs::directory_iterator(), false);
  // Two images and two sidecars make four files.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(month))
    ++files;
  EXPECT_EQ(files, 4u); // no temporary left behind
}

TEST(Gallery, ListsNewestMonthsFirstUpToTheLimit) {
  support::TempDir data;
  const fs::path feb = data / "images" / "2026-02", mar = data / "images" / "2026-03";
  for (int i = 0; i < 40; ++i) {
    put(feb, fmt::format("f{:02}", i), fmt::format("2026-02-01T00:00:{:02}.000Z", i));
    put(mar, fmt::format("m{:02}", i), fmt::format("2026-03-01T00:00:{:02}.000Z", i));
  }
  // The limit of 50 takes all 40 March images and then the ten newest from February, so index 39
  // is the oldest of March and index 40 the newest of February.
  auto listed = images::list(data.path(), 50);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0].id, "m39");
  EXPECT_EQ(listed[39].id, "m00");
  EXPECT_EQ(listed[40].id, "f39");
  EXPECT_EQ(listed[40].path, (feb / "f39.png").string());

  // Oddities in a month folder.
  const fs::path odd = data / "images" / "2026-04";
  // When a sidecar has both a .png and a .jpg beside it, the .png is the one listed.
  put(odd, "both", "2026-04-01T00:00:00.000Z");
  support::write_file(odd / "both.jpg", "img");
  // A sidecar without an image is left out of the listing.
  support::write_file(odd / "orphan.json", sidecar("orphan", "2026-04-02T00:00:00.000Z").dump());
  support::write_file(odd / "NOTES.JSON", sidecar("notes", "2026-04-03T00:00:00.000Z").dump());
  // This sidecar repeats a key and holds nothing but ids, so it is skipped even though its image
  // exists.
  support::write_file(odd / "twice.json", R"({"id":"a","id":"b"})");
  support::write_file(odd / "twice.png", "img");
  // Optional fields are absent, the path is empty and "seed" is not a known field. The record is
  // still listed, with null and [] filled in, the real path set and the extra field dropped.
  Json lean = {{"id", "lean"},
               {"path", ""},
               {"prompt", "p"},
               {"model", "m"},
               {"provider_id", "x"},
               {"provider_name", "X"},
               {"created_at", "2026-04-05"},
               {"seed", 5}};
  support::write_file(odd / "lean.json", lean.dump());
  support::write_file(odd / "lean.webp", "img");
  listed = images::list(data.path(), 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(types::dump(types::to_json(listed[0])),
            R"({"id":"lean","path":")" + (odd / "lean.webp").string() +
                R"(","prompt":"p","model":"m","provider_id":"x","provider_name":"X",)"
                R"("created_at":"2026-04-05","aspect_ratio":null,"input_images":[],)"
                R"("text_reply":null})");
  listed = images::list(data.path(), 500);
  // 40 + 40 from the two earlier months, plus "both" and "lean".
  EXPECT_EQ(listed.size(), 82u);
  EXPECT_EQ(listed[1].path, (odd / "both.png").string());
  // A data folder with no images in it gives an empty list, not an error.
  EXPECT_EQ(images::list(support::TempDir().path(), 10).size(), 0u);
}

TEST(Gallery, FindDeleteAndIds) {
  support::TestApp t;
  put(t.app.data_dir / "images" / "2026-03", "20260314-091502-0badf00d", "2026-03-14");
  // Ids become file names, so separators and dots are refused before the disk is searched, as are
  // empty ids and one of 65 characters.
  for (std::string bad : {std::string(), std::string("a/b"), std::string("x.y"), std::string("a_b"),
                          std::string(65, 'a')})
    EXPECT_EQ(images::find(t.app.data_dir, bad).error(), "That is not a valid image id.") << bad;
  ASSERT_TRUE(images::reveal_path(t.app.data_dir, "20260314-091502-0badf00d"));
  ASSERT_TRUE(images::delete_image(t.app, "20260314-091502-0badf00d"));
  EXPECT_EQ(images::delete_image(t.app, "20260314-091502-0badf00d").error(),
            "That image no longer exists.");
  // Deleting removes the image and its sidecar but leaves the month folder.
  EXPECT_TRUE(fs::is_empty(t.app.data_dir / "images" / "2026-03"));
}

TEST(Gallery, DataUrls) {
  support::TempDir dir;
  support::write_file(dir / "shot.png", "\xFF\xD8\xFFjpeg");
  support::write_file(dir / "photo.JPG", "abc");
  support::write_file(dir / "odd.webp", "abc");
  // 12582912 is 12 × 1024 × 1024: a file of exactly that size is previewed and one byte more is
  // refused.
  support::write_file(dir / "exact.png", std::string(12582912, 'x'));
  support::write_file(dir / "over.png", std::string(12582913, 'x'));
  // Returns the URL or the error text, so both outcomes compare as plain strings.
  auto url = [&](std::string name) {
    auto r = images::image_data_url((dir / name).string());
    return r ? *r : r.error();
  };
  // Leading bytes outrank the extension, so this .png is labelled JPEG. The next two files have
  // unrecognised content and fall back to the extension, whatever its case.
  EXPECT_EQ(url("shot.png"), "data:image/jpeg;base64,/9j/anBlZw==");
  EXPECT_EQ(url("photo.JPG"), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(url("odd.webp"), "data:image/webp;base64,YWJj");
  EXPECT_TRUE(url("exact.png").starts_with("data:image/png;base64,eHh4"));
  EXPECT_EQ(url("over.png"), "Too large to preview.");
  // Neither this file nor README was written, so the type message shows that the extension is
  // checked before the file is opened.
  EXPECT_EQ(url("anim.gif"), "Only PNG, JPEG and WebP images can be previewed.");
  EXPECT_EQ(url("README"), "Only PNG, JPEG and WebP images can be previewed.");
  // The tail is the system's own wording, so the comparison stops at the colon.
  EXPECT_TRUE(url("gone.png").starts_with("Cannot read " + (dir / "gone.png").string() + ": "));
}

} // namespace
