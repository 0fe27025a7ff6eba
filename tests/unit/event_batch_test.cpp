#include "shell/event_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "test_support.h"

namespace corvella {
namespace {

json::value piece(std::string_view pane, std::string_view text) {
  return json::object{{"pane", pane}, {"news", json::object{{"text", text}}}};
}
Delivery reply(const json::value& payload) { return {"reply", json::serialize(payload), std::nullopt}; }

// Each step adds one event; the frame's deliveries are what the page hears, in order.
TEST(EventBatch, AFrameKeepsTheOrderOfEveryKindAndPaneAndJoinsOnlyNeighbouringPieces) {
  const json::value step = json::object{{"pane", "p1"}, {"news", json::object{{"step", json::object{{"id", 1}, {"kind", "read"}}}}}};
  const json::value end = json::object{{"pane", "p1"}, {"end", json::object{{"tokens", 9}}}};
  const json::value team = json::object{{"jobs", json::array{}}};
  EventBatch batch;
  EXPECT_EQ(batch.add("reply", piece("p1", "Hel"), std::nullopt), FrameStart::at_once);
  EXPECT_EQ(batch.add("reply", piece("p1", "lo "), std::nullopt), FrameStart::also_now);
  batch.add("reply", step, std::nullopt);
  batch.add("reply", piece("p1", "after"), std::nullopt);
  batch.add("reply", piece("p2", "other"), std::nullopt);
  batch.add("reply", piece("p1", " pane"), std::nullopt);
  batch.add("team", team, std::nullopt);
  batch.add("reply", piece("p1", " on"), std::nullopt);
  batch.add("reply", piece("p1", "ly"), "main");
  batch.add("reply", piece("p1", "!"), std::nullopt);
  batch.add("reply", end, std::nullopt);
  std::vector<Delivery> want = {
      reply(piece("p1", "Hello ")), reply(step), reply(piece("p1", "after")), reply(piece("p2", "other")),
      reply(piece("p1", " pane")), {"team", json::serialize(team), std::nullopt}, reply(piece("p1", " on")),
      {"reply", json::serialize(piece("p1", "ly")), "main"}, reply(piece("p1", "!")), reply(end),
  };
  EXPECT_EQ(batch.take_frame(), want);
  EXPECT_TRUE(batch.take_frame().empty());
}

// A piece is joined to the one before only where the page reads the joined text as the two: after a
// step it drops the leading white space of the text that comes next, so a piece of white space only
// must stay apart.
TEST(EventBatch, PiecesOfWhiteSpaceOnlyAndPiecesWithMoreStayApart) {
  struct Case {
    std::string first, second;
    bool joined;
  } cases[] = {
      {"Hel", "lo", true},           {" a", "  ", true},       {"", " x", true},
      {"é", "x", true},              {"\xF0\x9F\x99\x82", " x", true},
      {"  ", "x", false},            {"\n\t\r\v\f", "x", false},  {"\xC2\xA0", "x", false},
      {"\xE3\x80\x80", "x", false},  {"\xE2\x80\xA8", "x", false}, {"\xEF\xBB\xBF", "x", false},
      {"\xE2\x80\x8A", "x", false},  {"\xE2\x80\x8B", "x", true},  // a zero-width space is no white space to the page
      {"\xC2", "x", true},            // a broken character is something
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EventBatch batch;
    batch.add("reply", piece("p", c.first), std::nullopt);
    batch.add("reply", piece("p", c.second), std::nullopt);
    std::vector<Delivery> want = c.joined ? std::vector{reply(piece("p", c.first + c.second))}
                                          : std::vector{reply(piece("p", c.first)), reply(piece("p", c.second))};
    EXPECT_EQ(batch.take_frame(), want);
  }
  // Only a bare text piece joins: one with more in its news, or news that is not an object, stays whole.
  const json::value more = json::object{{"pane", "p"}, {"news", json::object{{"text", "b"}, {"tokens", 3}}}};
  const json::value odd = json::object{{"pane", "p"}, {"news", "c"}};
  const json::value extra = json::object{{"pane", "p"}, {"news", json::object{{"text", "d"}}}, {"from", "x"}};
  EventBatch batch;
  for (const auto* v : {&more, &odd, &extra}) {
    batch.add("reply", piece("p", "a"), std::nullopt);
    batch.add("reply", *v, std::nullopt);
  }
  batch.add("news", piece("p", "e"), std::nullopt);
  batch.add("news", piece("p", "f"), std::nullopt);
  EXPECT_EQ(batch.take_frame(), (std::vector{reply(piece("p", "a")), reply(more), reply(piece("p", "a")), reply(odd),
                                             reply(piece("p", "a")), reply(extra),
                                             Delivery{"news", json::serialize(piece("p", "e")), std::nullopt},
                                             Delivery{"news", json::serialize(piece("p", "f")), std::nullopt}}));
}

// The frame is set going by its first event and ends at its take: an end that comes within it goes with
// it, never a frame later. A delivery made meanwhile leaves the frame going, so no second one starts.
TEST(EventBatch, AFrameStartsWithItsFirstEventAndItsEndGoesWithIt) {
  EventBatch batch;
  const json::value end = json::object{{"pane", "p"}, {"end", json::object{}}};
  const auto t0 = EventBatch::Clock::now();
  // A frame that held an event back: the next one follows a busy frame and is gathered whole.
  for (int i = 0; i <= EventBatch::at_once_events; ++i)
    if (batch.add("team", json::object{{"i", i}}, std::nullopt, t0) != FrameStart::none) batch.take_now();
  EXPECT_EQ(batch.take_frame(t0).size(), 1U);
  EXPECT_EQ(batch.add("reply", piece("p", "a"), std::nullopt, t0), FrameStart::frame);
  EXPECT_EQ(batch.take_now(), std::vector{reply(piece("p", "a"))});
  EXPECT_EQ(batch.add("reply", piece("p", "b"), std::nullopt, t0), FrameStart::none);
  EXPECT_EQ(batch.add("reply", end, std::nullopt, t0), FrameStart::none);
  EXPECT_EQ(batch.take_frame(), (std::vector{reply(piece("p", "b")), reply(end)}));
  EXPECT_TRUE(batch.take_frame().empty());
  EXPECT_NE(batch.add("reply", piece("p", "c"), std::nullopt), FrameStart::none);
}

// A frame's first event goes at once when the frame before ended a frame or more ago, and so do the next
// few, so a lone event or a short burst (a page's start and end of loading) never waits; the rest of the
// frame is gathered. Under a stream, where each frame starts right after the one before, the frame waits.
TEST(EventBatch, AnEventAfterAQuietFrameGoesAtOnceAndSoDoTheNextFew) {
  EventBatch batch;
  const auto t0 = EventBatch::Clock::now();
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_EQ(batch.add("browser", json::object{{"pane", "p"}}, std::nullopt, at(0)), FrameStart::at_once);
  for (int i = 1; i < EventBatch::at_once_events; ++i)
    EXPECT_EQ(batch.add("browser", json::object{{"pane", "p"}, {"i", i}}, std::nullopt, at(i)), FrameStart::also_now);
  EXPECT_EQ(batch.add("reply", piece("p", "a"), std::nullopt, at(5)), FrameStart::none);
  batch.take_frame(at(16));
  EXPECT_EQ(batch.add("reply", piece("p", "b"), std::nullopt, at(17)), FrameStart::frame);
  EXPECT_EQ(batch.add("reply", piece("p", "c"), std::nullopt, at(18)), FrameStart::none);
  batch.take_frame(at(33));
  EXPECT_EQ(batch.add("reply", piece("p", "d"), std::nullopt, at(49)), FrameStart::at_once);
  EXPECT_EQ(batch.add("reply", piece("p", "e"), std::nullopt, at(50)), FrameStart::also_now);
  // Both went at once, so the frame's take finds nothing held back: an event right after it is no stream.
  EXPECT_EQ(batch.take_now(), std::vector{reply(piece("p", "de"))});
  EXPECT_TRUE(batch.take_frame(at(65)).empty());
  EXPECT_EQ(batch.add("browser", json::object{{"pane", "p"}}, std::nullopt, at(66)), FrameStart::at_once);
}

// Panes streaming from their own threads while frames are taken: each pane's text arrives whole and in
// order, and exactly one event of each frame reports it as the frame's first.
TEST(EventBatch, PanesOnThreadsOfTheirOwnKeepTheirText) {
  EventBatch batch;
  constexpr int panes = 4, pieces = 3000;
  std::atomic<int> firsts{0}, done{0};
  std::vector<std::thread> senders;
  senders.reserve(panes);
  for (int p = 0; p < panes; ++p)
    senders.emplace_back([&, p] {
      for (int i = 0; i < pieces; ++i)
        if (auto start = batch.add("reply", piece("p" + std::to_string(p), std::to_string(i) + ","), std::nullopt);
            start == FrameStart::frame || start == FrameStart::at_once)
          ++firsts;
      ++done;
    });
  std::map<std::string, std::string> heard;
  int frames = 0;
  auto hear = [&](const std::vector<Delivery>& frame) {
    for (const auto& d : frame) {
      auto payload = test::parsed(d.payload);
      heard[std::string(*text_member(payload, "pane"))] += std::string(*text_member(*member(payload, "news"), "text"));
    }
  };
  while (done < panes) {
    if (firsts > frames) {
      hear(batch.take_frame());
      ++frames;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : senders) t.join();
  hear(batch.take_frame());
  EXPECT_LE(firsts.load(), frames + 1);
  std::string want;
  for (int i = 0; i < pieces; ++i) want += std::to_string(i) + ",";
  ASSERT_EQ(heard.size(), std::size_t{panes});
  for (const auto& [pane, text] : heard) EXPECT_EQ(text, want) << pane;
}

// The script makes the page's delivery calls with the texts as they were, whatever they hold.
TEST(EventBatch, TheScriptHandsThePageEachDeliveryAsItWas) {
  ASSERT_FALSE(test::node_program().empty());
  std::vector<Delivery> deliveries = {
      {"reply", json::serialize(piece("p", "quote \" back \\ line \n \u2028 </script> ünï 🙂")), std::nullopt},
      {"team", "{\"a\":[1,null]}", "main"},
  };
  test::TempDir dir;
  std::string script = "const heard = []; const window = { __CORVELLA_INTERNALS__: { deliver: (e, p, t) => heard.push([e, p, t]) } };" +
                       delivery_script(deliveries) + "; console.log(JSON.stringify(heard));";
  test::put(dir.path / "page.js", script);
  test::Helper node({test::node_program().string(), (dir.path / "page.js").string()}, {.out = dir.path / "out"});
  std::string out;
  for (int waited = 0; waited < 1000 && !out.ends_with('\n'); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = test::read_file(dir.path / "out");
  }
  auto heard = parse_json(out);
  ASSERT_TRUE(heard) << out;
  json::array want;
  for (const auto& d : deliveries)
    want.push_back(json::array{json::string(d.event), json::string(d.payload), d.target ? json::value(*d.target) : nullptr});
  EXPECT_EQ(*heard, json::value(want));
}

}  // namespace
}  // namespace corvella
