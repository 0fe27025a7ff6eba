// Work for another computer on the working side, without a network: the stored lists and their trim,
// the card and picture rules, what a run records of its answer's news, the paging of "watch", the
// card check of "decide" and the pruning of ended runs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>

#include "core/app_state.h"
#include "core/application.h"
#include "core/engine_state.h"
#include "far/far_records.h"
#include "far/forward.h"
#include "far/work_runs.h"
#include "far/work_server.h"
#include "sync/records.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::far;
using namespace corvella::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keys run from "0" upward in the order they are added, so the first entry stands for the oldest:
// numbered(3) is {"0":0,"1":1,"2":2}.
json::object numbered(std::size_t n) {
  json::object o;
  for (std::size_t i = 0; i < n; ++i) o[std::to_string(i)] = i;
  return o;
}

// The pane is the one add_run gives a run of "b1" by default.
json::value payload(json::value news) { return json::object{{"pane", "far:b1:p1"}, {"news", std::move(news)}}; }

// The fixture leaves app->engines unset; the one test that needs engine state makes it itself.
struct FarWork : ::testing::Test {
  TempDir data;
  HeadlessShell shell;
  Runtime runtime{2, 2};
  std::shared_ptr<Application> handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<Far> far = std::make_shared<Far>();
  sync::Peer asker;

  void SetUp() override {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    handle->registry.put(app);
    far->app = handle;
    far->sync = sync::start_sync(data.path, app->store);
    handle->registry.put(far);
    // The same id as add_run's default requester, so serve without a device asks as the owner of
    // the runs.
    asker.id = "b1", asker.name = "Desk B";
  }
  // Puts a run straight into the table, with no request behind it. Ids must differ within a test:
  // emplace keeps the entry already there, and the returned run would then not be the one in the
  // table. Runs of one requester share the pane "p1" unless the test changes it.
  RunRef add_run(const std::string& id, const std::string& requester = "b1") {
    auto run = std::make_shared<far::Run>();
    run->requester = requester;
    run->pane = "far:" + requester + ":p1";
    std::lock_guard hold(far->work->runs_lock);
    far->work->runs.emplace(id, run);
    return run;
  }
  // Sets the end and its time together under the run's lock. The end is an empty object, not null,
  // because null is how "watch" reports a run still going.
  static void end_run(far::Run& run, std::chrono::steady_clock::time_point at) {
    std::lock_guard hold(run.lock);
    run.state.end = json::object{};
    run.state.ended_at = at;
  }
  WorkReply serve(std::string kind, json::value body, const sync::Peer& from) {
    // The coroutine runs on the runtime's threads while the test's thread blocks in get() until
    // the reply, a status and a body, is there.
    return asio::co_spawn(runtime.io(), far_server(far, std::move(kind), std::move(body), from), asio::use_future).get();
  }
  WorkReply serve(std::string kind, json::value body) { return serve(std::move(kind), std::move(body), asker); }
};

TEST(FarRecords, TrimKeepsTheNewestOncePastTheSlack) {
  auto at_limit = numbered(4200);
  trim_to_newest(at_limit, 4000);
  EXPECT_EQ(at_limit.size(), 4200u);
  // The cut comes one entry past 4200 and goes all the way down to 4000: of 4201 entries the
  // oldest 201, "0" to "200", are dropped, and "201" to "4200" stay in order.
  auto past = numbered(4201);
  trim_to_newest(past, 4000);
  ASSERT_EQ(past.size(), 4000u);
  EXPECT_EQ(past.begin()->key(), "201");
  EXPECT_EQ((past.end() - 1)->key(), "4200");
}

