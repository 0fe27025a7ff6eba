// The picture news filter, the pictures a picture request attaches, and the Google agent's brain folder.
#include <gtest/gtest.h>

#include "engines/picture_turn.h"
#include "test_support.h"
#include "tools/tool_state.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::engines;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

// A real picture from the source tree, read at run time, so the tests need CORVELLA_SOURCE_DIR to
// point at it.
std::string png() { return corvella::test::read_file(fs::path(CORVELLA_SOURCE_DIR) / "ui/icon.png"); }

// News goes in through `sink`, and what the filter passes on is collected in `seen`. Only the
// agent folder is allowed as a source. The tool state and `seen` are declared before the filter
// because its initialiser uses them.
struct Filter : ::testing::Test {
  TempDir data, agent, outside;
  std::shared_ptr<hub::ToolState> tools = std::make_shared<hub::ToolState>();
  std::vector<json::value> seen;
  NewsFn sink = picture_result(tools, {agent.path}, [this](const json::value& v) { seen.push_back(v); });
  void SetUp() override {
    // Set after the filter was built. The filter shares this tool state, so it has to look the
    // folder up when a picture arrives.
    tools->pictures_folder = data.path / "pictures";
    fs::create_directories(tools->pictures_folder);
    write_file(agent.path / "made.png", png());
    write_file(outside.path / "secret.png", png());
    write_file(agent.path / "note.txt", "not a picture");
  }
};

}  // namespace

TEST_F(Filter, PictureItemsAreKeptFromAnAllowedFileOrTheirDataAndOthersPassUnchanged) {
  const std::string data64 = base64_encode(png());
  struct Case {
    const char* what;
    json::object picture;
    bool kept;
    const char* name;
  };
  // A file that is refused or missing falls back to the data sent with it. A missing name becomes
  // "Picture", while an empty one stays empty.
  const Case cases[] = {
      {"an allowed file", {{"file", (agent.path / "made.png").string()}, {"name", "Fox"}}, true, "Fox"},
      {"a file outside, with data", {{"file", (outside.path / "secret.png").string()}, {"data", data64}}, true, "Picture"},
      {"a link out of the folder", {{"file", (agent.path / "link.png").string()}}, false, nullptr},
      {"an unreadable file, with data", {{"file", (agent.path / "gone.png").string()}, {"data", data64}, {"name", ""}}, true, ""},
      {"bytes of no picture", {{"file", (agent.path / "note.txt").string()}}, false, nullptr},
      {"neither", {{"name", "Fox"}}, false, nullptr},
  };
  // The link's own path lies in the allowed folder but its target does not, so judging the path as
  // written would let it through.
  fs::create_symlink(outside.path / "secret.png", agent.path / "link.png");
  for (const auto& c : cases) {
    seen.clear();
    // The extra "step" shows that only the picture entry is replaced and the rest of the item
    // survives.
    sink(json::object{{"new_picture", c.picture}, {"step", json::object{{"id", "d1"}}}});
    ASSERT_EQ(seen.size(), 1u) << c.what;
    const json::object& item = seen[0].as_object();
    EXPECT_FALSE(item.contains("new_picture")) << c.what;
    EXPECT_TRUE(item.contains("step")) << c.what;
    if (c.kept) {
      const json::value& made = item.at("made");
      // The path handed on must lie directly in the pictures folder, not where the agent put the
      // file.
      EXPECT_EQ(fs::path(made.at("path").as_string().c_str()).parent_path(), tools->pictures_folder) << c.what;
      EXPECT_EQ(made.at("image"), "image/png") << c.what;
      EXPECT_EQ(made.at("name"), c.name) << c.what;
    } else {
      EXPECT_EQ(item.at("text"), "\n\nThe picture could not be opened.") << c.what;
      EXPECT_FALSE(item.contains("made")) << c.what;
    }
  }
  seen.clear();
  sink(json::object{{"text", "hello"}});
  sink(json::value("bare"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(to_json(seen[0]), R"({"text":"hello"})");
}

TEST(AttachablePictures, TheLastFourThatAreReadablePicturesInsideTheAllowedFolders) {
  TempDir pictures, folder, outside;
  std::vector<std::string> list;
  for (int i = 0; i < 4; ++i) {
    write_file(pictures.path / (std::to_string(i) + ".png"), png());
    list.push_back((pictures.path / (std::to_string(i) + ".png")).string());
  }
  write_file(folder.path / "mine.png", png());
  write_file(outside.path / "other.png", png());
  // Six entries: the first two never count; of the last four, the missing, the outside one and the
  // text are skipped without another taking their place.
  write_file(folder.path / "words.png", "words");
  std::vector<std::string> six{list[0], list[1], (folder.path / "mine.png").string(), (outside.path / "other.png").string(),
                               (folder.path / "words.png").string(), list[3]};
  auto got = attachable_pictures(six, pictures.path, folder.path);
  ASSERT_EQ(got.size(), 2u);
  // Each result pairs the path with its image type, and the results keep the order of the request.
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{(folder.path / "mine.png").string(), "image/png"}));
  EXPECT_EQ(got[1].first, list[3]);
  // Without a folder only the pictures folder counts.
  EXPECT_EQ(attachable_pictures({(folder.path / "mine.png").string()}, pictures.path, std::nullopt).size(), 0u);
}

