/*
 * Carries news and events to the open phones through a queue for each connection, and reports the
 * phone server's state as JSON. A payload first updates the waiting cards, then goes to the
 * windows, then into one batch shared by the phones; an immediate send or a frame timer takes that
 * batch, builds one text and copies it into each connection's Outbox. A writer drains an Outbox
 * with next(), and the count of living OutboxSender objects tells it when no more can come. Batch
 * takes happen under phone_send_lock with connections_lock inside it, which keeps messages in
 * order.
 */
#include "remote/remote.h"

#include <boost/asio/steady_timer.hpp>

#include "core/application.h"
#include "remote/pairing_code.h"

namespace corvella {

void note_reply_for_phones(RemoteState& remote, const json::value& payload) {
  if (!payload.is_object()) return;
  const auto& o = payload.get_object();
  auto pane = text_member(payload, "pane");
  std::lock_guard hold(remote.cards_lock);
  if (o.contains("end")) {
    if (!pane) return;
    // Cards are keyed by change id, not by pane, so the end of one pane has to look through the
    // whole map and may drop several.
    std::erase_if(remote.waiting_cards, [&](const auto& entry) { return entry.second.pane == *pane; });
    return;
  }
  const json::value* news = member(payload, "news");
  const json::value* change = news ? member(*news, "change") : nullptr;
  if (!change) return;
  auto id = text_member(*change, "id");
  if (!id) return;
  // A change without a state (a refused answer's "why") leaves the card waiting.
  auto state = text_member(*change, "state");
  if (!state) return;
  if (*state == "waiting") {
    // A card that came without a pane is kept under an empty pane name: the end of a named pane
    // leaves it, and a later state for its id removes it.
    remote.waiting_cards.insert_or_assign(std::string(*id), WaitingCard{std::string(pane.value_or("")), *change});
  } else if (auto it = remote.waiting_cards.find(*id); it != remote.waiting_cards.end()) {
    remote.waiting_cards.erase(it);
  }
}

Result<json::value> waiting_card(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  std::lock_guard hold(remote->cards_lock);
  auto it = remote->waiting_cards.find(ctx.text("id"));
  if (it == remote->waiting_cards.end()) return json::value(nullptr);
  // Copied while the lock is held, so the answer stays whole if the card is settled right after.
  return it->second.change;
}

void Outbox::push(std::string text) {
  bool overflowed = false;
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
    bytes_ += text.size();
    // The new text is already counted here. With 16,777,210 bytes queued, a text of 6 reaches the
    // bound exactly and is kept; one of 7 closes the queue.
    if (bytes_ <= max_queued_bytes) {
      texts_.push_back(std::move(text));
    } else {
      overflowed = closed_ = true;
      texts_.clear();
      bytes_ = 0;
    }
  }
  wake();
  // Called after lock_ is released, because a callback that calls close() or shut() takes it
  // again. The senders below push while holding connections_lock, so the callback must not take
  // that one.
  if (overflowed && on_overflow) on_overflow();
}

