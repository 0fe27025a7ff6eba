// What the phone remote keeps between its events: a phone's outbox and its bound, the cards that wait on
// the phones, and the pairing code the state shows.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/app_state.h"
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
