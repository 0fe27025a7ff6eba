// Buzz's model step against the loopback fake: the real Claude Code as Buzz's own process, shared by two
// steps, and a model server's turn that gets the screen picture as an image part; the picture file in the
// private chat folder, Claude's usage on the plan, and the pane forgotten after every turn that is not Claude's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "buzz/buzz_models.h"
#include "core/app_state.h"
#include "engines/buzz_process.h"
#include "engines/buzz_step.h"
#include "local/servers.h"
#include "peer_support.h"
#include "store/keys.h"
#include "store/settings.h"
#include "store/usage.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both scripted turns of the fake come to this text. The chat one arrives in two pieces, so tests
// join the pieces before they compare.
const std::string answer = "click 1130 652 \"Save\"";
// An 8 x 8 grey picture: Claude Code reads its size from its header.
const std::string jpeg = corvella::test::read_file(corvella::test::source_dir() / "tests/unit/fixtures/buzz/screen.jpg");

const buzz::BuzzModel haiku{"claude|claude-haiku-5-5", "claude", "claude-haiku-5-5", "low", "Claude Haiku 5.5", true, ""};

// What one step left behind. `texts` and `at` grow together, so `at[i]` is the time at which
// `texts[i]` came.
struct Step {
  Result<> outcome;
  std::vector<std::string> texts;
  std::vector<Clock::duration> at;  // when each text came, from the step's start
  Clock::duration took{};
};

class BuzzStep : public ::testing::Test {
 protected:
  // Members are built in the order they stand: `env` takes the folders' paths and the fake's
  // address, so these must come before it.
  TempDir home, data, bin, run;
  // The 800 ms between the chat answer's two pieces let a test tell an answer handed on in pieces
  // from one held back until its end.
  corvella::test::FakeModels fake{R"({"local":{"kind":"openai"},"models":{"openai":["qwen"]},"turns":[
    {"match":{"body_contains":"You are Buzz"},"text":"click 1130 652 \"Save\"","usage":{"in":50,"out":9},"repeat":true},
    {"match":{"api":"chat"},"text":["click 1130 ","652 \"Save\""],"piece_delay_ms":800,"usage":{"in":40,"out":8},"repeat":true}]})"};
  corvella::test::ClaudeEnv env{bin.path, home.path, run.path, fake.url(), std::nullopt};
  Runtime runtime{4, 4};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::mutex lock;
  std::vector<std::string> forgotten;

  void SetUp() override {
    corvella::test::start_app(*app, runtime, data.path);
    // Takes the place of the engines' own hook and only notes the pane's name. The list needs the
    // lock because a step runs on the runtime's threads while the test has its own.
    app->engines->forget_pane = [this](std::string_view pane) {
      std::lock_guard hold(lock);
      forgotten.emplace_back(pane);
    };
  }
  void TearDown() override {
    // Tear-down also runs when set-up failed part way, so there may be no engines to end.
    if (app->engines) end_all_on_exit(*app, nullptr);
  }

  Step step(const buzz::BuzzModel& model, std::optional<std::string> picture, const std::string& pane) {
    // Shared with the news callback: if the wait below gives up, a piece that comes late still
    // finds this object alive.
    auto got = std::make_shared<Step>();
    auto start = Clock::now();
    NewsFn news = [got, start, this](const json::value& item) {
      if (auto text = text_member(item, "text")) {
        std::lock_guard hold(lock);
        got->texts.emplace_back(*text);
        got->at.push_back(Clock::now() - start);
      }
    };
    auto f = asio::co_spawn(runtime.io(), buzz_model_step(app, model, "Save the file.", std::move(picture), pane, news),
                            asio::use_future);
    // A step that hangs becomes the failure "no end" after 60 s, so the test goes on to report it.
    got->outcome = corvella::test::wait_or(std::move(f), 60s, Result<>(fail("no end")));
    got->took = Clock::now() - start;
    // The copy is taken under the lock because a step that outlived the wait could still be adding
    // pieces.
    std::lock_guard hold(lock);
    return *got;
  }

  std::string joined(const Step& s) {
    std::string all;
    for (const auto& t : s.texts) all += t;
    return all;
  }

  // The ledger's bookings as "from kind n" lines.
  std::vector<std::string> booked() {
    std::vector<std::string> out;
    for (const auto& e : read_usage_ledger(*app->store))
      out.push_back(std::string(text_member(e, "from").value_or("?")) + " " + std::string(text_member(e, "kind").value_or("?")) +
                    " " + std::to_string(count_of(member(e, "n"))));
    return out;
  }

  fs::path picture_folder() { return run.path / "corvella-chat"; }
};

}  // namespace

