#pragma once
// The phone remote's shared state: the network server while it runs and the last problem of its start,
// the open pairing code and tickets, the approval cards that wait for an answer, the open phone
// connections, the phones' copy of the chat list and who started voice typing. Made once by the set-up
// step; every other holder keeps a counted reference.
//
// Each slot has a lock of its own, held for short steps that never wait; only `start_lock` is held
// across a whole start of the server. Where two are held: `serving_lock` before `code_lock`,
// `problem_lock` and the sync state's device-list lock; `phone_send_lock` before `connections_lock`.
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/commands.h"
#include "core/news.h"
#include "remote/guard.h"
#include "shell/event_batch.h"
#include "store/store.h"
#include "sync/sync.h"
#include "util/stop.h"

namespace corvella {

struct Application;

struct WaitingCard {
  std::string pane;
  json::value change;  // the "change" news item as it came
};

// The running network server.
struct Serving {
  std::string http;  // "http://<Tailscale address>:8797"
  std::string note;  // why there is no https address, when the set-up left a reason
  std::optional<std::string> https;
  asio::ip::tcp::endpoint addr;  // the listener besides loopback
  StopRef stop;                  // set once: the serve tasks stop accepting
};

struct PairingCode {
  std::string digits;
  std::chrono::steady_clock::time_point expires;
  std::uint32_t wrong = 0;
};

struct Ticket {
  std::string peer;  // the paired computer that asked for it
  std::chrono::steady_clock::time_point expires;
};

// What is queued for one phone connection: whole frame texts in order, for its one writer. It closes
// when its last sender lets go (the texts it holds then are still written), or when its writer ends;
// a text pushed after that is dropped. Pushing never waits.
class Outbox {
 public:
  explicit Outbox(const asio::any_io_executor& ex) : wake_(ex, 1) {}
  // A push that takes the queue past its bound closes it, drops what it held and calls `on_overflow`:
  // a phone whose link stalls is cut off rather than let the replies pile up (it reconnects and its
  // `load` catches it up).
  void push(std::string text);
  static constexpr std::size_t max_queued_bytes = 16u << 20;
  std::function<void()> on_overflow;  // set before the first push
  // The writer's wait: the next text, or nothing once the queue is closed and empty.
  asio::awaitable<std::optional<std::string>> next();
  // The writer has ended: nothing more is kept.
  void close();
  // Closed and its writer woken, from any thread: once shut, letting go of a sender touches nothing of
  // the runtime, so that what is torn down with it cannot reach a stopped service.
  void shut();
  // A copy of what waits to be written.
  std::deque<std::string> queued();

