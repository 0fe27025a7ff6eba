// Team role calls with a scripted chat answer on a fake clock: the pick and the task's fields, the moves
// from a used-up company with their notes, `keep`, the failures, and the news relay's booking with its
// 300 ms limit.
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "team/roles.h"
#include "test_support.h"

namespace corvella::team {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected picks hang on this list. Code work goes to claude-sonnet-5 first, then to
// gpt-6-sol, then to gemini, so a change of a model, a level or the order here changes what the
// tests below must expect.
constexpr const char* model_list = R"([
  {"id":"claude","models":[{"id":"claude-opus-5","levels":["high"],"level":"high"},
                           {"id":"claude-sonnet-5","levels":["medium"],"level":"medium"}]},
  {"id":"codex","models":[{"id":"gpt-6-astra","levels":["high"],"level":"high"},
                          {"id":"gpt-6-sol","levels":["medium"],"level":"medium"}]},
  {"id":"gemini","models":[{"id":"gemini-neon","levels":["high","medium"],"level":"high"}]}
])";

// One answer of the fake model. An empty `end` is a success, an "error" in it a failed attempt,
// and "out" next to the error says that the company's plan is used up.
struct Scripted {
  json::array news;   // handed to the relay, in order
  json::object end;   // what the answer gives back
};

// The call runs on the runtime's threads while the test thread waits in `ask`, so the script, the
// recorded questions and the job are read without a lock once `ask` has returned.
struct Roles : ::testing::Test {
  test::TempDir data;
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  JobRef job = make_team_job("Build it", "/w/app", "main", "abc");
  std::deque<Scripted> script;
  std::vector<engines::Question> asked;
  TeamClock::time_point t0 = TeamClock::now();
  // Added to `t0` by the context's clock. It stays at 0 unless a test moves it, so a whole call
  // happens at one instant and the 300 ms limit holds back any usage report that follows an event.
  std::chrono::milliseconds at{0};

  // Tasks "a" and "b" go in by this order, which `task` relies on when it turns an id into an
  // index.
  Roles() {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    models(model_list);
    for (const char* id : {"a", "b"}) {
      TeamTask t;
      t.id = id;
      t.pane = "team:" + job->job.id + ":" + id;
      job->job.tasks.push_back(t);
    }
  }
  void models(const char* list) { test::write_file(data.path / "models.json", list); }
  void settings(const char* text) { test::write_file(data.path / "settings.json", text); }

  // Each call gets a fresh context, so what one call leaves for the next, such as used-up
  // companies and notes, is carried by the shared job.
  TeamContext ctx() {
    TeamContext c{handle, app, job, {}, [this] { return t0 + at; }};
    c.answer = [this](engines::Question q, engines::NewsFn news) -> asio::awaitable<json::object> {
      asked.push_back(q);
      // With the script used up, an unplanned attempt gets an error answer, so it shows up as a
      // failed expectation and not as a read from an empty queue.
      Scripted s = script.empty() ? Scripted{{}, json::object{{"error", "nothing scripted"}}} : script.front();
      if (!script.empty()) script.pop_front();
      // News is handed over before the answer ends, so text and usage are already booked when the
      // call looks at `end`.
      for (const auto& item : s.news) news(item);
      co_return s.end;
    };
    return c;
  }
  // Turns the coroutine into a blocking call. A call that hangs becomes the error "no answer"
  // after 10 s.
  Result<RoleAnswer> ask(RoleCall call) {
    auto done = asio::co_spawn(runtime.io(), ask_team_role(ctx(), std::move(call)), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return done.get();
  }
  RoleCall worker(const char* task, const char* tier = "code") {
    RoleCall c;
    c.role = "worker";
    c.tier = tier;
    c.task = task;
    c.pane = "team:" + job->job.id + ":" + task;
    c.folder = "/w/app-corvella/copy";
    c.messages.push_back(team_role_message("user", "do it", {}));
    return c;
  }
  // The "team" payloads so far, as "job" or "end:<pane>:<error>".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& s : shell.sent()) {
      if (s.event != "team") continue;
      // An "end" payload must carry both texts, as they are read unchecked. A good end has an
      // empty error and so reads "end:<pane>:".
      if (const auto* e = member(s.payload, "end"))
        out.push_back("end:" + std::string(*text_member(*e, "pane")) + ":" + std::string(*text_member(*e, "error")));
      else out.emplace_back("job");
    }
    return out;
  }
  TeamTask& task(const char* id) { return job->job.tasks[std::string(id) == "a" ? 0 : 1]; }
};

