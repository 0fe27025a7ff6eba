// Buzz's model list made from the engines' lists, the pick the settings give, the state record in its
// key order, and the three model commands through the command table.
#include "buzz/buzz_models.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "page_calls.h"
#include "store/settings.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::buzz;
using corvella::test::parsed;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

// One entry as "id level name", "!" after the name when it is not confirmed, "-" for no level.
std::string brief(const BuzzModel& m) {
  // The id already holds the kind and the model around its bar, so a Haiku row at low reads
  // "claude|claude-haiku-5-5 low Claude Haiku 5.5". The note is left out, as are kind and model as
  // separate fields, so tests that care about those check them on their own.
  return m.id + " " + m.level.value_or("-") + " " + m.name + (m.confirmed ? "" : "!");
}

// Keeps the order of the list, so one comparison checks the number of rows, their order and their
// content.
std::vector<std::string> briefs(const std::vector<BuzzModel>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(brief(m));
  return out;
}

// The Claude rows when no level is known. Both are expected even for an empty catalog, so they
// head each expected list below.
const std::string haiku = "claude|claude-haiku-5-5 - Claude Haiku 5.5";
const std::string sonnet = "claude|claude-sonnet-5-5 - Claude Sonnet 5.5";

// The levels go in as raw JSON text, so the argument must be a whole array such as ["low"]. The
// catalog name here is "Haiku" while the expected rows say "Claude Haiku 5.5", which shows that
// the Claude name does not come from the catalog.
std::string haiku_with(const char* levels) {
  return R"([{"id":"claude","models":[{"id":"claude-haiku-5-5","name":"Haiku","levels":)" + std::string(levels) + "}]}]";
}

}  // namespace

TEST(BuzzModelList, RowsFromEachEngineInTheirOrder) {
  using V = std::vector<std::string>;
  // Codex gives one row, for a model whose id or name has a quick-tier word, and none when nothing
  // matches: "alpha" alone adds no row. Gemini matches "flash" in either letter case but keeps the
  // id as written, and without a match falls back to its model, unconfirmed. Local gives a row for
  // each model whose name suggests pictures, so llava stays and mistral goes, with the server in
  // brackets or "local" when none is given. Levels ["high","low"] give low, so the first one
  // listed is not simply taken.
  struct Case {
    const char* what;
    std::string catalog;
    V rows;
  } cases[] = {
      {"empty", "[]", {haiku, sonnet}},
      {"not a list", R"({"id":"codex","models":[{"id":"gpt-x-mini"}]})", {haiku, sonnet}},
      {"an engine without models", R"([{"id":"codex"},{"id":"gemini","models":{}},{"id":"local","models":null}])",
       {haiku, sonnet}},
      {"haiku medium, low", haiku_with(R"(["medium","low"])"), {"claude|claude-haiku-5-5 low Claude Haiku 5.5", sonnet}},
      {"haiku minimal, high", haiku_with(R"(["minimal","high"])"),
       {"claude|claude-haiku-5-5 minimal Claude Haiku 5.5", sonnet}},
      {"haiku high", haiku_with(R"(["high"])"), {"claude|claude-haiku-5-5 high Claude Haiku 5.5", sonnet}},
      {"haiku no levels", haiku_with("[]"), {haiku, sonnet}},
      {"codex mini", R"([{"id":"codex","models":[{"id":"gpt-x","name":"GPT-X"},{"id":"gpt-x-mini","name":"GPT-X mini","levels":["high","low"]}]}])",
       {haiku, sonnet, "codex|gpt-x-mini low ChatGPT GPT-X mini!"}},
      {"codex fast by name", R"([{"id":"codex","models":[{"id":"a1","name":"Alpha"},{"id":"b2","name":"Bolt FAST"}]}])",
       {haiku, sonnet, "codex|b2 - ChatGPT Bolt FAST!"}},
      {"codex sol", R"([{"id":"codex","models":[{"id":"alpha"},{"id":"solstice"}]}])",
       {haiku, sonnet, "codex|solstice - ChatGPT solstice!"}},
      {"codex alpha alone", R"([{"id":"codex","models":[{"id":"alpha"}]}])", {haiku, sonnet}},
      {"gemini flash", R"([{"id":"gemini","models":[{"id":"gemini-3-pro"},{"id":"Gemini-3-FLASH","name":"3 Flash"}]}])",
       {haiku, sonnet, "gemini|Gemini-3-FLASH - Gemini 3 Flash"}},
      {"gemini hydrogen", R"([{"id":"gemini","models":[{"id":"gemini-hydrogen"}]}])",
       {haiku, sonnet, "gemini|gemini-hydrogen - Gemini gemini-hydrogen!"}},
      {"local", R"([{"id":"local","models":[{"id":"o#llava:13b","name":"llava:13b","server":"ollama"},{"id":"o#mistral","name":"mistral"},{"id":"q","name":"qwen2.5-vl"},{"id":"m#moondream"}]}])",
       {haiku, sonnet, "local|o#llava:13b - llava:13b (ollama)!", "local|q - qwen2.5-vl (local)!",
        "local|m#moondream - m#moondream (local)!"}},
      {"all in order", R"([{"id":"local","models":[{"id":"v","name":"pixtral"}]},{"id":"gemini","models":[{"id":"flash"}]},{"id":"codex","models":[{"id":"nano"}]}])",
       {haiku, sonnet, "codex|nano - ChatGPT nano!", "gemini|flash - Gemini flash", "local|v - pixtral (local)!"}},
  };
  // A failed expectation does not stop the loop, so the label is what tells the cases apart in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(briefs(buzz_model_list(parsed(c.catalog))), c.rows) << c.what;
}

