/*
 * Runs the "backup" command through a headless application, with a temporary directory as the
 * store, and checks both the reply and the settings.json left on disk. A test seeds that file
 * where it needs earlier settings, then either calls the reading functions on the store directly
 * or sends JSON arguments through the command entry. The last test needs no application, since it
 * checks only the wording of a message.
 */
#include "api/backup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/app_state.h"
#include "page_calls.h"
#include "store/settings.h"
#include "test_support.h"

using namespace corvella;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

const char* bad_cap = "A limit has to be a number of dollars, 0 or more";

// The entry the command table gives "backup".
const Command backup_entry{"backup", run_as_task(api::backup_command),
                           {state<App>("app"), arg("auto", Kind::flag), arg("caps", Kind::record, api::check_caps)}};

// Members are destroyed in reverse order, so the app and handle references are dropped before the
// runtime that app->runtime points to and before the directory is removed.
struct Backup : ::testing::Test {
  TempDir data;
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<App> app = std::make_shared<App>();

  Backup() {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    // The entry asks for App as state, so it has to be registered before a call; store and runtime
    // are filled in first.
    handle->registry.put(app);
  }

  // The arguments must be valid JSON, because the parse result is unwrapped unchecked.
  Result<json::value> run(const char* args) {
    return test::run_call(backup_entry, handle, "backup", parse_json(args).value(), std::chrono::seconds(10));
  }
  void settings(std::string_view json) { write_file(data.path / "settings.json", json); }
  std::string settings_file() { return read_file(data.path / "settings.json"); }
};

}  // namespace

TEST_F(Backup, NothingStoredGivesTwentyEachAndNoSwitch) {
  auto b = backup_setting(*app->store);
  // Caps are doubles and print with an exponent, so 20 appears as 2E1; an integer would print as
  // 20.
  EXPECT_EQ(to_json(b.caps), R"({"claude":2E1,"codex":2E1,"gemini":2E1})");
  EXPECT_FALSE(b.auto_switch);
}

// Each company falls back separately. In the first row -3 is unusable, so claude takes the older
// cap of 7, as do the two absent companies. In the second there is no older cap, so claude gets
// 20, while gemini keeps 0, a valid limit. 1e999 is beyond a double's range, and the string "5" is
// not read as a number.
TEST_F(Backup, UnusableStoredCapsFallToTheOlderCapThenTwenty) {
  struct Case {
    const char* settings;
    const char* caps;
  } cases[] = {
      {R"({"backup":{"caps":{"claude":-3},"cap":7}})", R"({"claude":7E0,"codex":7E0,"gemini":7E0})"},
      {R"({"backup":{"caps":{"claude":-3,"gemini":0}}})", R"({"claude":2E1,"codex":2E1,"gemini":0E0})"},
      {R"({"backup":{"caps":{"codex":1e999},"cap":-1e999}})", R"({"claude":2E1,"codex":2E1,"gemini":2E1})"},
      {R"({"backup":{"caps":[5],"cap":"5"}})", R"({"claude":2E1,"codex":2E1,"gemini":2E1})"},
  };
  // One store serves all rows, so each rewrite of the file must be seen by the next read.
  for (const auto& c : cases) {
    settings(c.settings);
    EXPECT_EQ(to_json(api::backup_caps_settings(*app->store)), c.caps) << c.settings;
  }
}

TEST_F(Backup, CommandWritesTheWholeSettingInPlace) {
  // Only codex is given, so claude and gemini take the older cap of 50. The rewritten setting
  // drops "cap" and "old" but stays between "last" and "trio".
  settings(R"({"last":1,"backup":{"cap":50,"auto":false,"old":true},"trio":[2]})");
  auto answer = run(R"({"auto":true,"caps":{"codex":5}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  auto stored = parse_json(settings_file()).value();
  EXPECT_EQ(to_json(stored), R"({"last":1,"backup":{"auto":true,"caps":{"claude":5E1,"codex":5E0,"gemini":5E1}},"trio":[2]})");
  for (const auto& [company, cap] : stored.at("backup").at("caps").as_object()) EXPECT_TRUE(cap.is_double()) << company;

  // Missing, the setting goes after the others; an integer cap is kept as dollars.
  settings(R"({"last":1})");
  // Codex is in neither the call nor the file, so it is stored as 20.
  ASSERT_TRUE(run(R"({"auto":false,"caps":{"gemini":0,"claude":12.5}})"));
  EXPECT_EQ(to_json(parse_json(settings_file()).value()),
            R"({"last":1,"backup":{"auto":false,"caps":{"claude":1.25E1,"codex":2E1,"gemini":0E0}}})");
}

// A cap that is not a number is refused by the dispatcher, in its words for any ill-typed argument; a
// number the command does not take, or a company it does not know, by the command's own sentence.
TEST_F(Backup, OneBadCapRefusesTheWholeCall) {
  const char* before = R"({"backup":{"cap":50},"last":1})";
  const std::string ill_typed = "invalid args `caps` for command `backup`: invalid type: ";
  struct Case {
    const char* call;
    std::string error;
  } cases[] = {
      {R"({"auto":true,"caps":{"claude":-1}})", bad_cap},
      {R"({"auto":true,"caps":{"openai":5}})", bad_cap},
      {R"({"auto":true,"caps":{"codex":5,"Claude":5}})", bad_cap},
      {R"({"auto":true,"caps":{"codex":1e999}})", bad_cap},
      {R"({"auto":true,"caps":{"codex":5,"gemini":"5"}})", ill_typed + "string \"5\", expected f64"},
      {R"({"auto":true,"caps":{"codex":null}})", ill_typed + "null, expected f64"},
      {R"({"auto":true,"caps":{"openai":true}})", ill_typed + "boolean `true`, expected f64"},
      {R"({"auto":true,"caps":{"codex":{"usd":5}}})", ill_typed + "map, expected f64"},
      {R"({"auto":true,"caps":[5]})", ill_typed + "sequence, expected a map"},
  };
  for (const auto& c : cases) {
    settings(before);
    auto answer = run(c.call);
    ASSERT_FALSE(answer) << c.call;
    EXPECT_EQ(answer.error(), c.error) << c.call;
    // Compared as raw text, so saving just the valid codex cap from a mixed call would show.
    EXPECT_EQ(settings_file(), before) << c.call;
  }
}

TEST_F(Backup, AFailedSaveSaysSo) {
  // A directory under the file's name makes the write fail; empty caps are valid, so the call gets
  // as far as saving.
  std::filesystem::create_directory(data.path / "settings.json");
  auto answer = run(R"({"auto":true,"caps":{}})");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Could not save: ")) << answer.error();
}

// Whole amounts carry no decimal point, and 1e21 is written out in digits, not with an exponent.
TEST(BackupText, CapInItsShortestForm) {
  struct Case {
    double cap;
    const char* shown;
  } cases[] = {{20, "20"}, {12.5, "12.5"}, {0.1, "0.1"}, {0, "0"}, {1e21, "1000000000000000000000"}};
  for (const auto& c : cases)
    EXPECT_EQ(api::cap_reached_text("Claude", c.cap),
              std::string("Your Claude API limit for this month ($") + c.shown +
                  ") is reached. You can change it on the Usage and keys page.");
}