TEST_F(Roles, AFirstCompanyThatAnswers) {
  // The text comes in two pieces with a usage report between them, and "Do" and "ne." must still
  // join to "Done.".
  script.push_back({json::array{json::object{{"text", "Do"}}, json::object{{"usage", {{"in", 5}, {"out", 1}}}},
                                json::object{{"text", "ne."}}},
                    {}});
  auto answer = ask(worker("a"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "Done.");
  EXPECT_EQ(answer->pick.kind, "claude");
  EXPECT_EQ(answer->pick.model, "claude-sonnet-5");
  EXPECT_EQ(answer->pick.level.value_or(""), "medium");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].pane, task("a").pane);
  EXPECT_EQ(asked[0].folder.value_or(""), "/w/app-corvella/copy");
  EXPECT_EQ(asked[0].messages[0].text, "do it");
  EXPECT_EQ(task("a").company, "claude");
  EXPECT_EQ(task("a").model, "claude-sonnet-5");
  EXPECT_EQ(task("a").round, 1u);
  EXPECT_EQ(task("a").tin, 5u);
  // The usage came within 300 ms of the event the attempt sent at its start: it waits for the next one.
  EXPECT_EQ(events(), (std::vector<std::string>{"job", "end:" + task("a").pane + ":"}));
}

TEST_F(Roles, MovesFromUsedUpCompaniesWithNotes) {
  // `out` decides that this failure moves the call on to the next company, where a plain error
  // would end it.
  script.push_back({{}, json::object{{"error", "Claude's plan is used up"}, {"out", true}}});
  script.push_back({json::array{json::object{{"text", "ok"}}}, {}});
  auto answer = ask(worker("a"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->pick.kind, "codex");
  EXPECT_EQ(answer->pick.model, "gpt-6-sol");
  const char* note = "Claude is out of usage, so this moved to ChatGPT.";
  EXPECT_EQ(job->job.notes, (std::vector<std::string>{note}));
  EXPECT_EQ(task("a").note, note);
  EXPECT_EQ(task("a").moved, (std::vector<std::string>{"claude"}));
  // Rounds count attempts: one at Claude and one at Codex. Task "b" below also ends at 2, since
  // Claude is passed over without an attempt.
  EXPECT_EQ(task("a").round, 2u);
  EXPECT_EQ(task("a").company, "codex");
  std::string pane = task("a").pane;
  // The failed attempt is closed on its pane before the next begins. Two "job" payloads lie
  // between the two ends, one more than a lone attempt sends before its end.
  EXPECT_EQ(events(), (std::vector<std::string>{"job", "end:" + pane + ":Claude's plan is used up", "job", "job",
                                                "end:" + pane + ":"}));

  // Later calls of the job pass Claude over; a usage-limit text counts as out even without `out`.
  script.push_back({{}, json::object{{"error", "You've hit your weekly limit. Try again Monday."}}});
  // An explicit false does not outweigh the text: "quota exceeded" still marks Gemini as out.
  script.push_back({{}, json::object{{"error", "quota exceeded"}, {"out", false}}});
  auto last = ask(worker("b"));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "No company has usage left for code work: every plan is out");
  // Questions 0 and 1 belong to the call for "a", so the call for "b" starts at index 2.
  EXPECT_EQ(asked[2].pick.kind, "codex");
  EXPECT_EQ(asked[3].pick.kind, "gemini");
  EXPECT_EQ(asked.size(), 4u) << "one attempt per company that runs out";
  EXPECT_EQ(job->job.notes.back(), "Gemini is out of usage and no other company can take it.");
  // Claude is missing here because this task never tried it; the list holds the companies this
  // task itself was moved from.
  EXPECT_EQ(task("b").moved, (std::vector<std::string>{"codex", "gemini"}));
  EXPECT_EQ(task("b").round, 2u);
}