TEST(BuzzModelList, EntriesInTheirKeyOrderWithTheirNotes) {
  // The engines give one row each after the two Claude rows, so the indexes are 0 Haiku, 1 Sonnet,
  // 2 Codex, 3 Gemini and 4 local.
  auto list = buzz_model_list(parsed(R"([{"id":"codex","models":[{"id":"gpt-x-mini","name":"Mini"}]},
    {"id":"gemini","models":[{"id":"gemini-hydrogen","name":"H"}]},{"id":"local","models":[{"id":"s#llava"}]}])"));
  // Stops the test here on a short list, because the checks below index up to 4.
  ASSERT_EQ(list.size(), 5u);
  // Compares the serialised text, so a moved key fails the test, and so does a missing level that
  // is left out instead of written as null.
  EXPECT_EQ(to_json(buzz_model_json(list[0])),
            R"({"id":"claude|claude-haiku-5-5","kind":"claude","model":"claude-haiku-5-5","level":null,)"
            R"("name":"Claude Haiku 5.5","confirmed":true,"note":"Anthropic's fastest, the usual pick"})");
  EXPECT_EQ(list[1].note, "Slower, reads busy screens better");
  EXPECT_EQ(list[2].note, "Not confirmed as the fastest or as taking pictures: run the speed test");
  EXPECT_EQ(list[3].note, "No Flash model in the list. Not confirmed as the fastest");
  EXPECT_EQ(list[4].note, "A local model whose name says it can see pictures. Not confirmed");
  // With no Codex row in this catalog, the Gemini row moves up to index 2.
  EXPECT_EQ(buzz_model_list(parsed(R"([{"id":"gemini","models":[{"id":"x-flash"}]}])"))[2].note, "Gemini's Flash tier");
}

// A data folder with a "models" section; the settings as each case writes them.
struct BuzzChoice : ::testing::Test {
  TempDir data;
  // Declared before the handle and the app because the handle is built from it and the app keeps a
  // plain pointer to it. Members are destroyed in reverse order, so the runtime goes after both.
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<App> app = std::make_shared<App>();

  BuzzChoice() {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->engines = std::make_shared<engines::EngineState>();
    // The commands are given only the handle, so the app has to be in its registry before the
    // first call.
    handle->registry.put(app);
    // With this section the list has three rows: Haiku at low, Sonnet, which is listed although
    // the section does not name it, and the Codex mini.
    write_file(data.path / "models.json",
               R"([{"id":"claude","models":[{"id":"claude-haiku-5-5","levels":["low"]}]},)"
               R"({"id":"codex","models":[{"id":"gpt-x-mini","name":"GPT-X mini"}]}])");
  }
  // Writes the raw text past the store, so a case can also put broken JSON or a wrong shape on
  // disk.
  void settings(std::string_view json) { write_file(data.path / "settings.json", json); }
  std::string settings_file() { return read_file(data.path / "settings.json"); }
  Result<json::value> call(const char* name, const char* args = "{}") {
    return test::dispatch_call(handle, name, parsed(args), std::chrono::seconds(10));
  }
};

// A non-empty string other than exactly "auto" in buzz_model wins, then a string in buzz_winner,
// then Haiku. Values of another type count as not set: with buzz_model 7 and an array as the
// winner, the pick is Haiku.
TEST_F(BuzzChoice, PickFromTheChoiceTheWinnerOrHaiku) {
  struct Case {
    const char* settings;  // nullptr: no settings file
    std::string picked;
  } cases[] = {
      {nullptr, "claude|claude-haiku-5-5 low Claude Haiku 5.5"},
      {R"({"buzz_model":"auto"})", "claude|claude-haiku-5-5 low Claude Haiku 5.5"},
      {R"({"buzz_model":""})", "claude|claude-haiku-5-5 low Claude Haiku 5.5"},
      {R"({"buzz_model":7,"buzz_winner":["codex|gpt-x-mini"]})", "claude|claude-haiku-5-5 low Claude Haiku 5.5"},
      {R"({"buzz_model":"claude|claude-sonnet-5-5"})", "claude|claude-sonnet-5-5 - Claude Sonnet 5.5"},
      {R"({"buzz_winner":"codex|gpt-x-mini"})", "codex|gpt-x-mini - ChatGPT GPT-X mini!"},
      {R"({"buzz_model":"auto","buzz_winner":"codex|gpt-x-mini"})", "codex|gpt-x-mini - ChatGPT GPT-X mini!"},
      // Models that left the lists are still used, made from the id.
      {R"({"buzz_model":"auto","buzz_winner":"codex|gpt-old"})", "codex|gpt-old - gpt-old!"},
      {R"({"buzz_model":"local|a|b"})", "local|a|b - a|b!"},
      {R"({"buzz_model":"gemini"})", "gemini low claude-haiku-5-5!"},
      {R"({"buzz_model":"Auto","buzz_winner":"codex|gpt-x-mini"})", "Auto low claude-haiku-5-5!"},
      {R"(["buzz_model","codex|gpt-x-mini"])", "claude|claude-haiku-5-5 low Claude Haiku 5.5"},
      {"{broken", "claude|claude-haiku-5-5 low Claude Haiku 5.5"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, so a nullptr case really runs without a file. Removing a
    // file that is not there is no error.
    std::filesystem::remove(data.path / "settings.json");
    if (c.settings) settings(c.settings);
    // An id outside the list is split at its first bar, so "local|a|b" gives the name "a|b". An id
    // with no bar keeps its text but runs as Haiku with Haiku's level, as "gemini" and "Auto"
    // show.
    BuzzModel m = pick_buzz_model(*app);
    EXPECT_EQ(brief(m), c.picked) << (c.settings ? c.settings : "no settings");
    // The short form hides these fields, and they are what show that an id reading "gemini" is
    // really served by Claude.
    if (m.id == "gemini") {
      EXPECT_EQ(m.kind + " " + m.model + " [" + m.note + "]", "claude claude-haiku-5-5 []");
    }
  }
}

TEST_F(BuzzChoice, TheCachedListsWinOverTheSectionAndChangesShowAtOnce) {
  settings(R"({"buzz_winner":"codex|gpt-x-mini"})");
  EXPECT_EQ(pick_buzz_model(*app).name, "ChatGPT GPT-X mini");
  {
    // The inner scope lets go of the lock before the next pick reads the same lists.
    std::lock_guard hold(app->models.lock);
    app->models.models = parsed(R"([{"id":"codex","models":[{"id":"gpt-x-mini","name":"Renamed"}]}])");
  }
  EXPECT_EQ(pick_buzz_model(*app).name, "ChatGPT Renamed");
  {
    std::lock_guard hold(app->models.lock);
    // An empty array still counts as a cached list. The pick does not go back to the section, so
    // the Codex row is gone and the name is made from the id: "gpt-x-mini" instead of "GPT-X
    // mini".
    app->models.models = parsed("[]");
  }
  EXPECT_EQ(brief(pick_buzz_model(*app)), "codex|gpt-x-mini - gpt-x-mini!");
}

TEST_F(BuzzChoice, TestModelsKeepTheOrderAndRepeatsOfTheIds) {
  // Unlike the pick, an id outside the list is dropped here and not made into a model, so four ids
  // give three entries, with Sonnet twice.
  auto chosen = buzz_test_models(*app, {"local|x", "claude|claude-sonnet-5-5", "codex|gpt-x-mini", "claude|claude-sonnet-5-5"});
  EXPECT_EQ(briefs(chosen), (std::vector<std::string>{sonnet, "codex|gpt-x-mini - ChatGPT GPT-X mini!", sonnet}));
  EXPECT_TRUE(buzz_test_models(*app, {}).empty());
}

TEST_F(BuzzChoice, TheStateRecordInItsKeyOrder) {
  settings(R"({"theme":"dark","buzz_winner":"codex|gpt-x-mini","buzz_results":{"rows":[],"best":null,"odd":[1]}})");
  {
    std::lock_guard hold(app->engines->buzz_lock);
    app->engines->buzz_starts = 3;
  }
  auto st = call("buzz_models");
  // Must hold before the record is opened, since a failed result has no value. The reference taken
  // next points into st, so it must not be used once st is assigned again below.
  ASSERT_TRUE(st) << st.error();
  const json::object& o = st->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"offered", "pick", "winner", "uses", "last", "starts"}));
  EXPECT_EQ(o.at("offered").as_array().size(), 3u);
  // The settings have no buzz_model, and the record reports that as "auto" while "uses" already
  // shows the winner.
  EXPECT_EQ(o.at("pick").as_string(), "auto");
  EXPECT_EQ(o.at("winner").as_string(), "codex|gpt-x-mini");
  EXPECT_EQ(o.at("uses").at("name").as_string(), "ChatGPT GPT-X mini");
  // The stored results come back unchanged, including a key the record has no use for.
  EXPECT_EQ(to_json(o.at("last")), R"({"rows":[],"best":null,"odd":[1]})");
  EXPECT_EQ(o.at("starts").to_number<int>(), 3);

  // A winner that is not a string is reported as empty text, and absent results as null, so both
  // keys stay in the record.
  settings(R"({"buzz_winner":5})");
  st = call("buzz_models");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->at("winner").as_string(), "");
  EXPECT_TRUE(st->at("last").is_null());
}

