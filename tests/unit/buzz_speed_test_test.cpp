// Buzz's model speed test: the built-in cases and screens, what counts as a right answer, the best rule,
// the plan, and whole runs against a scripted model step: timing, scoring, the saved results, the time
// limit and the shared run lock.
#include "buzz/speed_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "buzz/buzz.h"
#include "buzz/model_step.h"
#include "buzz/test_screens.h"
#include "core/app_state.h"
#include "page_calls.h"
#include "store/settings.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::buzz;
using namespace std::chrono_literals;
using corvella::test::parsed;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

namespace asio = boost::asio;

// Equality is defaulted member by member so that EXPECT_EQ can compare a pixel with an expected
// colour.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
// Lets a failed EXPECT_EQ show a colour as decimal numbers, such as 40,110,220 for the Save
// button's blue.
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << c.r << "," << c.g << "," << c.b; }

// A picture as three bytes per pixel, row after row from the top. An empty rgb means that no
// screen has the name or that its PNG did not decode, so check it before reading pixels.
struct Decoded {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> rgb;
  // Nothing checks the range: x must be below width and y below height. In a picture 1280 wide,
  // the pixel (1060, 630) starts at byte (630 * 1280 + 1060) * 3 = 2422380. The cast makes the
  // whole product std::size_t.
  Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  // Whether some pixel of [x1, x2) x [y1, y2) is dark text ink.
  bool inked(int x1, int y1, int x2, int y2) const {
    // Ink is judged by the red channel alone. The Save button's blue has red 0x28, which is 40,
    // and would count as ink as well, so give this areas with a light background.
    for (int y = y1; y < y2; ++y)
      for (int x = x1; x < x2; ++x)
        if (at(x, y).r < 100) return true;
    return false;
  }
};

Decoded decode(std::string_view name) {
  for (const auto& s : test_screens()) {
    if (s.name != name) continue;
    Decoded d;
    // The last argument makes stb return three channels whatever the file holds, while d.channels
    // gets the file's own count. That is why the picture test can still notice an alpha channel.
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(s.png.data()),
                                              static_cast<int>(s.png.size()), &d.width, &d.height, &d.channels, 3);
    // The pixels are copied so that stb's buffer can be freed here. After a failed decode px is
    // null: rgb stays empty and the free does nothing.
    if (px) d.rgb.assign(px, px + static_cast<std::size_t>(d.width) * d.height * 3);
    stbi_image_free(px);
    return d;
  }
  return {};
}