TEST_F(Roles, FailuresThatEndTheCall) {
  struct Case {
    json::object end;
    std::string error;
  } cases[] = {
      {json::object{{"error", "Stopped"}}, "Stopped"},
      {json::object{{"error", "Stopped"}, {"out", true}}, "Stopped"},
      {json::object{{"error", "The model is not there"}}, "The model is not there"},
  };
  for (const auto& c : cases) {
    script.push_back({{}, c.end});
    auto r = ask(worker("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A stop wins over `out`, and neither a stop nor an ordinary error says anything about usage,
    // so no company is lost to later calls.
    EXPECT_TRUE(job->job.used_up.empty());
    EXPECT_EQ(events().back(), "end:" + task("a").pane + ":" + c.error);
  }

  // No saved list: the call fails before any event.
  std::size_t before = events().size();
  // An empty array and a JSON null must both read as an empty list and give the same error, which
  // names the tier asked for.
  for (const char* list : {"[]", "null"}) {
    models(list);
    RoleCall planner;
    planner.role = "planner";
    planner.tier = "think";
    planner.pane = "team:" + job->job.id + ":plan";
    auto r = ask(planner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No company has usage left for think work (the model list is empty)");
  }
  EXPECT_EQ(events().size(), before);
}

TEST_F(Roles, KeepUsesTheEarlierPickWhileItsCompanyHasUsage) {
  // Claude comes first in this order, so a pick of codex below can come only from `keep`.
  settings(R"({"team":{"order":{"code":["claude","codex","gemini"]}}})");
  auto call = worker("a");
  // The list gives gpt-6-sol the level "medium" alone, yet the kept "high" must reach the question
  // unchanged.
  call.keep = engines::Pick{"codex", "gpt-6-sol", "high", false};
  script.push_back({{}, {}});
  ASSERT_TRUE(ask(call));
  EXPECT_EQ(asked.back().pick.kind, "codex");
  EXPECT_EQ(asked.back().pick.level.value_or(""), "high");

  // Once the kept company is used up the call falls back to the normal order, which gives Claude's
  // code model.
  job->job.used_up.insert("codex");
  script.push_back({{}, {}});
  auto moved = ask(call);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->pick.model, "claude-sonnet-5");
}

TEST_F(Roles, TheRelayBooksUsageAndSendsAtMostEvery300ms) {
  auto text = std::make_shared<AnswerText>();
  auto c = ctx();
  auto relay = team_news_relay(c, "worker", std::string("a"), text);
  // Without a task id the usage goes to the role's tally alone, so the planner's 7 tokens must not
  // show up in task "a".
  auto planner = team_news_relay(c, "planner", std::nullopt, text);
  at = 1000ms;  // long after any event: the first report goes out
  relay(json::object{{"usage", {{"in", 120}, {"out", 30}, {"usd", 0.01}}}});
  at = 1100ms;
  // This report comes 100 ms after the event sent at 1000 ms, so it is booked without an event. A
  // token count given as 2.0 is not taken as 2.
  relay(json::object{{"usage", {{"in", -4}, {"out", 2.0}, {"usd", "x"}}}});  // counts 0 each, but one report
  relay(json::object{{"paid", true}});
  relay(json::object{{"text", "words"}});
  relay(json::value("not an object"));
  EXPECT_EQ(events(), (std::vector<std::string>{"job"}));
  // Now 400 ms have passed since the last event, more than the limit, so the next report sends one
  // again.
  at = 1400ms;
  // A whole number is good as a price, unlike the fractional type as a token count: `usd` 1 is
  // booked as 1.0.
  planner(json::object{{"usage", {{"in", 7}, {"out", 1}, {"usd", 1}}}});
  EXPECT_EQ(events(), (std::vector<std::string>{"job", "job"}));

  EXPECT_EQ(text->text, "words");
  EXPECT_EQ(task("a").tin, 120u);
  EXPECT_EQ(task("a").tout, 30u);
  EXPECT_DOUBLE_EQ(task("a").usd, 0.01);
  EXPECT_TRUE(task("a").paid);
  EXPECT_EQ(task("b").tin, 0u);
  const RoleTally& w = job->job.roles.at("worker");
  // Reports are counted even when none of their numbers is usable: the good one and the bad one
  // make 2, while the sums stay at the first one's values.
  EXPECT_EQ(w.n, 2u);
  EXPECT_EQ(w.tin, 120u);
  EXPECT_EQ(w.tout, 30u);
  EXPECT_DOUBLE_EQ(w.usd, 0.01);
  const RoleTally& p = job->job.roles.at("planner");
  EXPECT_EQ(p.n, 1u);
  EXPECT_EQ(p.tin, 7u);
  EXPECT_DOUBLE_EQ(p.usd, 1.0);
}

TEST(TeamRoleMessage, FilesAsTextAttachments) {
  auto m = team_role_message("assistant", "Here", {{"a.txt", "A"}, {"dir/b.md", ""}});
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.text, "Here");
  EXPECT_FALSE(m.who);
  EXPECT_TRUE(m.made.empty());
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[1].name, "dir/b.md");
  // The fallback text tells an empty file from a missing text: "dir/b.md" must arrive with "" as
  // its content.
  EXPECT_EQ(m.files[1].text.value_or("(none)"), "");
  EXPECT_FALSE(m.files[0].image || m.files[0].path);
}

}  // namespace
}  // namespace corvella::team
