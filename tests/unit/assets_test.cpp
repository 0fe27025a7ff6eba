// The application context: its fixed configuration, the window permissions and the asset table.
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <set>

#include "shell/config.h"
#include "shell/permissions.h"
#include "test_support.h"

using namespace corvella;
namespace fs = std::filesystem;

static_assert(config::user_agent == "Corvella/0.4.0 (desktop chat app)");
static_assert(config::package_version == config::SemanticVersion{0, 4, 0});

namespace {

const std::string png_magic = "\x89PNG\r\n\x1A\n";

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A table of our own, so that the fallbacks and broken entries can be tried on known content.
struct TestTable {
  std::list<std::string> stored;  // stable addresses for the entries
  std::vector<assets::Entry> entries;
  void add(std::string_view key, std::string_view raw_stored) {
    const std::string& s = stored.emplace_back(raw_stored);
    entries.push_back({key, reinterpret_cast<const unsigned char*>(s.data()), s.size()});
  }
  void file(std::string_view key, std::string_view bytes) { add(key, brotli(bytes)); }
};

TestTable sample_table() {
  TestTable t;
  t.file("/index.html", "main page");
  t.file("/app.js", "app script");
  t.file("/icon-light.png", png_magic + "light icon");
  t.file("/about.html", "about page");
  t.file("/guide/index.html", "guide page");
  t.file("/picture", png_magic + "no extension");
  t.file("/notes.xyz", "notes");
  t.file("/empty.css", "");
  t.add("/broken.js", "this is not a brotli stream");
  t.add("/help.html", brotli("help page").substr(0, 4));  // cut short
  t.file("/help/index.html", "help folder page");
  std::string trailing = brotli("tail");
  t.add("/tail.js", trailing + "x");  // bytes after the stream's end
  return t;
}

}  // namespace

TEST(Assets, LookupFollowsTheFallbacksAndTypes) {
  TestTable table = sample_table();
  struct Case {
    std::string_view address, bytes, type;
    bool html;
  } cases[] = {
      {"/", "main page", "text/html", true},
      {"", "main page", "text/html", true},
      {"corvella://localhost/", "main page", "text/html", true},
      {"corvella://localhost", "main page", "text/html", true},
      {"/app.js?v=2", "app script", "text/javascript", false},
      {"/app.js#top", "app script", "text/javascript", false},
      {"corvella://localhost/app.js#x?y", "app script", "text/javascript", false},
      {"/app.js/", "app script", "text/javascript", false},
      {"app.js", "app script", "text/javascript", false},
      {"/icon%2Dlight.png", "\x89PNG\r\n\x1A\nlight icon", "image/png", false},
      {"/icon%2dlight.png?x=%zz", "\x89PNG\r\n\x1A\nlight icon", "image/png", false},
      {"/about", "about page", "text/html", true},
      {"/guide", "guide page", "text/html", true},
      {"/guide\\index.html", "guide page", "text/html", true},
      {"/settings", "main page", "text/html", true},
      {"/js/app.js", "main page", "text/javascript", true},  // folder part in front of a file name
      {"/%FF", "main page", "text/html", true},              // not UTF-8, names nothing
      {"/%zzapp.js", "main page", "text/javascript", true},  // a bad escape stays as written
      {"/picture", "\x89PNG\r\n\x1A\nno extension", "image/png", false},  // the content decides first
      {"/notes.xyz", "notes", "text/html", false},
      {"/empty.css", "", "text/css", false},
      {"/broken.js", "main page", "text/javascript", true},  // a broken entry counts as missing
      {"/help", "help folder page", "text/html", true},      // help.html is broken, the next fallback is used
      {"/tail.js", "main page", "text/javascript", true},
  };
  for (const auto& c : cases) {
    auto asset = assets::lookup_in(table.entries, c.address);
    ASSERT_TRUE(asset) << c.address;
    EXPECT_EQ(asset->bytes, c.bytes) << c.address;
    EXPECT_EQ(asset->content_type, c.type) << c.address;
    EXPECT_EQ(asset->html, c.html) << c.address;
  }
}

TEST(Assets, WithoutAWorkingMainPageAMissingAddressHasNoAnswer) {
  TestTable table;
  EXPECT_FALSE(assets::lookup_in(table.entries, "/"));
  table.add("/index.html", "broken");
  table.file("/app.js", "app script");
  EXPECT_FALSE(assets::lookup_in(table.entries, "/other.js"));
  EXPECT_TRUE(assets::lookup_in(table.entries, "/app.js"));
}

TEST(Assets, TheEmbeddedTableHoldsEveryFileOfUi) {
  std::set<std::string> on_disk;
  for (const auto& item : fs::directory_iterator(CORVELLA_UI_DIR)) {
    std::string name = item.path().filename().string();
    if (!item.is_regular_file() || name.starts_with('.')) continue;
    on_disk.insert("/" + name);
    auto asset = assets::lookup(name);
    ASSERT_TRUE(asset) << name;
    EXPECT_EQ(asset->bytes, test::read_file(item.path())) << name;
  }
  auto keys = assets::keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
  EXPECT_EQ(keys.size(), on_disk.size());
  EXPECT_GT(assets::stored_size(), 0u);

  auto light = assets::lookup("corvella://localhost/icon%2Dlight.png");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->content_type, "image/png");
  EXPECT_FALSE(light->html);
  if (!on_disk.contains("/index.html")) GTEST_SKIP() << "ui/index.html is not there yet";
  auto main_page = assets::lookup("corvella://localhost/no-such-page");
  ASSERT_TRUE(main_page);
  EXPECT_EQ(main_page->bytes, test::read_file(fs::path(CORVELLA_UI_DIR) / "index.html"));
  EXPECT_TRUE(main_page->html);
}