TEST(GeminiBrain, ItsPicturesByNameAndWholeOnlyOnceAfterTheSnapshot) {
  TempDir home;
  // Moves the home folder for the whole test. The second ScopedEnv near the end is destroyed
  // first, so the variable is restored step by step.
  ScopedEnv h{"HOME", home.path.c_str()};
  fs::path brain = home.path / ".gemini/antigravity-cli/brain/s-1";
  // A folder with a picture's name must not be listed. Of the files below only "a.PNG" counts: the
  // ending is matched in any case, GIF is not taken, and ".png" is a bare name without an ending.
  fs::create_directories(brain / "sub.png");
  write_file(brain / "a.PNG", png());
  write_file(brain / "b.gif", "GIF89a");
  write_file(brain / ".png", png());
  write_file(home.path / ".gemini/antigravity-cli/brain/s.1", png());
  auto names = [](const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths) out.insert(p.filename().string());
    return out;
  };
  EXPECT_EQ(names(list_gemini_brain("s-1")), (std::set<std::string>{"a.PNG"}));
  // An id becomes part of a path, so one with dots or slashes, or an empty one, gives an empty
  // list.
  for (const char* bad : {"s.1", "../s-1", "s-1/..", ""}) EXPECT_TRUE(list_gemini_brain(bad).empty()) << bad;

  std::optional<std::set<std::string>> snapshot;
  std::vector<json::value> told;
  NewsFn news = [&](const json::value& v) { told.push_back(v); };
  report_brain_pictures(snapshot, "s-1", news);  // no snapshot yet: nothing
  EXPECT_TRUE(told.empty());
  // "a.PNG" is there already, so it belongs to the snapshot and is never reported.
  snapshot_gemini_brain(snapshot, "s-1");
  // The size field says 12, and the 8 bytes up to its end make 20. The length is passed because
  // the literal contains zero bytes and would otherwise stop at the first.
  write_file(brain / "c.webp", std::string("RIFF\x0c\0\0\0WEBPVP8 \0\0\0\0", 20));
  write_file(brain / "cut.png", png().substr(0, 40));
  write_file(brain / "cut.jpg", "\xFF\xD8\xFF\xE0 more");
  report_brain_pictures(snapshot, "s-1", news);
  // The second report adds nothing, because a picture once told is remembered. The two cut files
  // are not whole and stay untold.
  report_brain_pictures(snapshot, "s-1", news);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].at("new_picture").at("file"), json::value((brain / "c.webp").string()));
  snapshot_gemini_brain(snapshot, "s-1");  // taken once: the cut pictures still come when whole
  // The last two bytes are the JPEG end marker, so this file is now whole and becomes the second
  // one told. The cut PNG still is not.
  write_file(brain / "cut.jpg", "\xFF\xD8\xFF\xE0 more\xFF\xD9");
  report_brain_pictures(snapshot, "s-1", news);
  EXPECT_EQ(told.size(), 2u);

  // A null value removes the variable, and without a home folder the list is empty.
  ScopedEnv unset{"HOME", nullptr};
  EXPECT_TRUE(list_gemini_brain("s-1").empty());
}
