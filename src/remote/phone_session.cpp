#include "remote/phone_session.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <random>
#include <tuple>

#include "core/application.h"
#include "remote/chat_exchange.h"
#include "remote/phone_commands.h"
#include "util/asio_frames.h"
#include "voice/whisper.h"

namespace corvella {

namespace {

using boost::system::error_code;
namespace websocket = boost::beast::websocket;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto writer_wait = std::chrono::seconds(5);
constexpr const char* incomplete_chat_text = "That chat is not complete";
// A phone's calls that run at once; past them its socket is read no further until one ends.
constexpr std::size_t calls_in_flight = 8;

struct Incoming {
  error_code failed;
  bool text = false;
  std::string data;
};
using Inbox = asio::experimental::concurrent_channel<void(error_code, Incoming)>;
// The free places for calls, one held value each: a call takes one and gives it back when it ends.
using Slots = asio::experimental::concurrent_channel<void(error_code)>;

Incoming incoming(const PhoneSocket& socket, error_code failed, const boost::beast::flat_buffer& buffer) {
  return Incoming{failed, socket.got_text(), failed ? std::string() : boost::beast::buffers_to_string(buffer.data())};
}

// The read half: one message at a time into the session's inbox, until a read fails or the session has
// stopped listening.
asio::awaitable<void> read_messages(std::shared_ptr<PhoneSocket> socket, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    boost::beast::flat_buffer buffer;
    auto [failed, size] = co_await socket->async_read(buffer, tuple);
    auto [closed] = co_await inbox->async_send(error_code{}, incoming(*socket, failed, buffer), tuple);
    if (closed || failed) co_return;
  }
}

// The write half: each queued text as one text message, flushed before the next; once the queue is
// closed and empty, or a send fails, a Close frame without a code.
asio::awaitable<void> connection_writer(std::shared_ptr<PhoneSocket> socket, std::shared_ptr<Outbox> box) {
  for (;;) {
    auto text = co_await box->next();
    if (!text) break;
    socket->text(true);
    auto [failed, size] = co_await socket->async_write(asio::buffer(*text), tuple);
    if (failed) break;
  }
  box->close();
  // The phone may be gone already: nothing is left to do about a failed close.
  std::ignore = co_await socket->async_close(websocket::close_reason(), tuple);
}

asio::awaitable<void> run_phone_call(std::string name, json::value args, json::value id,
                                     std::shared_ptr<RemoteState> remote, OutboxSender out, std::uint64_t number) {
  Result<json::value> result = fail(not_built_text);
  try {
    auto running = phone_dispatch(remote, std::move(name), std::move(args), number);
    result = co_await std::move(running);
  } catch (...) {
    result = fail("Something went wrong on the computer.");
  }
  out.push(reply_text(id, result));
}

// The allocator keeps what a flood of calls freed in its arenas, one per thread that took part: a second
// after the last of a session's parts has gone it hands the free pages back, once for all the sessions
// that ended within that second. The walk through the arenas runs on the blocking pool.
void release_freed_memory(const asio::any_io_executor& ex, const std::weak_ptr<Application>& app) {
  static std::atomic<bool> waiting{false};
  if (waiting.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(1));
  timer->async_wait([timer, app](const error_code&) {
    waiting = false;
    if (auto held = app.lock()) asio::post(held->runtime.blocking(), [] { malloc_trim(0); });
  });
}

// Held by every part of a session (its loop, its reader, its writer, each call task): the last to end
// asks for the release, unless the program is ending and its event loop with it.
class Freed {
 public:
  Freed(const std::shared_ptr<RemoteState>& remote, asio::any_io_executor ex)
      : remote_(remote), ex_(std::move(ex)) {}
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  Freed(Freed&&) = delete;
  Freed& operator=(Freed&&) = delete;
  ~Freed() {
    try {
      if (auto remote = remote_.lock(); remote && !remote->closing) release_freed_memory(ex_, remote->app);
    } catch (...) {
      // Nothing is lost: the next session's end asks again.
    }
  }