TEST(BuzzTestScreens, CasesAndPicturesHoldTheAskedForElements) {
  auto cases = buzz_test_cases();
  ASSERT_EQ(cases.size(), 5u);
  EXPECT_EQ(cases[0].image, "settings");
  EXPECT_EQ(cases[0].ask, "Click the Save button.");
  // A box is left, top, right, bottom in picture pixels. The pixel checks below tie the drawn
  // screens to these numbers, so moving an element means changing its case and its checks
  // together.
  EXPECT_EQ(cases[0].box, (std::array<std::int64_t, 4>{1040, 620, 1220, 684}));
  EXPECT_EQ(cases[4].box, (std::array<std::int64_t, 4>{0, 280, 1280, 360}));
  for (const auto& c : cases) EXPECT_FALSE(decode(c.image).rgb.empty()) << c.image;

  for (const char* name : {"settings", "browser", "files"}) {
    Decoded d = decode(name);
    ASSERT_FALSE(d.rgb.empty()) << name << " decodes";
    EXPECT_EQ(d.width, 1280) << name;
    EXPECT_EQ(d.height, 720) << name;
    EXPECT_EQ(d.channels, 3) << name << " is RGB without alpha";
  }
  Decoded settings = decode("settings");
  EXPECT_EQ(settings.at(1060, 630), (Rgb{0x28, 0x6E, 0xDC})) << "the Save button's blue";
  EXPECT_EQ(settings.at(1215, 680), (Rgb{0x28, 0x6E, 0xDC})) << "the Save button reaches the box's corner";
  // Ten pixels left of the box's left edge at 1040, so a button drawn too wide on that side shows
  // up here.
  EXPECT_EQ(settings.at(1030, 630), (Rgb{0xE8, 0xE8, 0xEC})) << "left of the Save button";
  EXPECT_EQ(settings.at(30, 330), (Rgb{0xD2, 0xD2, 0xD8})) << "the left list";
  EXPECT_TRUE(settings.inked(42, 314, 138, 342)) << "the item Privacy";

  Decoded browser = decode("browser");
  EXPECT_EQ(browser.at(590, 340), (Rgb{0x8C, 0x8C, 0x8C})) << "the search field's outline";
  EXPECT_EQ(browser.at(590, 410), (Rgb{0x8C, 0x8C, 0x8C}));
  EXPECT_EQ(browser.at(700, 375), (Rgb{0xFF, 0xFF, 0xFF})) << "inside the search field";
  EXPECT_EQ(browser.at(950, 350), (Rgb{0xE6, 0x8C, 0x14})) << "the Go button";
  // The link is thin text, so no fixed pixel is sure to hold its colour. The scan asks for one
  // exact match anywhere in x 1112 to 1199 and y 104 to 131.
  bool sign_in_blue = false;
  for (int x = 1112; x < 1200; ++x)
    for (int y = 104; y < 132; ++y) sign_in_blue = sign_in_blue || browser.at(x, y) == Rgb{0x14, 0x50, 0xC8};
  EXPECT_TRUE(sign_in_blue) << "the link Sign in";

  Decoded files = decode("files");
  // The last case's box runs from y 280 to 360, so y 282 is just inside the row and y 200 well
  // above it.
  EXPECT_EQ(files.at(700, 282), (Rgb{0xF2, 0xF2, 0xF6})) << "the report.pdf row";
  EXPECT_EQ(files.at(700, 200), (Rgb{0xFF, 0xFF, 0xFF})) << "the row above it";
  EXPECT_EQ(files.at(85, 320), (Rgb{0x96, 0xAA, 0xDC})) << "its icon";
  EXPECT_TRUE(files.inked(142, 308, 280, 337)) << "its name";
  EXPECT_FALSE(files.inked(142, 282, 1280, 300)) << "no text above the name inside the row";
}