namespace {

uint32_t big_endian(std::string_view b, std::size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}
unsigned little_endian(std::string_view b, std::size_t at, int n) {
  unsigned v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

// Width and height from the IHDR chunk, and whether the pixels are 8-bit RGBA.
struct PngShape {
  uint32_t width, height;
  bool rgba;
};
PngShape shape_of(std::string_view png) {
  if (png.size() < 33 || !png.starts_with(png_magic) || png.substr(12, 4) != "IHDR") return {0, 0, false};
  return {big_endian(png, 16), big_endian(png, 20), png[24] == 8 && png[25] == 6};
}

}  // namespace

TEST(Assets, IconsHaveTheirSizesAndAlpha) {
  for (const char* name : {"icon.png", "icon-light.png"}) {
    PngShape s = shape_of(test::read_file(fs::path(CORVELLA_UI_DIR) / name));
    EXPECT_EQ(s.width, 256u) << name;
    EXPECT_EQ(s.height, 256u) << name;
    EXPECT_TRUE(s.rgba) << name;
  }
  std::string ico = test::read_file(fs::path(CORVELLA_UI_DIR) / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(little_endian(ico, 0, 2), 0u);
  ASSERT_EQ(little_endian(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(little_endian(ico, 4, 2), 9u);
  ASSERT_GE(ico.size(), 6u + 9 * 16);
  const unsigned sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
  for (int i = 0; i < 9; ++i) {
    std::size_t entry = 6 + 16 * i;
    unsigned side = little_endian(ico, entry, 1) == 0 ? 256 : little_endian(ico, entry, 1);
    EXPECT_EQ(side, sizes[i]);
    EXPECT_EQ(little_endian(ico, entry + 6, 2), 32u) << "bits per pixel of image " << i;
    std::size_t length = little_endian(ico, entry + 8, 4), offset = little_endian(ico, entry + 12, 4);
    ASSERT_LE(offset + length, ico.size());
    PngShape s = shape_of(std::string_view(ico).substr(offset, length));
    EXPECT_EQ(s.width, sizes[i]);
    EXPECT_EQ(s.height, sizes[i]);
    EXPECT_TRUE(s.rgba);
  }
}

TEST(Permissions, EachWindowMayUseOnlyItsGroupsOperations) {
  struct Case {
    std::string_view operation, label;
    bool own, allowed;
  } cases[] = {
      {"plugin:event|listen", "chat-7", true, true},
      {"plugin:window|start_dragging", "chat-7", true, true},
      {"plugin:window|internal_toggle_maximize", "chat-12", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:event|emit_to", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:event|listen", "chat", true, false},
      {"plugin:event|listen", "main2", true, false},
      {"plugin:window|start_dragging", "mainx", true, false},
      {"plugin:event|listen", "Main", true, false},
      {"plugin:event|listen", "xchat-1", true, false},
      {"plugin:event|listen", "buzzbar", true, true},
      {"plugin:event|emit", "buzzbubble", true, true},
      {"plugin:window|start_dragging", "buzzbar", true, false},
      {"plugin:window|internal_toggle_maximize", "buzzbubble", true, false},
      {"plugin:event|listen", "browser-1", true, false},
      {"plugin:window|start_dragging", "browser-1", true, false},
      {"plugin:event|listen", "main", false, false},  // not one of our pages
      {"plugin:window|start_dragging", "chat-7", false, false},
      {"plugin:dialog|message", "main", true, false},  // dialogs are for the backend only
      {"plugin:window|close", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
      {"", "main", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permissions::check_shell_operation(c.operation, c.label, c.own).has_value(), c.allowed)
        << c.operation << " from " << c.label << (c.own ? "" : " (not our page)");

  auto refused = permissions::check_shell_operation("plugin:window|start_dragging", "buzzbar", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command plugin:window|start_dragging not allowed by ACL");
}

TEST(Permissions, LabelPatternsMatchTheWholeLabel) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  } cases[] = {
      {"chat-*", "chat-", true}, {"chat-*", "chat-42", true}, {"chat-*", "chat", false},
      {"main", "main", true},    {"main", "main2", false},    {"main", "mai", false},
      {"*", "", true},           {"a*", "", false},           {"a*b", "abab", true},
      {"a*b*c", "aXbYbc", true}, {"a*bc", "abcbd", false},    {"*x", "xx", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permissions::label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

TEST(Config, OnlyOurOriginIsAnOwnPage) {
  struct Case {
    std::string_view uri;
    bool own;
  } cases[] = {
      {"corvella://localhost/", true},
      {"corvella://localhost", true},
      {"corvella://localhost/index.html?x=1#top", true},
      {"CORVELLA://localhost/app.js", true},
      {"corvella://LocalHost/", true},
      {"corvella://evil/", false},
      {"https://localhost/", false},
      {"http://ipc.localhost/", false},
      {"corvella://localhost.evil/", false},
      {"corvella://evil.localhost/", false},
      {"corvella://localhost:8080/", false},
      {"corvella://user@localhost/", false},
      {"corvella://%6Cocalhost/", false},
      {"corvella:/localhost/", false},
      {"corvella:localhost", false},
      {"xcorvella://localhost/", false},
      {"corvella://localhost\\@evil/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::is_own_page(c.uri), c.own) << c.uri;
}