// The separators `/`, `\` and `:` and the NUL byte each become `_`, while dots stay: without a
// separator, `..` is just part of a file name. The 300-letter name gives way to 32 digits of its
// hash, which makes 41 characters with "buzz-" and ".jpg".
TEST(BuzzPictureName, NoPaneNameMakesAPathOfItsOwn) {
  EXPECT_EQ(buzz_picture_name("p1"), "buzz-p1.jpg");
  EXPECT_EQ(buzz_picture_name("a/b\\c:d"), "buzz-a_b_c_d.jpg");
  EXPECT_EQ(buzz_picture_name("../../x"), "buzz-.._.._x.jpg");
  // The length 3 is given because a plain literal would end at the NUL and leave just "a".
  EXPECT_EQ(buzz_picture_name(std::string("a\0b", 3)), "buzz-a_b.jpg");
  EXPECT_EQ(buzz_picture_name(std::string(300, 'p')), "buzz-" + sha256_hex(std::string(300, 'p')).substr(0, 32) + ".jpg");
}

TEST_F(BuzzStep, ClaudeStepsShareBuzzsOwnProcessAndItsPicture) {
  if (!corvella::test::claude_bin(bin.path)) GTEST_SKIP() << "Claude Code is not installed (npm ci)";
  Step first = step(haiku, jpeg, "run-p/1");
  ASSERT_TRUE(first.outcome) << first.outcome.error();
  EXPECT_EQ(joined(first), answer);
  Step second = step(haiku, std::nullopt, "run-p/1");
  ASSERT_TRUE(second.outcome) << second.outcome.error();
  EXPECT_EQ(joined(second), answer);
  // Two steps but one start: the second step found the first one's process still running.
  EXPECT_EQ(buzz::buzz_models_json(*app).at("starts").to_number<int>(), 1);

  std::string data64 = base64_encode(jpeg);
  int with_picture = 0, with_prompt = 0;
  for (const auto& r : fake.requests()) {
    std::string body = to_json(r.at("body"));
    if (body.find("You are Buzz, a screen helper.") != std::string::npos) ++with_prompt;
    if (body.find(data64) != std::string::npos) ++with_picture;
  }
  // These are lower bounds, so further requests by Claude Code do not fail the test.
  EXPECT_GE(with_prompt, 2);
  EXPECT_GE(with_picture, 1);
  // Both steps are counted in one ledger entry, with n at 2, not in two entries.
  EXPECT_EQ(booked(), (std::vector<std::string>{"plan claude 2"}));
  std::lock_guard hold(lock);
  EXPECT_TRUE(forgotten.empty()) << "Buzz's own process is kept between steps";
}

TEST_F(BuzzStep, AModelServerGetsThePictureAsAnImagePartAndThePaneIsForgotten) {
  auto added = local::add_server(*app->store, "Fake", fake.url(), "");
  ASSERT_TRUE(added) << added.error();
  // The server just added is the last in the list; its id, `#` and the model's name together
  // choose the model.
  std::string model = std::string(*text_member(added->as_array().back(), "id")) + "#qwen";
  buzz::BuzzModel local{"local|" + model, "local", model, std::nullopt, "qwen (Fake)", false, ""};

  Step s = step(local, jpeg, "run-p/1\\2:3");
  ASSERT_TRUE(s.outcome) << s.outcome.error();
  EXPECT_EQ(joined(s), answer);
  // The first piece is handed on as it comes, not with the end of the answer.
  ASSERT_GE(s.at.size(), 2u);
  // Handed on at once, the first piece comes about 800 ms before the end; held back, it would come
  // with the end and miss the 500 ms margin.
  EXPECT_LT(s.at.front() + 500ms, s.took);

  fs::path file = picture_folder() / "buzz-run-p_1_2_3.jpg";
  EXPECT_EQ(corvella::test::read_file(file), jpeg);
  struct stat st {};
  // `lstat` does not follow a link, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(picture_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Kept in a local because `chat` points into it.
  const std::vector<json::value> requests = fake.requests();
  const json::value* chat = nullptr;
  for (const auto& r : requests)
    if (text_member(r, "path").value_or("").ends_with("/chat/completions")) chat = &r;
  ASSERT_TRUE(chat);
  const json::value& user = chat->at("body").at("messages").as_array().back();
  EXPECT_EQ(to_json(user.at("content").as_array().back()),
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" + base64_encode(jpeg) + "\"}}");
  EXPECT_TRUE(user.at("content").as_array().front().at("text").as_string().starts_with("Save the file."));

  // Without a picture nothing is written; a turn that fails is forgotten all the same.
  fs::remove(file);
  // No server with the id "gone" was added, so this step fails at looking it up.
  buzz::BuzzModel gone{"local|gone#qwen", "local", "gone#qwen", std::nullopt, "qwen", false, ""};
  Step failed = step(gone, std::nullopt, "run-p2");
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(failed.outcome.error(), "That model server is not in the list any more. Add it again on the Usage and keys page.");
  EXPECT_FALSE(fs::exists(picture_folder() / "buzz-run-p2.jpg"));
  EXPECT_FALSE(fs::exists(file));
  std::lock_guard hold(lock);
  // The hook gets the pane's name as the caller gave it, not the form used in the file name, and
  // once for each step, whether it succeeded or failed.
  EXPECT_EQ(forgotten, (std::vector<std::string>{"run-p/1\\2:3", "run-p2"}));
}