TEST_F(BuzzChoice, SetModelTakesAutoOrAListedIdByteForByte) {
  settings(R"({"theme":"dark","buzz_model":"claude|claude-sonnet-5-5"})");
  struct Case {
    const char* id;
    const char* failure;  // nullptr: saved
  } cases[] = {
      {"auto", nullptr},
      {"codex|gpt-x-mini", nullptr},
      {"Auto", "That model is not in Buzz's list"},
      {"codex|GPT-X-MINI", "That model is not in Buzz's list"},
      {"codex|gpt-x-mini ", "That model is not in Buzz's list"},
      {"codex|gpt-old", "That model is not in Buzz's list"},
      {"claude|claude-haiku-5-5", nullptr},
  };
  // The id the file should hold at each step. It moves only on success, so after "Auto" is refused
  // the file must still have "codex|gpt-x-mini".
  std::string saved = "claude|claude-sonnet-5-5";
  for (const auto& c : cases) {
    auto st = call("buzz_set_model", (R"({"id":)" + to_json(json::string(c.id)) + "}").c_str());
    if (c.failure) {
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error(), c.failure);
    } else {
      ASSERT_TRUE(st) << c.id << ": " << st.error();
      saved = c.id;
      EXPECT_EQ(st->at("pick").as_string(), saved);
    }
    // Checked after refusals too. The exact text also shows that the other settings and the key
    // order survive a save.
    EXPECT_EQ(settings_file(), R"({"theme":"dark","buzz_model":)" + to_json(json::string(saved)) + "}") << c.id;
  }
  auto missing = call("buzz_set_model");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("id"), std::string::npos) << missing.error();
}