asio::awaitable<std::optional<std::string>> Outbox::next() {
  // The channel holds one wake, so several pushes may leave a single one, and a wake may outlast
  // the text it was sent for. The queue itself is therefore looked at again after each wake.
  for (;;) {
    {
      std::lock_guard hold(lock_);
      if (!texts_.empty()) {
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        bytes_ -= text.size();
        co_return text;
      }
      // Tested only after the texts, so what the last sender left is still handed out. The first
      // sender must exist before the writer starts, or an empty queue ends it here at once.
      if (senders_ == 0 || closed_) co_return std::nullopt;
    }
    // A push or the last sender's leave between the look and this wait left its wake in the channel.
    co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

// Wakes nobody, so it suits the writer itself; a writer waiting in next() is ended from elsewhere
// with shut().
void Outbox::close() {
  std::lock_guard hold(lock_);
  closed_ = true;
  texts_.clear();
  bytes_ = 0;
}

void Outbox::shut() {
  close();
  wake();
}

std::deque<std::string> Outbox::queued() {
  std::lock_guard hold(lock_);
  return texts_;
}

// Copies are counted because the copy constructor comes through here; a move only hands the
// pointer over. One sender copied and then moved takes senders_ from 1 to 2 and leaves it at 2.
OutboxSender::OutboxSender(std::shared_ptr<Outbox> box) : box_(std::move(box)) {
  if (!box_) return;
  std::lock_guard hold(box_->lock_);
  ++box_->senders_;
}

OutboxSender::~OutboxSender() {
  if (!box_) return;
  {
    std::lock_guard hold(box_->lock_);
    if (--box_->senders_ != 0 || box_->closed_) return;
  }
  box_->wake();
}

namespace {

// One message for a frame's reply payloads, each as the windows got it.
std::string news_text(const std::vector<Delivery>& news) {
  if (news.size() == 1) return R"({"ev":"reply","data":)" + news.front().payload + "}";
  // 32 covers the 26 characters of the wrapper, and each payload adds one for its comma: payloads
  // of 10 and 20 bytes reserve 64 and use 57.
  std::size_t size = 32;
  for (const auto& d : news) size += d.payload.size() + 1;
  std::string text;
  text.reserve(size);
  text += R"({"ev":"replies","data":[)";
  for (std::size_t i = 0; i < news.size(); ++i) {
    if (i != 0) text += ',';
    text += news[i].payload;
  }
  text += "]}";
  return text;
}

void send_phone_news(RemoteState& remote, bool frame_over) {
  std::lock_guard order(remote.phone_send_lock);
  auto news = frame_over ? remote.phone_news.take_frame() : remote.phone_news.take_now();
  if (news.empty()) return;
  std::lock_guard hold(remote.connections_lock);
  std::optional<std::string> text;
  for (auto& [number, connection] : remote.connections) {
    if (!text) text = news_text(news);
    connection.out.push(*text);
  }
}

void queue_for_phones(Application& app, const std::shared_ptr<RemoteState>& remote, const json::value& payload) {
  {
    // Released before send_phone_news, which takes phone_send_lock first and then this same mutex.
    std::lock_guard hold(remote->connections_lock);
    if (remote->connections.empty()) return;
  }
  // Not "reply": the batch would join text pieces, and the phones get the payloads as they came.
  const FrameStart start = remote->phone_news.add("news", payload, std::nullopt);
  if (start == FrameStart::at_once || start == FrameStart::also_now) send_phone_news(*remote, false);
  // at_once has sent and also starts a timer, also_now has sent and starts none, and frame only
  // starts one.
  if (start != FrameStart::frame && start != FrameStart::at_once) return;
  auto timer = std::make_shared<asio::steady_timer>(app.runtime.io(), std::chrono::milliseconds(EventBatch::frame_ms));
  // The handler owns the timer, since destroying it on return would cancel the wait. It holds the
  // state weakly, so a pending frame does not keep it alive.
  timer->async_wait([timer, weak = std::weak_ptr(remote)](boost::system::error_code error) {
    if (error) return;
    if (auto held = weak.lock()) send_phone_news(*held, true);
  });
}

}  // namespace

void relay_reply_event(Application& app, const json::value& payload) {
  auto remote = app.state<RemoteState>();
  // Noted before the event goes out, so a window that reacts by asking for the card finds it.
  if (remote) note_reply_for_phones(*remote, payload);
  app.shell.emit("reply", payload);
  if (remote) queue_for_phones(app, remote, payload);
}

engines::NewsFn reply_sink(std::shared_ptr<Application> app) {
  return [app = std::move(app)](const json::value& payload) { relay_reply_event(*app, payload); };
}

void push_to_phones(RemoteState& remote, std::string_view event, const json::value& payload,
                    std::optional<std::uint64_t> except) {
  // The news gathered so far goes first: what a phone hears keeps the order it was said in.
  std::lock_guard order(remote.phone_send_lock);
  auto news = remote.phone_news.take_now();
  std::lock_guard hold(remote.connections_lock);
  std::optional<std::string> before, text;
  for (auto& [number, connection] : remote.connections) {
    if (!news.empty()) {
      if (!before) before = news_text(news);
      connection.out.push(*before);
    }
    // Comes after the news: that has left the batch, so the excepted connection must get it here
    // too. With no exception given, no number matches.
    if (number == except) continue;
    if (!text) text = push_text(event, payload);
    connection.out.push(*text);
  }
}

std::string push_text(std::string_view event, const json::value& payload) {
  return to_json(json::object{{"ev", event}, {"data", payload}});
}

void emit_to_main(Application& app, std::string_view event, const json::value& payload) {
  app.shell.emit(event, payload, std::string_view("main"));
}

void emit_remote_state(RemoteState& remote) {
  bool serving = false;
  {
    std::lock_guard hold(remote.serving_lock);
    serving = remote.serving.has_value();
  }
  if (auto app = remote.app.lock()) emit_to_main(*app, "remote", json::object{{"what", "state"}, {"serving", serving}});
}

void close_device_connections(RemoteState& remote, std::string_view device, std::string_view reason) {
  std::vector<PhoneConnection> ending;
  {
    std::lock_guard hold(remote.connections_lock);
    for (auto it = remote.connections.begin(); it != remote.connections.end();) {
      if (it->second.device != device) {
        ++it;
        continue;
      }
      // Queued before the sender is let go, because an open queue still delivers what it holds
      // when its last sender leaves.
      it->second.out.push(push_text("bye", json::value(reason)));
      ending.push_back(std::move(it->second));
      it = remote.connections.erase(it);
    }
  }
  // Outside the lock: the senders let go here, and the sessions see their end.
  for (auto& connection : ending) connection.end->signal();
}

bool remote_switch_on(sync::Sync& sync) {
  std::lock_guard hold(sync.device_list_lock);
  return sync.device_list.on;
}

json::object browser_device_entry(const sync::Peer& peer) {
  return {{"id", peer.id}, {"name", peer.name}, {"added", peer.added}, {"seen", peer.seen}, {"may", sync::may_json(peer.may)}};
}

json::object remote_state_json(RemoteState& remote) {
  // Held to the end, so the server fields describe one server and the pointer given to
  // pairing_code_json stays valid.
  std::lock_guard serving(remote.serving_lock);
  json::array devices;
  {
    // This scope must close before remote_switch_on, which locks the same mutex.
    std::lock_guard hold(remote.sync->device_list_lock);
    for (const auto& peer : remote.sync->device_list.peers)
      if (peer.kind == "browser") devices.emplace_back(browser_device_entry(peer));
  }
  json::object out;
  out["on"] = remote_switch_on(*remote.sync);
  out["serving"] = remote.serving.has_value();
  out["http"] = remote.serving ? json::value(remote.serving->http) : json::value(nullptr);
  out["https"] = remote.serving && remote.serving->https ? json::value(*remote.serving->https) : json::value(nullptr);
  out["note"] = remote.serving ? remote.serving->note : std::string();
  {
    std::lock_guard hold(remote.problem_lock);
    out["problem"] = remote.problem ? json::value(*remote.problem) : json::value(nullptr);
  }
  out["devices"] = std::move(devices);
  std::optional<std::string> digits;
  {
    std::lock_guard hold(remote.code_lock);
    // An expired code is reported as null even while it is still stored.
    if (remote.code && remote.code->expires > std::chrono::steady_clock::now()) digits = remote.code->digits;
  }
  out["code"] = digits ? json::value(pairing_code_json(remote, *digits, remote.serving ? &*remote.serving : nullptr))
                       : json::value(nullptr);
  return out;
}

Result<json::value> remote_state(Context& ctx) { return json::value(remote_state_json(*ctx.state<RemoteState>())); }

}  // namespace corvella
