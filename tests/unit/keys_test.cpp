#include <gtest/gtest.h>

#include "store/keys.h"
#include "test_support.h"

using namespace corvella;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

class Keys : public ::testing::Test, protected corvella::test::KeyHome {
 protected:
  Store store{data.path};
};

}  // namespace

TEST_F(Keys, ASavedKeyIsLockedInTheFileAndReadsBack) {
  ASSERT_TRUE(save_locked_key(store, "claude", "sk-ant-12345678"));
  std::string file = read_file(data.path / "keys.json");
  EXPECT_EQ(file.find("1234"), std::string::npos);  // only "end" is readable
  EXPECT_EQ(file.find("sk-ant"), std::string::npos);
  auto keys = parse_json(file);
  ASSERT_TRUE(keys);
  auto& entry = keys->at("claude").as_object();
  EXPECT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry.begin()->key(), "end");
  EXPECT_EQ(entry.at("end"), "5678");
  EXPECT_EQ(entry.at("by"), "linux");
  EXPECT_EQ(read_saved_key(store, "claude"), "sk-ant-12345678");
  EXPECT_EQ(to_json(key_status(store)), R"({"claude":{"end":"5678"},"codex":null,"gemini":null})");
}

TEST_F(Keys, EndKeepsFourWholeCharacters) {
  ASSERT_TRUE(save_locked_key(store, "codex", "abc"));
  ASSERT_TRUE(save_locked_key(store, "gemini", "key-€ü😀é"));
  auto status = key_status(store);
  EXPECT_EQ(status["codex"].at("end"), "abc");
  EXPECT_EQ(status["gemini"].at("end"), "€ü😀é");
  EXPECT_EQ(read_saved_key(store, "gemini"), "key-€ü😀é");
}

TEST_F(Keys, SavingAgainReplacesInPlaceAndRemovingMovesTheLastEntry) {
  for (const char* name : {"claude", "codex", "gemini", "server:a"}) ASSERT_TRUE(save_locked_key(store, name, name));
  ASSERT_TRUE(save_locked_key(store, "codex", "new-codex"));
  ASSERT_TRUE(remove_saved_key(store, "claude"));
  auto keys = parse_json(read_file(data.path / "keys.json"));
  std::vector<std::string> order;
  for (const auto& kv : keys->as_object()) order.emplace_back(kv.key());
  EXPECT_EQ(order, (std::vector<std::string>{"server:a", "codex", "gemini"}));
  EXPECT_EQ(read_saved_key(store, "codex"), "new-codex");
  EXPECT_FALSE(read_saved_key(store, "claude"));
}

TEST_F(Keys, RemovingWithNoFileWritesAnEmptyObject) {
  ASSERT_TRUE(remove_saved_key(store, "claude"));
  EXPECT_EQ(read_file(data.path / "keys.json"), "{}");
}

TEST_F(Keys, EntriesThatAreNotOursOrNotReadableCountAsNotSaved) {
  ASSERT_TRUE(save_locked_key(store, "claude", "sk-real-key"));
  auto keys = parse_json(read_file(data.path / "keys.json"))->as_object();
  json::object good = keys.at("claude").as_object();
  json::object other_by = good, bad_base64 = good, foreign = good;
  other_by["by"] = "windows";
  bad_base64["locked"] = "not base64!";
  foreign["locked"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // locked by someone else
  write_file(data.path / "keys.json",
             to_json(json::object{{"claude", other_by}, {"codex", bad_base64}, {"gemini", foreign}}));
  EXPECT_FALSE(read_saved_key(store, "claude"));
  EXPECT_FALSE(read_saved_key(store, "codex"));
  EXPECT_FALSE(read_saved_key(store, "gemini"));
  // Entries of ours still show their last characters even when they cannot be unlocked.
  auto status = key_status(store);
  EXPECT_TRUE(status["claude"].is_null());
  EXPECT_EQ(status["codex"].at("end"), good.at("end"));
  EXPECT_EQ(status["gemini"].at("end"), good.at("end"));
}

TEST_F(Keys, AnUnreadableKeysFileIsNeverReplacedBySavingAnotherKey) {
  std::filesystem::create_directory(data.path / "keys.json");
  auto r = save_locked_key(store, "codex", "sk-new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save: "));
  EXPECT_TRUE(std::filesystem::is_directory(data.path / "keys.json"));
}