TEST(FarRecords, CardHashAndCardOwner) {
  struct Case {
    std::optional<std::string> stored;
    json::value body;
    bool differs;
  };
  // The first row is the subtle one: an empty stored hash marks a card that is not waiting, so it
  // must differ even from an empty hash in the body. A missing hash, or one that is no text,
  // differs too.
  const Case cases[] = {
      {"", json::object{{"hash", ""}}, true},
      {std::nullopt, json::object{{"hash", "h"}}, true},
      {"h", json::object{}, true},
      {"h", json::object{{"hash", 5}}, true},
      {"h", json::object{{"hash", "g"}}, true},
      {"h", json::object{{"hash", "h"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(card_hash_differs(c.stored, c.body), c.differs) << to_json(c.body);

  const json::value section = json::object{{"cards", json::object{{"x", "b1"}, {"n", 12}}}};
  EXPECT_TRUE(card_is_from(section, "x", "b1"));
  EXPECT_FALSE(card_is_from(section, "x", "c1"));
  // The stored owner is the number 12, and a number does not match the text "12".
  EXPECT_FALSE(card_is_from(section, "n", "12"));
  EXPECT_FALSE(card_is_from(json::value(json::object{}), "x", "b1"));
  EXPECT_FALSE(card_is_from(std::nullopt, "x", "b1"));
}

TEST(FarRecords, PictureTypesAndPaths) {
  // The ending is read without regard to case, and a name without a dot counts as its own ending,
  // so "gif" is a GIF. An unknown ending falls back to PNG.
  for (auto [name, type] : {std::pair{"a/b.JPG", "image/jpeg"}, std::pair{"x.jpeg", "image/jpeg"}, std::pair{"x.webp", "image/webp"},
                            std::pair{"x.gif", "image/gif"}, std::pair{"notes.txt", "image/png"}, std::pair{"gif", "image/gif"},
                            std::pair{"plain", "image/png"}})
    EXPECT_EQ(picture_mime_by_name(name), type) << name;
  // The step's pictures come first, then the made one. An entry without a path is skipped, and
  // "pics" that is an object instead of a list gives nothing.
  auto item = parsed(R"({"step":{"pics":[{"path":"a"},{"x":1},{"path":"b"}]},"made":{"path":"c"}})");
  EXPECT_EQ(news_picture_paths(item), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(news_picture_paths(parsed(R"({"step":{"pics":{"path":"a"}}})")).empty());
  EXPECT_TRUE(news_picture_paths(json::value("text")).empty());
}

TEST_F(FarWork, PicturesFromAnotherComputer) {
  fs::create_directories(data.path / "pictures");
  const std::string png = base64_encode("\x89PNG\r\n\x1a\n");
  // Four reasons, one error text: the type is compared with its case, "image/jpg" is not accepted
  // as a name for JPEG, "a!b=" is not base64, and the last picture has 8,000,001 bytes before
  // encoding.
  for (const auto& bad : {json::object{{"data", png}, {"mime", "image/JPEG"}}, json::object{{"data", png}, {"mime", "image/jpg"}},
                          json::object{{"data", "a!b="}, {"mime", "image/png"}},
                          json::object{{"data", base64_encode(std::string(8'000'001, 'x'))}, {"mime", "image/png"}}}) {
    auto saved = save_far_picture(*app->store, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "That picture cannot be used");
  }
  auto saved = save_far_picture(*app->store, json::object{{"data", png}, {"mime", "image/png"}});
  ASSERT_TRUE(saved) << saved.error();
  // No name was sent with the picture, so it gets this one.
  EXPECT_EQ((*saved)["name"], "Picture");
  EXPECT_EQ((*saved)["image"], "image/png");
}

TEST_F(FarWork, TheRunRecordsNewsCardsAndPictures) {
  auto run = add_run("r");
  json::value waiting = parsed(R"({"change":{"id":"c-1","state":"waiting","path":"a.txt"}})");
  // An end and a null news are no items: neither may add to the list, since "watch" counts its
  // position in it.
  run_news_sink(*far, *run, json::object{{"pane", "far:b1:p1"}, {"end", json::object{}}});
  run_news_sink(*far, *run, json::object{{"pane", "far:b1:p1"}, {"news", nullptr}});
  EXPECT_TRUE(run->state.news.empty());

  run_news_sink(*far, *run, payload(waiting));
  // The hash covers the "change" object alone, not the whole news item around it.
  EXPECT_EQ(run->state.cards.at("c-1"), sync::short_hash_text(waiting.at("change")));
  // The far section now says whose card it is; a later item of the same card does not write it again.
  EXPECT_TRUE(card_is_from(store_read(*app->store, "far"), "c-1", "b1"));
  // With the file gone, a second write of the owner would bring it back, and the store_read below
  // would find it.
  fs::remove(data.path / "far.json");
  run_news_sink(*far, *run, payload(parsed(R"({"change":{"id":"c-1","state":"done"}})")));
  // Once the card is no longer waiting its hash is emptied but the entry stays. The "decide" below
  // sends that very empty hash and still gets 409.
  EXPECT_EQ(run->state.cards.at("c-1"), "");
  EXPECT_FALSE(store_read(*app->store, "far"));
  EXPECT_TRUE(serve("decide", json::object{{"run", "r"}, {"id", "c-1"}, {"answer", "yes"}, {"hash", run->state.cards.at("c-1")}})
                  .first == 409);

  // A card first seen when already done has no hash to answer with, but its owner is recorded all
  // the same.
  run_news_sink(*far, *run, payload(parsed(R"({"change":{"id":"c-2","state":"done"}})")));
  EXPECT_EQ(run->state.cards.at("c-2"), "");
  EXPECT_TRUE(card_is_from(store_read(*app->store, "far"), "c-2", "b1"));
  // An id that is not a text makes no card, so the count stays at two, but the item itself is
  // still kept as news.
  run_news_sink(*far, *run, payload(parsed(R"({"change":{"id":7}})")));
  EXPECT_EQ(run->state.cards.size(), 2u);
  run_news_sink(*far, *run, payload(parsed(R"({"step":{"pics":[{"path":"p1"},{"path":"p2"}]},"made":{"path":"p1"}})")));
  EXPECT_EQ(run->state.pictures, (std::set<std::string, std::less<>>{"p1", "p2"}));
  // Two items for "c-1", one for "c-2", the one with id 7 and the step make five; the two payloads
  // at the start added none. Index 3 is therefore the item with id 7.
  EXPECT_EQ(run->state.news.size(), 5u);
  EXPECT_EQ(run->state.news[3], parsed(R"({"change":{"id":7}})"));
}

TEST_F(FarWork, DecideChecksTheShownCard) {
  auto run = add_run("r");
  json::value card = parsed(R"({"change":{"id":"c-1","state":"waiting"}})");
  run_news_sink(*far, *run, payload(card));
  const std::string hash = sync::short_hash_text(card.at("change"));
  const std::string stale = "That change is not waiting any more, or it is not the one that was shown. Nothing was done.";
  struct Case {
    json::object body;
    unsigned status;
    std::string error;
  };
  // Every row but the last spoils one thing. "Yes" fails on its capital letter although card and
  // hash are right; a wrong hash and an unknown card get the same 409; run "R" is not run "r". An
  // empty error means that the body is not checked.
  const Case cases[] = {
      {{{"run", "r"}, {"id", "c-1"}, {"answer", "Yes"}, {"hash", hash}}, 400, "That is not an answer"},
      {{{"run", "r"}, {"id", "c-1"}, {"answer", "yes"}, {"hash", std::string(32, '0')}}, 409, stale},
      {{{"run", "r"}, {"id", "c-9"}, {"answer", "yes"}, {"hash", hash}}, 409, stale},
      {{{"run", "R"}, {"id", "c-1"}, {"answer", "yes"}, {"hash", hash}}, 410, ""},
      {{{"run", "r"}, {"id", "c-1"}, {"answer", "all"}, {"hash", hash}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = serve("decide", c.body);
    EXPECT_EQ(status, c.status) << to_json(c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(body, (json::value(json::object{{"error", c.error}}))) << to_json(c.body);
    }
  }
  sync::Peer other;
  other.id = "c1", other.name = "Desk C";
  // The body that was just accepted gets 410 from another device, the same status as for a run
  // that does not exist. The index relies on the accepted row being the last.
  EXPECT_EQ(serve("decide", cases[4].body, other).first, 410u);
}

TEST_F(FarWork, WatchHandsOutAtMost500ItemsAndTheEndWithTheLast) {
  auto run = add_run("r");
  for (int i = 0; i < 1200; ++i) run_news_sink(*far, *run, payload(json::object{{"text", std::to_string(i)}}));
  // The run has ended before the first "watch", so a null end in a reply can only mean that more
  // items follow.
  end_run(*run, std::chrono::steady_clock::now());
  std::vector<std::size_t> sizes;
  std::vector<bool> ends;
  // The next position is the old one plus the number of items received: 0, 500 and 1000, giving
  // pages of 500, 500 and 200. The first item's text shows that no item is skipped or sent twice.
  for (std::uint64_t from = 0; from < 1200;) {
    auto [status, body] = serve("watch", json::object{{"run", "r"}, {"from", from}});
    ASSERT_EQ(status, 200u);
    const auto& news = body.at("news").as_array();
    EXPECT_EQ(news.front(), (json::value(json::object{{"text", std::to_string(from)}})));
    sizes.push_back(news.size());
    ends.push_back(!body.at("end").is_null());
    from += news.size();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(ends, (std::vector<bool>{false, false, true}));
  // A position past the last item is no error: an ended run answers with an empty list and its
  // end.
  auto [status, beyond] = serve("watch", json::object{{"run", "r"}, {"from", 5000}});
  EXPECT_EQ(beyond, parsed(R"({"news":[],"end":{}})"));
}

TEST_F(FarWork, AWaitingWatchWakesForNews) {
  auto run = add_run("r");
  auto started = std::chrono::steady_clock::now();
  auto waiting = asio::co_spawn(runtime.io(), far_server(far, "watch", json::object{{"run", "r"}}, asker), asio::use_future);
  // Gives the coroutine time to find no news and start waiting; otherwise the item could be there
  // before "watch" first looks, and no waking would be tested. The body has no "from", so it reads
  // from the first item.
  std::this_thread::sleep_for(300ms);
  run_news_sink(*far, *run, payload(json::object{{"text", "hi"}}));
  auto [status, body] = waiting.get();
  EXPECT_EQ(body, parsed(R"({"news":[{"text":"hi"}],"end":null})"));
  // The limit includes the 300 ms pause, so the reply has to follow the news promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(FarWork, PruningKeepsTheLast50EndedAndNoneOlderThanADay) {
  const auto now = std::chrono::steady_clock::now();
  // The ends lie 60 to 10 seconds back, so "e100" is the oldest of 51 and the only one over the
  // limit of 50. "going" has no end and does not count.
  for (int i = 0; i < 51; ++i) end_run(*add_run("e" + std::to_string(100 + i)), now - std::chrono::seconds(60 - i));
  auto going = add_run("going");
  {
    // Pruning changes the table of runs, so the lock is held around it. The braces end it before
    // add_run below, which takes the same lock.
    std::lock_guard hold(far->work->runs_lock);
    prune_ended(*far->work, now);
  }
  EXPECT_FALSE(far->work->runs.contains("e100"));
  EXPECT_TRUE(far->work->runs.contains("e101"));
  EXPECT_TRUE(far->work->runs.contains("going"));

  // With an empty table the limit of 50 plays no part, and age alone decides.
  far->work->runs.clear();
  // The border itself stays: a run that ended exactly 86,400 seconds ago is kept, and one a
  // nanosecond older goes.
  end_run(*add_run("day"), now - 86'400s);
  end_run(*add_run("older"), now - 86'400s - 1ns);
  end_run(*add_run("tie-b"), now - 10s);
  // Two runs with the same end time must both survive, so neither may take the other's place; with
  // "day" that makes three.
  end_run(*add_run("tie-a"), now - 10s);
  prune_ended(*far->work, now);
  EXPECT_TRUE(far->work->runs.contains("day"));
  EXPECT_FALSE(far->work->runs.contains("older"));
  EXPECT_EQ(far->work->runs.size(), 3u);
}

TEST_F(FarWork, TakingWorkAwayStopsOnlyThatDevicesOpenRuns) {
  app->engines = std::make_shared<engines::EngineState>();
  auto going = add_run("a");
  auto ended = add_run("b");
  // Stops are looked up by pane, and both runs of "b1" would have "p1". Without a pane of its own
  // the ended run would seem stopped along with the open one.
  ended->pane = "far:b1:p2";
  end_run(*ended, std::chrono::steady_clock::now());
  auto other = add_run("c", "c1");
  for (const auto& run : {going, ended, other}) engines::begin_question(*app->engines, run->pane);
  stop_runs_of_device(*far, "b1");
  EXPECT_TRUE(eventually([&] { return engines::question_stopped(*app->engines, going->pane); }));
  // That something does not happen cannot be polled for, so a wrong stop gets 300 ms to show
  // before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(engines::question_stopped(*app->engines, ended->pane));
  EXPECT_FALSE(engines::question_stopped(*app->engines, other->pane));
}

// A pane whose answer runs elsewhere: its stop fires the answer's token, its drop forgets the computer
// once, and a card answer refused there reaches the card as its "why".
TEST_F(FarWork, APaneWorkingElsewhere) {
  // The test keeps its own share of the handle, so it can still ask whether the stop was signalled
  // whatever becomes of the entry.
  auto cancel = std::make_shared<StopHandle>();
  far->work->away_answers.emplace("p1", AwayAnswer{"gone", "r", cancel});
  far->work->away_panes.emplace("p1", "gone");
  EXPECT_FALSE(far_run_of_pane(*far, "p2"));
  EXPECT_TRUE(far_run_of_pane(*far, "p1"));
  EXPECT_TRUE(cancel->signalled());
  forward_drop_pane(*far, "p1");
  EXPECT_FALSE(far->work->away_panes.contains("p1"));

  // The relay may be called from another thread, after forward_decide has returned; the one-shot
  // carries its payload back to the test.
  auto told = make_one_shot<json::value>();
  engines::NewsFn relay = [told](const json::value& payload) { told->set(payload); };
  far->work->forwarded_cards.emplace("c-1", ForwardedCard{"gone", "r", "h", "p1", relay});
  // False means that the card is not a forwarded one. True says only that the answer was taken on:
  // the refusal comes later through the relay, as news for the card's pane.
  EXPECT_FALSE(forward_decide(far, "c-2", "yes"));
  EXPECT_TRUE(forward_decide(far, "c-1", "yes"));
  auto got = asio::co_spawn(runtime.io(), OneShot<json::value>::wait(told, 5s), asio::use_future).get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, parsed(R"({"pane":"p1","news":{"change":{"id":"c-1","why":)"
                         R"("That computer is not paired any more. Pick where this chat works under the message box."}}})"));
}

TEST(FarWorkNames, PaneNames) {
  EXPECT_EQ(far_pane_name("b1", "p-1"), "far:b1:p-1");
  EXPECT_EQ(far_pane_name("b1", std::string(80, 'p')), "far:b1:" + std::string(80, 'p'));
  // One past the longest pane name, 81 characters against 80, then an underscore, an empty pane, a
  // space in the device and an empty device: each gives no name at all instead of a corrected one.
  for (auto [device, pane] : {std::pair{"b1", std::string(81, 'p')}, std::pair{"b1", std::string("p_1")}, std::pair{"b1", std::string()},
                              std::pair{"b 1", std::string("p1")}, std::pair{"", std::string("p1")}})
    EXPECT_FALSE(far_pane_name(device, pane)) << device << " " << pane;
}

}  // namespace