 private:
  friend class OutboxSender;
  void wake() { wake_.try_send(boost::system::error_code{}); }
  std::mutex lock_;
  std::deque<std::string> texts_;
  std::size_t bytes_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// One sending end of an outbox; the queue stays open while any copy lives.
class OutboxSender {
 public:
  OutboxSender() = default;
  explicit OutboxSender(std::shared_ptr<Outbox> box);
  OutboxSender(const OutboxSender& other) : OutboxSender(other.box_) {}
  OutboxSender(OutboxSender&& other) noexcept = default;
  OutboxSender& operator=(OutboxSender other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~OutboxSender();
  void push(std::string text) const {
    if (box_) box_->push(std::move(text));
  }
  explicit operator bool() const { return box_ != nullptr; }

 private:
  std::shared_ptr<Outbox> box_;
};

// A phone session from its start until it has ended, for the program's exit: its outbox, and how to cut
// its link at once.
struct LiveSession {
  std::weak_ptr<Outbox> box;
  std::function<void()> cut;
};

struct PhoneConnection {
  std::string device;
  OutboxSender out;
  StopRef end;
};

struct ChatMirror {
  std::vector<std::string> order;
  json::value live;
  std::map<std::string, json::value, std::less<>> chats;
};

// Who started voice typing: this computer, or one phone connection by its number.
struct VoiceListener {
  bool phone = false;
  std::uint64_t connection = 0;
};

// A lock with one holder whose waiters queue and yield instead of blocking their thread.
class AsyncLock {
 public:
  // The waiters resume on their own executors; the channel's own is only a default.
  AsyncLock() : slot_(asio::system_executor(), 1) {}
  asio::awaitable<void> lock() { co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

struct RemoteState {
  std::weak_ptr<Application> app;
  StoreHandle store;
  std::atomic<bool> closing{false};  // the program is ending: no start, no new call
  std::shared_ptr<sync::Sync> sync;
  // The call whose turn of the switch stands, under sync->device_list_lock with the switch itself.
  std::uint64_t switch_order = 0;
  std::mutex serving_lock;
  std::optional<Serving> serving;
  std::mutex problem_lock;
  std::optional<std::string> problem;
  AsyncLock start_lock;
  // Our Tailscale Serve setting may be in place: set when a set-up made it, also for a server that an
  // off stopped while it was being made, so that whatever ends the server next ends it too.
  std::atomic<bool> https_serve_made{false};
  std::mutex code_lock;
  std::optional<PairingCode> code;
  std::mutex cards_lock;
  std::map<std::string, WaitingCard, std::less<>> waiting_cards;  // change id -> its card
  std::mutex tickets_lock;
  std::map<std::string, Ticket, std::less<>> tickets;
  std::mutex connections_lock;
  std::map<std::uint64_t, PhoneConnection> connections;
  std::atomic<std::uint64_t> next_connection{1};
  // The answers' news on its way to the phones, a frame at a time as to the windows: a long answer is
  // tens of thousands of pieces, and one socket message each costs the phone more than the pieces do.
  EventBatch phone_news;
  // Held from a take of `phone_news` until its message is queued, so that two takes never cross.
  std::mutex phone_send_lock;
  std::mutex live_lock;
  std::condition_variable live_ended;
  std::map<std::uint64_t, LiveSession> live;  // connection number -> its session, until it has ended
  std::mutex mirror_lock;
  std::optional<ChatMirror> mirror;
  // While a start reads its copy from the store: the deltas that came meanwhile, with whether each came
  // from the main window, merged into the copy once it is placed.
  std::optional<std::vector<std::pair<json::value, bool>>> mirror_waiting;
  std::mutex voice_lock;
  VoiceListener voice_listener;
  // Stops the runs a device started here; handed down at set-up by the other computers' work.
  std::function<void(std::string_view)> stop_runs_of_device;
  // Answers one POST "/work/{what}" of a paired computer whose "work" permission is on, given its whole
  // body: a status and the JSON body of the answer. Handed down at set-up by the other computers' work;
  // unset, every kind is "No such thing".
  std::function<asio::awaitable<std::pair<unsigned, json::value>>(std::string what, sync::Peer requester, std::string body)>
      work_route;
  // Answers POST "/sync/{what}" with the path's segment, the request's headers and its whole body;
  // handed down at set-up by the other computers' sync.
  std::function<asio::awaitable<Answer>(std::string, http::Headers, std::string)> sync_route;
};

// The one sender of "reply": keeps the waiting cards up to date from the payload, sends it as the
// "reply" event to every window, then queues the same payload for every open phone connection. The
// phones get a frame's payloads in one message: {"ev": "reply", "data": payload} for a lone one,
// {"ev": "replies", "data": [payload, ...]} for several, in the order they came. Never waits on a phone.
void relay_reply_event(Application& app, const json::value& payload);
// The reply sink of one run, whose body is relay_reply_event.
engines::NewsFn reply_sink(std::shared_ptr<Application> app);

// {"ev": event, "data": payload} queued once for each open phone connection but `except`, after the
// answers' news gathered so far; no text is built while none is open.
void push_to_phones(RemoteState& remote, std::string_view event, const json::value& payload,
                    std::optional<std::uint64_t> except = std::nullopt);

// The card bookkeeping alone: an "end" drops the pane's cards; a "change" with "state" "waiting" adds or
// replaces the card under its "id", any other state removes that card, and one without a state leaves it.
void note_reply_for_phones(RemoteState& remote, const json::value& payload);

// The `waiting_card` command: the card that waits under the id, with its "diff", or null.
Result<json::value> waiting_card(Context& ctx);

// {"ev": name, "data": payload}, compact: what a phone is sent.
std::string push_text(std::string_view event, const json::value& payload);
// The event to the window labelled "main" only; nothing when there is none.
void emit_to_main(Application& app, std::string_view event, const json::value& payload);
// "remote" {"what": "state", "serving"} to the main window.
void emit_remote_state(RemoteState& remote);
// Each open phone connection of the device gets "bye" with the reason and ends.
void close_device_connections(RemoteState& remote, std::string_view device, std::string_view reason);
// The saved switch "Let my devices connect".
bool remote_switch_on(sync::Sync& sync);
// {"id", "name", "added", "seen", "may"} of one phone or browser.
json::object browser_device_entry(const sync::Peer& peer);
// {on, serving, http, https, note, problem, devices, code}.
json::object remote_state_json(RemoteState& remote);
Result<json::value> remote_state(Context& ctx);

}  // namespace corvella