TEST(BuzzTestScoring, RightOnlyForAPointInsideTheBoxBothEndsIncluded) {
  const std::optional<std::array<std::int64_t, 4>> save = std::array<std::int64_t, 4>{1040, 620, 1220, 684};
  // The answers probe both edges of the box: 1220 684 is its last right point, while x 1221 or y
  // 685 is one too far. A click, double or move line counts, even after a line of prose; point and
  // scroll do not, though they name the same point.
  struct Case {
    const char* answer;
    bool right;
  } cases[] = {
      {"click 1130 652 \"Save\"", true},
      {"click 1221 652 \"Save\"", false},
      {"click 1040 620 \"Save\"", true},
      {"click 1220 684 \"Save\"", true},
      {"click 1130 685 \"Save\"", false},
      {"double 1130 652 \"Save\"", true},
      {"move 1130 652", true},
      {"Let me look.\nclick 1130 652 \"Save\"\nsay \"Saving\"", true},
      {"say \"The Save button is at the bottom right\"", false},
      {"point 1130 652 \"Save\"", false},
      {"scroll 1130 652 0 3", false},
      {"The Save button is at the bottom right.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_right(c.answer, save), c.right) << c.answer;
  EXPECT_FALSE(answer_right("click 1130 652 \"Save\"", std::nullopt)) << "a box that is not four integers";
}

// The id doubles as the name, and the five ok flags stay false whatever right says. Rows made here
// therefore show that the ranking and the JSON go by the right count and do not recount the flags.
BuzzTestRow row(const char* id, std::uint64_t right, std::uint64_t first, std::uint64_t total) {
  return BuzzTestRow{id, id, std::vector<bool>(5, false), right, first, total};
}

TEST(BuzzTestScoring, BestByRightThenFirstThenTotalThenOrder) {
  // The rows are compared by more right answers, then smaller first, then smaller total, and a
  // full tie keeps the earlier row. So 4 right at 900 ms beats 3 right at 10 ms, and a model with
  // none right cannot win.
  struct Case {
    const char* what;
    std::vector<BuzzTestRow> rows;
    std::optional<std::size_t> best;
  } cases[] = {
      {"no rows", {}, std::nullopt},
      {"more right beats faster", {row("a", 3, 10, 20), row("b", 4, 900, 900)}, 1},
      {"all wrong: no winner, however fast", {row("a", 0, 500, 600), row("b", 0, 300, 9000), row("c", 0, 400, 400)}, std::nullopt},
      {"equal right and firstMs: the smaller totalMs", {row("a", 2, 300, 900), row("b", 2, 300, 800)}, 1},
      {"full tie: the earlier", {row("a", 2, 300, 800), row("b", 2, 300, 800)}, 0},
      {"a slower later row never replaces", {row("a", 5, 100, 200), row("b", 5, 100, 201)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(best_row(c.rows), c.best) << c.what;

  std::vector<BuzzTestRow> rows{row("x", 4, 1, 2)};
  // This row wins with 5 right against 4 although its times are longer. The JSON gives the winner
  // by id, not by index, and perfect turns true because the winner has all five right.
  rows.push_back(BuzzTestRow{"y", "Y", {true, true, true, true, true}, 5, 7, 9});
  EXPECT_EQ(to_json(test_results_json(rows)),
            R"({"rows":[{"id":"x","name":"x","ok":[false,false,false,false,false],"right":4,"firstMs":1,"totalMs":2},)"
            R"({"id":"y","name":"Y","ok":[true,true,true,true,true],"right":5,"firstMs":7,"totalMs":9}],)"
            R"("best":"y","perfect":true})");
  EXPECT_EQ(to_json(test_results_json({row("x", 4, 1, 2)})), R"({"rows":[{"id":"x","name":"x","ok":[false,false,false,false,false],"right":4,"firstMs":1,"totalMs":2}],"best":"x","perfect":false})");
  EXPECT_EQ(to_json(test_results_json({})), R"({"rows":[],"best":null,"perfect":false})");
}

// What the scripted model does for one step.
struct Script {
  // Each piece goes out as its own news, so a line of the answer may be split between two pieces.
  std::vector<std::string> pieces;
  // A failing step still waits out its delay, then returns the error without sending its pieces.
  bool fails = false;
  std::chrono::milliseconds delay{0};  // before the pieces, the stop not heard
};

// These are whole ids, with the part before the bar included. BuzzModel's id has the same form, so
// the script keys must use it too; a bare claude-haiku-5-5 would match no step.
constexpr const char* haiku = "claude|claude-haiku-5-5";
constexpr const char* sonnet = "claude|claude-sonnet-5-5";

// A data folder with a models list and settings, and a scripted model step keyed by model id and task
// number (1 to 5); a step without a script answers prose.
struct BuzzSpeedTest : ::testing::Test {
  TempDir data;
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<App> app = std::make_shared<App>();
  // The hooks run on the runtime while the test's own thread waits, so they take this lock around
  // the scripts and the records. Tests read the records once the run has ended.
  std::mutex lock;
  std::map<std::pair<std::string, int>, Script> scripts;
  struct Call {
    std::string id, message, turn;
    bool jpeg = false;
  };
  std::vector<Call> calls;
  std::vector<std::string> warmed, stopped;

  void SetUp() override {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    app->engines = std::make_shared<engines::EngineState>();
    handle->registry.put(app);
    // The list holds the Haiku model alone. The Sonnet model is named just as the chosen
    // buzz_model in the settings, and the tests expect it to be known all the same.
    write_file(data.path / "models.json", R"([{"id":"claude","models":[{"id":"claude-haiku-5-5","levels":["low"]}]}])");
    // The theme has nothing to do with the speed test; it is there to show that saving the results
    // keeps other settings.
    write_file(data.path / "settings.json", R"({"buzz_model":"claude|claude-sonnet-5-5","theme":"dark"})");
    // The hooks are, in order, the model step, the stop and the warm-up. They are set for the
    // whole program and capture this fixture, so TearDown must clear them before the fixture is
    // gone.
    set_buzz_model_hooks(BuzzModelHooks{
        [this](std::shared_ptr<App>, BuzzModel model, std::string message, std::optional<std::string> picture,
               std::string turn, BuzzNews on_news) -> asio::awaitable<Result<>> {
          // Prose without a command line: a step without a script succeeds, but its answer is
          // wrong.
          Script script{{"I am not sure."}};
          {
            // The block frees the lock before the wait below. A coroutine may resume on another
            // thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard hold(lock);
            // FF D8 are the first two bytes of a JPEG. The built-in screens are PNGs, so this
            // notes whether the picture was converted before it was sent.
            calls.push_back({model.id, message, turn, picture && picture->starts_with("\xFF\xD8")});
            // The search is case-sensitive and so passes over NEW TASK at the start of the
            // message. From "Task 4: ..." it takes the digit 4; a message without the word gives
            // 0, which has no script.
            auto at = message.find("Task ");
            int task = at == std::string::npos ? 0 : message[at + 5] - '0';
            if (auto it = scripts.find({model.id, task}); it != scripts.end()) script = it->second;
          }
          if (script.delay.count() > 0) {
            // Nothing cancels this timer, so a step that was told to stop still runs to its end.
            // The time limit test relies on that.
            asio::steady_timer timer(co_await asio::this_coro::executor, script.delay);
            co_await timer.async_wait(asio::use_awaitable);
          }
          if (script.fails) co_return fail("The model is out of reach");
          for (const auto& piece : script.pieces) on_news(json::object{{"text", piece}});
          co_return Result<>{};
        },
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        [this](App&, std::string_view turn) {
          // The stop is only recorded and does not end the step.
          std::lock_guard hold(lock);
          stopped.emplace_back(turn);
        },
        [this](std::shared_ptr<App>, BuzzModel model) -> asio::awaitable<Result<>> {
          std::lock_guard hold(lock);
          warmed.push_back(model.id);
          co_return Result<>{};
        }});
  }
  void TearDown() override { set_buzz_model_hooks({}); }

  Result<json::value> call(const char* name, const char* args) {
    return test::dispatch_call(handle, name, parsed(args), std::chrono::seconds(20));
  }
  json::value settings() { return parsed(read_file(data.path / "settings.json")); }
  // Four right answers and a wrong one for the model.
  void four_right(const std::string& id) {
    // The click line is cut in the middle of its coordinates, so the pieces must be joined before
    // the line is read.
    scripts[{id, 1}] = {{"click 1130 ", "652 \"Save\"\n", "say \"Saving\""}};
    scripts[{id, 2}] = {{"click 100 328 \"Privacy\""}};
    scripts[{id, 3}] = {{"click 590 375 \"Search\""}};
    scripts[{id, 4}] = {{"click 1150 118 \"Sign in\""}};
    // A well-formed line at the wrong place: y 100 is above the last case's box, which starts at y
    // 280.
    scripts[{id, 5}] = {{"double 200 100 \"budget.xlsx\""}};
  }
};

TEST_F(BuzzSpeedTest, PlanCountsTheKnownModels) {
  // The unknown id is dropped without an error, which leaves 2 models times 5 tasks, or 10
  // messages.
  auto plan = call("buzz_test_plan", R"({"ids":["claude|claude-haiku-5-5","nobody|x","claude|claude-sonnet-5-5"]})");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(to_json(*plan), R"({"models":2,"tasks":5,"messages":10,"names":["Claude Haiku 5.5","Claude Sonnet 5.5"]})");
  auto none = call("buzz_test_plan", R"({"ids":[]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(to_json(*none), R"({"models":0,"tasks":5,"messages":0,"names":[]})");
  EXPECT_TRUE(calls.empty() && warmed.empty()) << "the plan sends nothing";
}

TEST_F(BuzzSpeedTest, OneModelFourRightSavesTheWinnerAndKeepsTheChoice) {
  four_right(haiku);
  auto answer = call("buzz_test_run", R"({"ids":["claude|claude-haiku-5-5"]})");
  ASSERT_TRUE(answer) << answer.error();
  const json::value& last = *member(*answer, "last");
  const json::value& first_row = last.at("rows").at(0);
  EXPECT_EQ(to_json(first_row.at("ok")), "[true,true,true,true,false]");
  EXPECT_EQ(first_row.at("right"), 4);
  EXPECT_EQ(first_row.at("name"), "Claude Haiku 5.5");
  EXPECT_EQ(last.at("best"), haiku);
  EXPECT_EQ(last.at("perfect"), false);
  // The winner and the pick are separate: a run saves the winner under buzz_winner, and buzz_model
  // stays as it was until buzz_use_best is called.
  EXPECT_EQ(member(*answer, "winner")->as_string(), haiku);
  EXPECT_EQ(member(*answer, "pick")->as_string(), sonnet) << "the test never changes the choice";

  json::value saved = settings();
  EXPECT_EQ(saved.at("buzz_winner"), haiku);
  EXPECT_EQ(saved.at("buzz_model"), sonnet);
  EXPECT_EQ(saved.at("theme"), "dark");
  EXPECT_EQ(to_json(saved.at("buzz_results")), to_json(last));

  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].message, "NEW TASK, forget any earlier screen. Task 1: Click the Save button.");
  EXPECT_EQ(calls[4].message, "NEW TASK, forget any earlier screen. Task 5: Open the file named report.pdf.");
  for (std::size_t c = 0; c < calls.size(); ++c) {
    // Both numbers in a turn count from 0, first the row and then the case, while the message
    // counts tasks from 1. Task 5 of the first model is test-0-4.
    EXPECT_EQ(calls[c].turn, "test-0-" + std::to_string(c));
    EXPECT_TRUE(calls[c].jpeg) << "case " << c << " sends a JPEG";
  }
  // The warm-up comes once for a tested model, not once for each of its five cases.
  EXPECT_EQ(warmed, std::vector<std::string>{haiku});
  EXPECT_TRUE(stopped.empty());

  auto used = call("buzz_use_best", "{}");
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(member(*used, "pick")->as_string(), haiku);
}

TEST_F(BuzzSpeedTest, RepeatedIdsFailedStepsAndWrongAnswersInTheRows) {
  four_right(haiku);
  scripts[{haiku, 5}] = {{"say \"report.pdf is the third row\""}};
  // No pieces, and the step fails.
  for (int t = 1; t <= 5; ++t) scripts[{sonnet, t}] = {{}, true};
  auto answer = call("buzz_test_run",
                     R"({"ids":["claude|claude-haiku-5-5","nobody|x","claude|claude-sonnet-5-5","claude|claude-haiku-5-5"]})");
  ASSERT_TRUE(answer) << answer.error();
  const json::array& rows = member(*answer, "last")->at("rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("id"), haiku);
  EXPECT_EQ(rows[1].at("id"), sonnet);
  EXPECT_EQ(rows[2].at("id"), haiku) << "a repeated id is tested again";
  EXPECT_EQ(rows[0].at("right"), 4);
  EXPECT_EQ(to_json(rows[1]),
            R"({"id":"claude|claude-sonnet-5-5","name":"Claude Sonnet 5.5","ok":[false,false,false,false,false],)"
            R"("right":0,"firstMs":0,"totalMs":0})")
      << "failed steps add no time";
  // Three rows of five steps: a failed step ends neither its model's row nor the run.
  EXPECT_EQ(calls.size(), 15u);
  EXPECT_EQ(calls[5].turn, "test-1-0");
  // The first number is the row's place in the run, so the repeated model gets turns of its own
  // and does not reuse test-0-4.
  EXPECT_EQ(calls[14].turn, "test-2-4");
  EXPECT_EQ(warmed, (std::vector<std::string>{haiku, sonnet, haiku}));
  EXPECT_EQ(member(*answer, "winner")->as_string(), haiku);
}

// Every model at 0 of 5: no winner is named, and the earlier winner stays for Auto and for Use the best.
TEST_F(BuzzSpeedTest, NoModelRightKeepsTheEarlierWinner) {
  // Replaces the settings from SetUp so that there is an earlier winner to keep. No scripts are
  // set, so the five answers are the default prose and none is right.
  write_file(data.path / "settings.json", R"({"buzz_model":"auto","buzz_winner":"claude|claude-sonnet-5-5"})");
  auto answer = call("buzz_test_run", R"({"ids":["claude|claude-haiku-5-5"]})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(member(*answer, "last")->at("rows").at(0).at("right"), 0);
  EXPECT_TRUE(member(*answer, "last")->at("best").is_null());
  EXPECT_EQ(member(*answer, "winner")->as_string(), sonnet);
  EXPECT_EQ(settings().at("buzz_winner"), sonnet);
}

TEST_F(BuzzSpeedTest, TimesCountTheFirstLineAndTheWholeAnswerOfWrongAnswersToo) {
  // Five steps of at least 60 ms each give the 300 ms that both sums must reach.
  for (int t = 1; t <= 5; ++t) scripts[{haiku, t}] = {{"say \"nothing to click\""}, false, 60ms};
  auto answer = call("buzz_test_run", R"({"ids":["claude|claude-haiku-5-5"]})");
  ASSERT_TRUE(answer) << answer.error();
  const json::value& r = member(*answer, "last")->at("rows").at(0);
  EXPECT_EQ(r.at("right"), 0);
  EXPECT_GE(r.at("totalMs").to_number<std::uint64_t>(), 300u) << "wrong answers still add their times";
  EXPECT_GE(r.at("firstMs").to_number<std::uint64_t>(), 300u) << "without a line, first is the whole answer's time";
  EXPECT_LE(r.at("firstMs").to_number<std::uint64_t>(), r.at("totalMs").to_number<std::uint64_t>());
}

TEST_F(BuzzSpeedTest, RefusedWithoutModelsOrWhileBuzzRuns) {
  auto none = call("buzz_test_run", R"({"ids":["nobody|x"]})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Pick at least one model to test");
  {
    // The lock is held until the end of this block, so the run is refused for that reason alone;
    // its model is a known one.
    auto held = BuzzRunLock::take();
    ASSERT_TRUE(held);
    auto busy = call("buzz_test_run", R"({"ids":["claude|claude-haiku-5-5"]})");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Buzz is already working in another chat. Stop it there first.");
  }
  EXPECT_TRUE(calls.empty() && warmed.empty()) << "nothing is asked when refused";
  EXPECT_FALSE(settings().as_object().contains("buzz_results"));
}

TEST_F(BuzzSpeedTest, ARunWhileTheTestRunsIsRefusedAndTheLockComesBack) {
  // The first step lasts 400 ms and the lock is tried after about 150 ms, while that step is still
  // waiting.
  scripts[{haiku, 1}] = {{"click 1130 652 \"Save\""}, false, 400ms};
  // Started directly and not through call, which would block this thread until the test had ended.
  auto running = asio::co_spawn(runtime.io(), buzz_speed_test(app, {haiku}), asio::use_future);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(BuzzRunLock::take()) << "a Buzz run is refused while the test runs";
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(BuzzRunLock::take()) << "the test gives the lock back";
}

TEST_F(BuzzSpeedTest, AStepPastTheLimitIsStoppedAndTheNextFollowsSoon) {
  four_right(haiku);
  {
    // The built-in pictures are made once for the program's run, slowly under the sanitizers: a first test
    // makes them, so that the timed one counts the steps alone.
    auto first = asio::co_spawn(runtime.io(), buzz_speed_test(app, {haiku}), asio::use_future);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(first.get());
    std::lock_guard hold(lock);
    // The scripts stay, but the records of the first run go, so that the counts at the end belong
    // to the timed run.
    calls.clear();
    stopped.clear();
  }
  // The answer itself would be right; it just comes too late.
  scripts[{haiku, 2}] = {{"click 100 328 \"Privacy\""}, false, 1500ms};
  const auto start = std::chrono::steady_clock::now();
  auto running = asio::co_spawn(runtime.io(), buzz_speed_test(app, {haiku}, SpeedTestLimits{200ms, 300ms}),
                                asio::use_future);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto answer = running.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer) << answer.error();
  // The two limits add up to 500 ms and the other steps have no delay, so 1200 ms leaves room for
  // a slow machine yet stays below the 1500 ms of the late step.
  EXPECT_LT(took, 1200ms) << "the run goes on after the wind-down, not when the late step ends";
  const json::value& r = member(*answer, "last")->at("rows").at(0);
  // The second case is wrong because it was stopped, the fifth because of its script. The third
  // and fourth show that the steps after a stopped one are still scored.
  EXPECT_EQ(to_json(r.at("ok")), "[true,false,true,true,false]");
  // The stopped step ran for at least its 200 ms limit, so adding its time would break this bound.
  EXPECT_LT(r.at("totalMs").to_number<std::uint64_t>(), 200u) << "the stopped step adds no time";
  EXPECT_EQ(stopped, std::vector<std::string>{"test-0-1"});
  EXPECT_EQ(calls.size(), 5u);
}

}  // namespace
