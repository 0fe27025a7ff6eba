#include <gtest/gtest.h>

#include "api/backup.h"
#include "servers/tool_servers.h"
#include "store/keys.h"
#include "store/settings.h"
#include "test_support.h"

using namespace corvella;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

class Settings : public ::testing::Test, protected corvella::test::KeyHome {
 protected:
  Store store{data.path};
  void settings(std::string_view json) { write_file(data.path / "settings.json", json); }
  std::string settings_file() { return read_file(data.path / "settings.json"); }
};

const std::vector<hub::ToolServer> servers = {
    {.name = "Files", .kind = "stdio", .command = "npx", .args = {"-y", "files"}},
    {.name = "web", .kind = "http", .url = "http://127.0.0.1:9/mcp"},
};

}  // namespace

TEST_F(Settings, SettingValueTellsNullFromMissing) {
  settings(R"({"last":null,"folders":["/a"]})");
  EXPECT_EQ(setting_value(store, "last"), json::value(nullptr));
  EXPECT_FALSE(setting_value(store, "trio"));
  settings("[1,2]");
  EXPECT_FALSE(setting_value(store, "last"));
}

TEST_F(Settings, ClaudeKeySetting) {
  struct Case {
    const char* settings;
    bool key_saved;
    bool expected;
  } cases[] = {
      {"{}", true, true},    {R"({"claude_key":false})", true, false}, {R"({"claude_key":true})", false, false},
      {R"({"claude_key":"no"})", true, true}, {R"({"claude_key":null})", true, true},
  };
  for (const auto& c : cases) {
    settings(c.settings);
    if (c.key_saved) ASSERT_TRUE(save_locked_key(store, "claude", "sk-ant-1234"));
    else ASSERT_TRUE(remove_saved_key(store, "claude"));
    EXPECT_EQ(claude_key_setting(store), c.expected) << c.settings << " saved=" << c.key_saved;
  }
}

TEST_F(Settings, BackupCaps) {
  struct Case {
    const char* settings;
    const char* caps;
    bool auto_switch;
  } cases[] = {
      {R"({"backup":{"caps":{"codex":5},"cap":12}})", R"({"claude":1.2E1,"codex":5E0,"gemini":1.2E1})", false},
      {R"({"backup":{"caps":{"claude":-1},"auto":true}})", R"({"claude":2E1,"codex":2E1,"gemini":2E1})", true},
      {R"({"backup":{"auto":"yes","cap":1e999}})", R"({"claude":2E1,"codex":2E1,"gemini":2E1})", false},
      {"{}", R"({"claude":2E1,"codex":2E1,"gemini":2E1})", false},
  };
  for (const auto& c : cases) {
    settings(c.settings);
    auto b = backup_setting(store);
    EXPECT_EQ(to_json(b.caps), c.caps) << c.settings;
    EXPECT_EQ(b.auto_switch, c.auto_switch) << c.settings;
  }
}

TEST_F(Settings, ModelsComeFromTheCacheThenTheSection) {
  ModelCache cache;
  EXPECT_EQ(to_json(read_models_setting(cache, store)), "[]");
  write_file(data.path / "models.json", R"([{"id":"claude"}])");
  EXPECT_EQ(to_json(read_models_setting(cache, store)), R"([{"id":"claude"}])");
  cache.models = json::array{"cached"};
  EXPECT_EQ(to_json(read_models_setting(cache, store)), R"(["cached"])");
  EXPECT_FALSE(cache.models->as_array().empty());
}

TEST_F(Settings, ServerFingerprintIgnoresNameAndEnvironment) {
  EXPECT_EQ(hub::tool_server_fingerprint(servers[0]), "c5180f813089ec0c");
  EXPECT_EQ(hub::find_tool_server(servers, "  FILES ")->name, "Files");
  EXPECT_FALSE(hub::find_tool_server(servers, "file"));
}

TEST_F(Settings, AlwaysAllowedToolsFollowTheServersFingerprint) {
  settings(R"({"folders":["/p"]})");
  ASSERT_TRUE(read_tools_setting(store, servers, "files", "read"));
  ASSERT_TRUE(read_tools_setting(store, servers, "files", "read"));
  ASSERT_TRUE(read_tools_setting(store, servers, "files", "list"));
  EXPECT_EQ(settings_file(), R"({"folders":["/p"],"tools_ok":{"Files":{"is":"c5180f813089ec0c","tools":["read","list"]}}})");

  auto changed = servers;
  changed[0].args.push_back("--more");
  ASSERT_TRUE(read_tools_setting(store, changed, "Files", "write"));
  auto entry = parse_json(settings_file())->at("tools_ok").at("Files");
  EXPECT_EQ(entry.at("tools"), json::array{"write"});
  EXPECT_NE(entry.at("is"), "c5180f813089ec0c");

  auto r = read_tools_setting(store, servers, "nobody", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That server is not switched on");
}

TEST_F(Settings, AlwaysAllowedToolsOddShapes) {
  settings(R"({"tools_ok":{"Files":{"is":"c5180f813089ec0c"}}})");
  ASSERT_TRUE(read_tools_setting(store, servers, "Files", "read"));
  EXPECT_EQ(settings_file(), R"({"tools_ok":{"Files":{"is":"c5180f813089ec0c"}}})");
  settings("[1]");
  ASSERT_TRUE(read_tools_setting(store, servers, "web", "fetch"));
  EXPECT_EQ(settings_file(), R"({"tools_ok":{"web":{"is":")" + hub::tool_server_fingerprint(servers[1]) +
                                 R"(","tools":["fetch"]}}})");
}

TEST_F(Settings, BrowserHostsAreKeptOncePerPane) {
  read_browser_setting(store, "p1", "example.com");
  read_browser_setting(store, "p1", "example.com");
  read_browser_setting(store, "p2", "a.test");
  read_browser_setting(store, "p1", "b.test");
  EXPECT_EQ(read_file(data.path / "browser.json"), R"({"p1":["example.com","b.test"],"p2":["a.test"]})");
}