TEST_F(BuzzChoice, UseBestNeedsAWinnerAndSavesItEvenWhenItLeftTheList) {
  settings(R"({"theme":"dark"})");
  auto none = call("buzz_use_best");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Run the speed test first");
  settings(R"({"theme":"dark","buzz_winner":""})");
  // An empty winner counts as no winner, and the refused call leaves the file as it was.
  EXPECT_FALSE(call("buzz_use_best"));
  EXPECT_EQ(settings_file(), R"({"theme":"dark","buzz_winner":""})");

  // This id is not in the list and buzz_set_model refuses it, yet as the stored winner it is saved
  // and used under a name made from the id.
  settings(R"({"theme":"dark","buzz_winner":"codex|gpt-old","buzz_model":"auto"})");
  auto st = call("buzz_use_best");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->at("pick").as_string(), "codex|gpt-old");
  EXPECT_EQ(st->at("uses").at("name").as_string(), "gpt-old");
  EXPECT_EQ(settings_file(), R"({"theme":"dark","buzz_winner":"codex|gpt-old","buzz_model":"codex|gpt-old"})");
}

TEST_F(BuzzChoice, ASettingsSectionOfAnotherShapeIsReplacedOneThatCannotBeReadIsLeft) {
  settings(R"(["not","an","object"])");
  auto st = call("buzz_set_model", R"({"id":"auto"})");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(settings_file(), R"({"buzz_model":"auto"})");

  // A folder where the file should be: the store's sentence, and nothing written.
  std::filesystem::remove(data.path / "settings.json");
  // The file has to be removed first, because a folder cannot be created under a name that a file
  // holds.
  std::filesystem::create_directory(data.path / "settings.json");
  for (const char* name : {"buzz_set_model", "buzz_use_best"}) {
    auto failed = call(name, R"({"id":"auto"})");
    ASSERT_FALSE(failed) << name;
    // "auto" is a valid id, so buzz_set_model cannot be failing on its list check. Either sentence
    // is accepted because buzz_use_best also needs a winner, and none can be read from a folder.
    EXPECT_TRUE(failed.error().starts_with("Could not save: ") || failed.error() == "Run the speed test first")
        << name << ": " << failed.error();
    EXPECT_TRUE(std::filesystem::is_directory(data.path / "settings.json"));
  }
}