 private:
  std::weak_ptr<RemoteState> remote_;
  asio::any_io_executor ex_;
};

struct Session {
  std::shared_ptr<RemoteState> remote;
  std::uint64_t number;
  OutboxSender out;
  // Where the call tasks start: the connection's strand, so that a quick answer never changes thread.
  // A command that works for long runs as a task of its own on the runtime and leaves the strand free.
  asio::any_io_executor calls;
  std::shared_ptr<Freed> freed;

  void sync_step(const json::value& id, const json::value& args) {
    json::value delta = args.is_object() && args.get_object().contains("delta") ? args.get_object().at("delta")
                                                                                : json::value(nullptr);
    if (delta.is_object()) delta.get_object().erase("live");
    spread_phone_delta(*remote, delta, number);
    out.push(reply_text(id, json::value(nullptr)));
  }

  void run_step(const json::value& id, const json::value& args) {
    const json::value* chat = args.is_object() ? args.get_object().if_contains("chat") : nullptr;
    const json::value* panes = chat ? member(*chat, "panes") : nullptr;
    if (!chat || !text_member(*chat, "id") || !panes || !panes->is_array() || panes->get_array().empty()) {
      out.push(reply_text(id, fail(incomplete_chat_text)));
      return;
    }
    spread_phone_delta(*remote, json::object{{"chats", json::array{*chat}}}, number);
    auto use_key = bool_member(args, "useKey");
    if (auto app = remote->app.lock())
      emit_to_main(*app, "remote",
                   json::object{{"what", "run"}, {"chat", *text_member(*chat, "id")}, {"useKey", use_key.value_or(false)}});
    out.push(reply_text(id, json::value(nullptr)));
  }

  // Runs one message; `slot` is the free place it took, given back here unless a call task keeps it
  // until it ends.
  void handle(std::string_view text, const std::shared_ptr<Slots>& slot) {
    auto call = parse_json(text);
    if (!call) return give_back(*slot);
    json::value id = nullptr, args = nullptr;
    std::string name;
    if (call->is_object()) {
      auto& o = call->get_object();
      if (auto* v = o.if_contains("id")) id = *v;
      if (auto* v = o.if_contains("cmd"); v && v->is_string()) name = v->get_string();
      if (auto* v = o.if_contains("args")) args = std::move(*v);
    }
    if (name == "sync") {
      sync_step(id, args);
      return give_back(*slot);
    }
    if (name == "run") {
      run_step(id, args);
      return give_back(*slot);
    }
    asio::co_spawn(calls, run_phone_call(std::move(name), std::move(args), std::move(id), remote, out, number),
                   [slot, freed = freed](const std::exception_ptr&) { give_back(*slot); });
  }

  static void give_back(Slots& slot) { slot.try_send(error_code{}); }
};

Session register_session(const std::shared_ptr<RemoteState>& remote, const std::string& device,
                         const std::shared_ptr<Outbox>& box, const StopRef& end, const asio::any_io_executor& ex,
                         const std::shared_ptr<PhoneSocket>& socket) {
  const std::uint64_t number = remote->next_connection.fetch_add(1);
  // Closing the TCP socket on the strand fails the pending read and write alike, so that every part of
  // the session ends soon, whatever the phone does.
  std::weak_ptr<PhoneSocket> weak = socket;
  auto cut = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto held = weak.lock()) boost::beast::get_lowest_layer(*held).close();
    });
  };
  box->on_overflow = cut;
  Session session{remote, number, OutboxSender(box), ex, std::make_shared<Freed>(remote, ex)};
  {
    std::lock_guard hold(remote->live_lock);
    remote->live.insert_or_assign(number, LiveSession{box, cut});
  }
  std::lock_guard hold(remote->connections_lock);
  remote->connections.insert_or_assign(number, PhoneConnection{device, session.out, end});
  return session;
}

