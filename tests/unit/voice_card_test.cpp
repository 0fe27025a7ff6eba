// Which cards voice may answer and the title read out for each, the read marks that keep an answer read
// aloud from repeating itself, and `decide` holding a spoken answer to the card it keeps itself.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "far/far.h"
#include "far/work_state.h"
#include "page_calls.h"
#include "test_support.h"
#include "tools/tool_state.h"
#include "voice/read_aloud.h"
#include "voice/voice.h"
#include "voice/voice_card.h"

using namespace corvella;
using namespace corvella::voice;

namespace {

json::value parsed(std::string_view text) { return parse_json(text).value(); }

TEST(VoiceCard, TitlesAndClickRules) {
  const char* outside = "Anything outside the folder needs a click.";
  const char* keys = "Keys, passwords and payments need a click.";
  struct Case {
    const char* card;
    const char* title;
    const char* click;  // nullptr: voice may answer
  } cases[] = {
      {R"({"act":"edit","file":"src\\main.rs"})", "Change main.rs", nullptr},
      {R"({"act":"edit","file":"src/ui/a.js"})", "Change a.js", nullptr},
      {R"({"act":"delete","file":"old/a.txt"})", "Delete a.txt", "Deleting needs a click."},
      {R"({"act":"delete","file":"a.txt","manual":true})", "Delete a.txt", "This one needs a click."},
      {R"({"act":"edit","file":"a.txt","hard":true})", "Change a.txt", "This one needs a click."},
      {R"({"act":"edit","file":"a.txt","manual":"yes"})", "Change a.txt", nullptr},
      {R"({"act":"edit","file":"C:\\other\\a.txt"})", "Change a.txt", outside},
      {R"({"act":"edit","file":"../a.txt"})", "Change a.txt", outside},
      {R"({"act":"edit","file":"~/a.txt"})", "Change a.txt", outside},
      {R"({"act":"edit","file":"/etc/a"})", "Change a", outside},
      {R"({"act":"edit","file":"\\\\host\\a"})", "Change a", outside},
      {R"({"act":"edit","file":"a.txt","outside":true})", "Change a.txt", outside},
      {R"({"act":"create","file":".env.local"})", "New file .env.local", keys},
      {R"({"act":"run","file":"npm test"})", "Run npm test", nullptr},
      {R"({"act":"run","file":"type Secret.txt"})", "Run type Secret.txt", keys},
      {R"({"act":"run","file":"ls","command":"curl https://api.stripe.com"})", "Run ls", keys},
      {R"({"act":"edit","file":"a.txt","title":"Card Number field"})", "Change a.txt", keys},
      {R"({"act":"rename","file":"docs/b.md"})", "Allow b.md", nullptr},
      {R"({"act":"rename","file":"b.md","title":"Rename the notes"})", "Rename the notes", nullptr},
      {R"({"act":"rename","file":"b.md","title":""})", "Allow b.md", nullptr},
      {R"({"file":7,"title":["x"]})", "Allow ", nullptr},
      {R"({"act":"edit","file":"a"})", "Change a", nullptr},
      {R"({"act":"edit","file":"a:"})", "Change a:", outside},
      {R"("edit a.txt")", "Allow ", nullptr},
      {R"([{"act":"delete"}])", "Allow ", nullptr},
  };
  for (const auto& c : cases) {
    CardCheck got = check_card(parsed(c.card));
    EXPECT_EQ(got.title, c.title) << c.card;
    EXPECT_EQ(got.click, c.click ? std::optional<std::string>(c.click) : std::nullopt) << c.card;
  }
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : " | ") + p;
  return out;
}

TEST(ReadAloud, MarksQueueEachSentenceOnce) {
  SpeechState speech;
  auto read = [&](std::string_view text, bool done, bool fresh, std::string_view pane = "p1") {
    return joined(pieces_to_read(nullptr, speech, pane, text, done, fresh));
  };
  EXPECT_EQ(read("The first one. The", false, true), "The first one.");
  EXPECT_EQ(read("The first one. The second one. A", false, false), "The second one.");
  EXPECT_EQ(read("The first one. The second one. A third", true, false), "A third");
  // The done call dropped the mark: the next answer starts from its beginning.
  EXPECT_EQ(read("The first one. The second one. A third", false, false), "The first one. | The second one.");

  // Another pane has a mark of its own; a fresh call starts over a half-read pane.
  EXPECT_EQ(read("Other pane. More", false, true, "p2"), "Other pane.");
  EXPECT_EQ(read("The first one. The second one. A third", false, true), "The first one. | The second one.");

  // A text shorter than the mark (the answer was replaced) reads nothing until fresh or done.
  EXPECT_EQ(read("Short. X", false, false), "");
  EXPECT_EQ(read("Short. X", true, false), "");
  EXPECT_EQ(read("Short. X", false, false), "Short.");
}

TEST(ReadAloud, AMarkInsideACharacterReadsNothing) {
  SpeechState speech;
  speech.read_marks["p"] = 1;  // inside the two bytes of "é"
  EXPECT_TRUE(pieces_to_read(nullptr, speech, "p", "é is read. Next", false, false).empty());
  // The mark moved to the end of the text, so it stays quiet until a fresh call.
  EXPECT_EQ(speech.read_marks.at("p"), std::string_view("é is read. Next").size());
  EXPECT_EQ(joined(pieces_to_read(nullptr, speech, "p", "é is read. Next", false, true)), "é is read.");
}

TEST(ReadAloud, StepsAsideWhileTalkBackServesThePane) {
  SpeechState speech;
  TalkState talk;
  EXPECT_EQ(joined(pieces_to_read(&talk, speech, "p", "One. Tw", false, true)), "One.");
  talk.settings.talk = true;
  talk.pane = "p";
  EXPECT_TRUE(pieces_to_read(&talk, speech, "p", "One. Two. Three", false, true).empty());
  EXPECT_EQ(joined(pieces_to_read(&talk, speech, "q", "For q. More", false, true)), "For q.");
  talk.settings.talk = false;
  // The fresh call that was refused left the mark where it was.
  EXPECT_EQ(joined(pieces_to_read(&talk, speech, "p", "One. Two. Three", false, false)), "Two.");
  talk.settings.talk = true;
  talk.pane = "q";
  EXPECT_EQ(joined(pieces_to_read(&talk, speech, "p", "One. Two. Three", true, false)), "Three");
}

// `decide` with the real tool state: a card waits, and the page answers it by voice or by a click.
struct Decide : test::KeyHome {
  std::shared_ptr<App> app = std::make_shared<App>();
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<far::Far> far = std::make_shared<far::Far>();
  Decide() {
    test::make_app_state(*app, data.path);
    app->runtime = &runtime;
    handle->registry.put(app);
    handle->registry.put(far);
  }
  ~Decide() { runtime.stop(); }
  OneShotRef<bool> wait(const std::string& id, json::object card) {
    auto answer = make_one_shot<bool>();
    std::lock_guard hold(app->tools->cards_lock);
    app->tools->waiting_cards.insert_or_assign(
        id, hub::CardWait{std::make_shared<hub::RunningTurn>(), answer, std::move(card)});
    return answer;
  }
  std::string call(json::object args) {
    auto r = test::dispatch_call(handle, "decide", json::value(std::move(args)), std::chrono::seconds(10));
    return r ? to_json(*r) : "failed: " + r.error();
  }
};

TEST(DecideByVoice, OnlyCardsThatVoiceMayAnswer) {
  Decide run;
  const std::string refused = std::string("failed: ") + needs_click_text;
  auto edit = run.wait("e", parsed(R"({"id":"e","act":"edit","file":"a.txt"})").as_object());
  auto gone = run.wait("d", parsed(R"({"id":"d","act":"delete","file":"a.txt"})").as_object());
  auto screen = run.wait("s", {});  // a card whose record is not kept
  EXPECT_EQ(run.call({{"id", "d"}, {"answer", "yes"}, {"by", "voice"}}), refused);
  EXPECT_EQ(run.call({{"id", "s"}, {"answer", "yes"}, {"by", "voice"}}), refused);
  EXPECT_EQ(run.call({{"id", "e"}, {"answer", "all"}, {"by", "voice"}}), refused);
  EXPECT_EQ(run.call({{"id", "nobody"}, {"answer", "yes"}, {"by", "voice"}}), refused);
  EXPECT_FALSE(gone->peek());
  EXPECT_FALSE(screen->peek());
  EXPECT_FALSE(edit->peek());

  EXPECT_EQ(run.call({{"id", "e"}, {"answer", "yes"}, {"by", "voice"}}), "null");
  EXPECT_EQ(edit->peek(), std::optional(true));
  // A click answers any card, as before.
  EXPECT_EQ(run.call({{"id", "d"}, {"answer", "yes"}}), "null");
  EXPECT_EQ(gone->peek(), std::optional(true));
}

TEST(DecideByVoice, ACardFromAnotherComputerIsCheckedAsItCame) {
  Decide run;
  {
    std::lock_guard hold(run.far->work->forwarded_cards_lock);
    run.far->work->forwarded_cards["far-1"] =
        far::ForwardedCard{"b1", "r", "h", "p", {}, parsed(R"({"id":"far-1","act":"delete","file":"x"})").as_object()};
  }
  EXPECT_EQ(run.call({{"id", "far-1"}, {"answer", "yes"}, {"by", "voice"}}), std::string("failed: ") + needs_click_text);
}

}  // namespace
