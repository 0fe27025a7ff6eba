// What the phone remote keeps between its events: a phone's outbox and its bound, the cards that wait on
// the phones, and the pairing code the state shows.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/app_state.h"
#include "core/application.h"
#include "remote/remote.h"
#include "test_support.h"
#include "util/text.h"

namespace corvella {
namespace {

TEST(Outbox, AQueuePastItsBoundIsClosedOnceWhileOneThatIsWrittenNeverIs) {
  boost::asio::io_context io;
  const std::string megabyte(1u << 20, 'x');

  // A writer that keeps up: the bound counts what waits, not what went through.
  auto kept = std::make_shared<Outbox>(io.get_executor());
  int kept_overflows = 0;
  kept->on_overflow = [&] { ++kept_overflows; };
  OutboxSender keeper(kept);
  for (int i = 0; i < 40; ++i) {
    keeper.push(megabyte);
    auto text = boost::asio::co_spawn(io, kept->next(), boost::asio::use_future);
    io.run();
    io.restart();
    ASSERT_EQ(text.get(), megabyte);
  }
  EXPECT_EQ(kept_overflows, 0);

  // A stalled one: at the seventeenth megabyte everything is dropped, and later pushes are too.
  auto stalled = std::make_shared<Outbox>(io.get_executor());
  int overflows = 0;
  stalled->on_overflow = [&] { ++overflows; };
  OutboxSender sender(stalled);
  for (int i = 0; i < 16; ++i) sender.push(megabyte);
  EXPECT_EQ(stalled->queued().size(), 16u);
  EXPECT_EQ(overflows, 0);
  sender.push("y");
  EXPECT_TRUE(stalled->queued().empty());
  EXPECT_EQ(overflows, 1);
  sender.push(megabyte);
  EXPECT_TRUE(stalled->queued().empty());
  EXPECT_EQ(overflows, 1);
  auto end = boost::asio::co_spawn(io, stalled->next(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(end.get(), std::nullopt);
}

TEST(WaitingCards, OnlyAStateOtherThanWaitingTakesACardOff) {
  struct Case {
    const char* change;
    bool still_waiting;
  };
  const Case cases[] = {
      {R"({"id":"k","state":"done"})", false},
      {R"({"id":"k","state":"refused"})", false},
      {R"({"id":"k","why":"The other computer said no"})", true},  // a forwarded answer that was refused
      {R"({"id":"k","state":null})", true},
      {R"({"id":"k","state":"waiting"})", true},
  };
  for (const auto& c : cases) {
    RemoteState remote;
    note_reply_for_phones(remote, *parse_json(R"({"pane":"a","news":{"change":{"id":"k","state":"waiting"}}})"));
    note_reply_for_phones(remote, json::object{{"pane", "a"}, {"news", json::object{{"change", *parse_json(c.change)}}}});
    EXPECT_EQ(remote.waiting_cards.contains("k"), c.still_waiting) << c.change;
  }
}

// A stream of reply pieces reaches each phone as a few messages that carry every payload in the order the
// run sent them, and a phone whose link stalls is cut off at its bound while the other gets all of it.
TEST(PhoneNews, AFramesPiecesGoInOneMessageInOrderAndAStalledPhoneHoldsNoOther) {
  HeadlessShell shell;
  Runtime runtime{2, 2};
  auto app = std::make_shared<Application>(shell, runtime, false);
  auto remote = std::make_shared<RemoteState>();
  remote->app = app;
  app->registry.put(remote);
  auto reading = std::make_shared<Outbox>(runtime.io().get_executor());
  auto stalled = std::make_shared<Outbox>(runtime.io().get_executor());
  std::atomic<int> cut{0};
  stalled->on_overflow = [&] { ++cut; };
  remote->connections.emplace(1, PhoneConnection{"a", OutboxSender(reading), std::make_shared<StopHandle>()});
  remote->connections.emplace(2, PhoneConnection{"b", OutboxSender(stalled), std::make_shared<StopHandle>()});

  // The reading phone's writer: every message, as it comes.
  std::mutex lock;
  std::vector<std::string> messages;
  auto reader = boost::asio::co_spawn(runtime.io(), [&]() -> boost::asio::awaitable<void> {
    while (auto text = co_await reading->next()) {
      std::lock_guard hold(lock);
      messages.push_back(std::move(*text));
    }
  }, boost::asio::use_future);

  const std::string piece(400, 'w');
  constexpr int pieces = 50000;  // 20 MB: past the stalled phone's bound
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < pieces; ++i)
    relay_reply_event(*app, json::object{{"pane", "p"}, {"news", json::object{{"text", piece + std::to_string(i)}}}});
  relay_reply_event(*app, json::object{{"pane", "p"}, {"end", json::object{}}});
  const auto sent_in = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * EventBatch::frame_ms));
  {
    std::lock_guard hold(remote->connections_lock);
    remote->connections.clear();  // the senders let go: the reader ends after the last message
  }
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<json::value> heard;
  for (const auto& text : messages) {
    auto frame = parse_json(text);
    ASSERT_TRUE(frame && frame->is_object()) << text;
    const auto& ev = frame->at("ev");
    if (ev == "reply") {
      heard.push_back(frame->at("data"));
    } else {
      ASSERT_EQ(ev, "replies") << text;
      for (const auto& payload : frame->at("data").as_array()) heard.push_back(payload);
    }
  }
  ASSERT_EQ(heard.size(), pieces + 1u);
  for (int i = 0; i < pieces; ++i) ASSERT_EQ(std::string_view(heard[i].at("news").at("text").as_string()), piece + std::to_string(i)) << i;
  EXPECT_TRUE(heard.back().as_object().contains("end"));
  // One message a frame, plus the few of a burst's start that go at once.
  const auto frames = std::chrono::duration_cast<std::chrono::milliseconds>(sent_in).count() / EventBatch::frame_ms + 2;
  EXPECT_LE(messages.size(), static_cast<std::size_t>(frames * 2 + EventBatch::at_once_events))
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(sent_in).count() << " ms";
  EXPECT_EQ(cut, 1);
  EXPECT_TRUE(stalled->queued().empty());
}

TEST(RemoteStateJson, ACodeThatRanOutIsNotShown) {
  test::KeyHome keys;
  App app;
  test::make_app_state(app, keys.data.path);
  RemoteState remote;
  remote.store = app.store;
  remote.sync = sync::start_sync(keys.data.path, app.store);
  const auto now = std::chrono::steady_clock::now();
  remote.code = PairingCode{"123456", now + std::chrono::minutes(1), 0};
  auto open = remote_state_json(remote);
  ASSERT_TRUE(open["code"].is_object()) << to_json(open);
  EXPECT_EQ(open["code"].at("digits"), "123456");
  remote.code->expires = now - std::chrono::seconds(1);
  EXPECT_TRUE(remote_state_json(remote)["code"].is_null());
}

}  // namespace
}  // namespace corvella