void session_ended(RemoteState& remote, std::uint64_t number) {
  {
    std::lock_guard hold(remote.live_lock);
    remote.live.erase(number);
  }
  remote.live_ended.notify_all();
}

void forget_session(RemoteState& remote, std::uint64_t number) {
  bool was_listening = false;
  {
    std::lock_guard hold(remote.voice_lock);
    if (remote.voice_listener.phone && remote.voice_listener.connection == number) {
      remote.voice_listener = VoiceListener{};
      was_listening = true;
    }
  }
  if (!was_listening) return;
  auto app = remote.app.lock();
  if (auto voice = app ? app->state<voice::Voice>() : nullptr) voice::voice_end_turn(voice, app->runtime.io());
}

bool coin() {
  thread_local std::minstd_rand pick{std::random_device{}()};
  return (pick() & 1U) != 0;
}

}  // namespace

std::string reply_text(const json::value& id, const Result<json::value>& result) {
  json::object out;
  out["id"] = id;
  if (result) out["ok"] = *result;
  else out["err"] = result.error();
  return to_json(out);
}

asio::awaitable<void> phone_session(std::shared_ptr<PhoneSocket> socket, std::string device,
                                    std::shared_ptr<RemoteState> remote) {
  auto ex = socket->get_executor();
  auto box = std::make_shared<Outbox>(ex);
  auto end = std::make_shared<StopHandle>();
  // Built outside the coroutine's own body: GCC 12 destroys temporaries of braced initialisers in a
  // coroutine twice.
  Session session = register_session(remote, device, box, end, ex, socket);
  const std::uint64_t number = session.number;
  // The writer's end and the session run on the connection's strand.
  auto limit = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto written = std::make_shared<bool>(false);
  // A write that failed means the phone has gone: the calls it left unread in the socket are not run.
  auto freed = session.freed;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  asio::co_spawn(ex, connection_writer(socket, box), [limit, written, end, freed](const std::exception_ptr&) {
    *written = true;
    limit->cancel();
    end->signal();
  });
  auto inbox = std::make_shared<Inbox>(ex, 1);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  asio::co_spawn(ex, read_messages(socket, inbox), [freed](const std::exception_ptr&) {});
  auto slots = std::make_shared<Slots>(ex, calls_in_flight);
  for (std::size_t i = 0; i < calls_in_flight; ++i) Session::give_back(*slots);
  // The end signal wakes the wait for a message or a free place; what is already in the inbox stays there.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto watching = end->on_stop([inbox, slots] {
    inbox->cancel();
    slots->close();
  });

  // The loop's locals live outside it, and it has no `continue`: GCC 12 destroys some of a coroutine
  // loop's locals twice otherwise.
  std::optional<Incoming> in;
  std::tuple<error_code, Incoming> got;
  std::tuple<error_code> place;
  for (bool reading = true; reading;) {
    in.reset();
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    inbox->try_receive([&](error_code, Incoming message) { in = std::move(message); });
    // When both are there, neither goes first.
    if (end->signalled() && (!in || coin())) break;
    if (!in) {
      got = co_await inbox->async_receive(tuple);
      if (std::get<0>(got) != asio::experimental::error::channel_cancelled) {
        if (std::get<0>(got)) break;
        in = std::move(std::get<1>(got));
      }
    }
    if (in && in->failed) {
      reading = false;
    } else if (in && in->text) {
      place = co_await slots->async_receive(tuple);
      if (std::get<0>(place)) reading = false;
      else session.handle(in->data, slots);
    }
  }
  end->forget(watching);
  // A reader waiting to hand over its message is let go too: a close alone leaves it waiting, and with it
  // the socket and what it read.
  inbox->cancel();
  inbox->close();

  {
    std::lock_guard hold(remote->connections_lock);
    remote->connections.erase(number);
  }
  session.out = OutboxSender();
  forget_session(*remote, number);
  if (!*written) {
    limit->expires_after(writer_wait);
    std::ignore = co_await limit->async_wait(tuple);
  }
  session_ended(*remote, number);
}

}  // namespace corvella
