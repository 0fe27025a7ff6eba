#include "remote/server.h"

#include <cstdlib>

#include "core/application.h"
#include "remote/chat_exchange.h"
#include "remote/router.h"
#include "remote/tailscale.h"
#include "util/process.h"
#include "util/text.h"

namespace corvella {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Ends our Tailscale Serve setting when a set-up made one or the stopped server had one.
asio::awaitable<void> end_https_serve(std::shared_ptr<RemoteState> remote, bool known) {
  if (!remote->https_serve_made.exchange(false) && !known) co_return;
  auto program = tailscale_exe();
  if (!program) co_return;
  std::vector<std::string> args{"serve", "--https=" + std::to_string(https_port), "off"};
  co_await run_tailscale(*program, std::move(args), std::chrono::seconds(10));
}

constexpr const char* tailscale_off_text =
    "Tailscale is off on this computer, so your devices cannot reach it. Start Tailscale: Corvella tries again "
    "every minute.";

std::chrono::milliseconds loop_period() {
  if (std::getenv("CORVELLA_TEST")) {
    if (const char* ms = std::getenv("CORVELLA_TEST_REMOTE_LOOP_MS")) {
      char* end = nullptr;
      long value = std::strtol(ms, &end, 10);
      if (end && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
  }
  return std::chrono::seconds(60);
}

Result<tcp::acceptor> listen_on(asio::io_context& io, const asio::ip::address& address) {
  tcp::endpoint where(address, remote_port);
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("Corvella could not use port " + std::to_string(remote_port) + " on " + address.to_string() + ": " +
                ec.message());
  }
  return acceptor;
}

// The tailnet's DNS suffix as Tailscale tells it now; empty when it tells none.
asio::awaitable<std::string> current_suffix() {
  auto program = tailscale_exe();
  if (!program) co_return std::string();
  // Built here: g++ 12 miscompiles an initializer list inside a co_await expression.
  std::vector<std::string> args{"status", "--json"};
  auto status = co_await run_tailscale(*program, std::move(args), std::chrono::seconds(8));
  co_return status ? tailnet_suffix(*status) : std::string();
}

bool any_remote_right(sync::Sync& sync) {
  std::lock_guard hold(sync.device_list_lock);
  for (const auto& peer : sync.device_list.peers)
    if (peer.may.remote) return true;
  return false;
}

// The phones' copy of the chat list, made from the stored list on the blocking pool: a large list takes
// a while to read, and the window's remote_sync must find the copy made, with what it sent during the read.
asio::awaitable<void> make_chat_mirror(std::shared_ptr<RemoteState> remote) {
  auto app = remote->app.lock();
  std::optional<ChatMirror> made;
  begin_chat_mirror(*remote);
  if (app && remote->store) {
    auto store = remote->store;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto building = app->runtime.run_blocking([store] { return build_chat_mirror(store_read(*store, "chats")); });
    try {
      made = co_await std::move(building);
    } catch (...) {
      made.reset();  // placed all the same: the deltas must not wait for good
    }
  }
  place_chat_mirror(*remote, std::move(made));
}

// The switch may be turned off at any point of a start, and the stop does not wait for a start: a start
// looks again whenever it has set up something the stop would have ended.
bool still_wanted(RemoteState& remote) { return !remote.closing && remote_switch_on(*remote.sync); }

// Ends what a start made after the switch went off meanwhile, the https address included.
asio::awaitable<void> undo_start(std::shared_ptr<RemoteState> remote, bool made_https) {
  auto stopped = stop_remote_server(*remote);
  co_await end_https_serve(remote, made_https || (stopped && stopped->https));
}

asio::awaitable<Result<>> start_holding_lock(std::shared_ptr<RemoteState> remote) {
  stop_remote_server(*remote);
  if (!still_wanted(*remote)) {
    // A set-up whose server an off stopped, with the switch turned on again before that set-up ended,
    // left its setting to the next start: this one, which finds the switch off again.
    co_await end_https_serve(remote, false);
    co_return Result<>{};
  }
  if (hidden_run()) co_return fail("A test run has no network");
  auto address = tailscale_address();
  if (!address) co_return fail(tailscale_off_text);
  auto* io = event_loop_of(co_await asio::this_coro::executor);
  if (!io) co_return fail("Corvella could not start its network server.");
  auto loopback = listen_on(*io, asio::ip::address_v4::loopback());
  if (!loopback) co_return fail(loopback.error());
  auto tailnet = listen_on(*io, *address);
  if (!tailnet) co_return fail(tailnet.error());  // the loopback listener closes with it
  co_await make_chat_mirror(remote);
  auto stop = std::make_shared<StopHandle>();
  auto router = build_router(remote, co_await current_suffix());
  asio::co_spawn(*io, serve_listener(std::move(*loopback), router, stop), asio::detached);
  asio::co_spawn(*io, serve_listener(std::move(*tailnet), router, stop), asio::detached);
  const tcp::endpoint addr(*address, remote_port);
  {
    std::lock_guard hold(remote->serving_lock);
    remote->serving = Serving{"http://" + address->to_string() + ":" + std::to_string(remote_port), "", std::nullopt,
                              addr, stop};
  }
  {
    std::lock_guard hold(remote->sync->listen_addr_lock);
    remote->sync->listen_addr = addr;
  }
  remote->sync->serving = true;
  remote->sync->wake.notify();
  {
    std::lock_guard hold(remote->problem_lock);
    remote->problem.reset();
  }
  const bool https = any_remote_right(*remote->sync);
  if (https) co_await setup_https_serve(remote);
  // Everything is in place now: a stop that came before this look found it and ended it, or this look
  // sees the switch it saved first.
  if (!still_wanted(*remote)) co_await undo_start(remote, https);
  co_return Result<>{};
}

struct LockHeld {
  AsyncLock& lock;
  ~LockHeld() { lock.unlock(); }
};

// One look of the loop, decided under the start lock, so that a start under way is seen through first:
// whether the state the windows show changed.
asio::awaitable<bool> keep_serving_once(std::shared_ptr<RemoteState> remote) {
  co_await remote->start_lock.lock();
  LockHeld release{remote->start_lock};
  std::optional<tcp::endpoint> addr;
  {
    std::lock_guard hold(remote->serving_lock);
    if (remote->serving) addr = remote->serving->addr;
  }
  bool moved = false;
  if (addr && !addr->address().is_loopback()) {
    auto now = tailscale_address();
    moved = now && asio::ip::address(*now) != addr->address();
  }
  if (!still_wanted(*remote) || (addr && !moved)) co_return false;
  std::optional<std::string> before;
  {
    std::lock_guard hold(remote->problem_lock);
    before = remote->problem;
  }
  auto started = co_await start_holding_lock(remote);
  std::optional<std::string> after = started ? std::nullopt : std::optional<std::string>(started.error());
  {
    std::lock_guard hold(remote->problem_lock);
    remote->problem = after;
  }
  co_return !(before && after && *before == *after);
}

asio::awaitable<void> keep_serving(std::shared_ptr<RemoteState> remote, std::chrono::milliseconds period) {
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  while (!remote->closing) {
    auto looking = keep_serving_once(remote);
    if (co_await std::move(looking)) emit_remote_state(*remote);
    sleep.expires_after(period);
    co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<>> start_remote_server(std::shared_ptr<RemoteState> remote) {
  co_await remote->start_lock.lock();
  LockHeld release{remote->start_lock};
  co_return co_await start_holding_lock(remote);
}

std::optional<Serving> stop_remote_server(RemoteState& remote) {
  std::optional<Serving> taken;
  {
    std::lock_guard hold(remote.serving_lock);
    taken.swap(remote.serving);
  }
  {
    std::lock_guard hold(remote.sync->listen_addr_lock);
    remote.sync->listen_addr.reset();
  }
  remote.sync->serving = false;
  if (taken) taken->stop->signal();
  std::map<std::uint64_t, PhoneConnection> ending;
  {
    std::lock_guard hold(remote.connections_lock);
    ending.swap(remote.connections);
  }
  const std::string bye = push_text("bye", "off");
  for (auto& [number, connection] : ending) {
    connection.out.push(bye);
    if (connection.end) connection.end->signal();
  }
  {
    std::lock_guard hold(remote.code_lock);
    remote.code.reset();
  }
  return taken;
}

namespace {

// A start for a switch just saved on: the loop may have seen it first and started the server already,
// and a second start would find the port still held by the first's closing listeners.
asio::awaitable<Result<>> start_unless_serving(std::shared_ptr<RemoteState> remote) {
  co_await remote->start_lock.lock();
  LockHeld release{remote->start_lock};
  {
    std::lock_guard hold(remote->serving_lock);
    if (remote->serving) co_return Result<>{};
  }
  co_return co_await start_holding_lock(remote);
}

bool serving_now(RemoteState& remote) {
  std::lock_guard hold(remote.serving_lock);
  return remote.serving.has_value();
}

}  // namespace

asio::awaitable<Result<>> ensure_remote_server(std::shared_ptr<RemoteState> remote, std::uint64_t order) {
  {
    std::lock_guard hold(remote->serving_lock);
    if (remote->serving) co_return Result<>{};
  }
  // Saved on before the start, which looks at the switch: a stop meanwhile wins.
  const bool was_on = remote_switch_on(*remote->sync);
  if (!was_on) set_remote_switch(*remote, true, order);
  auto started = co_await start_unless_serving(remote);
  if (!started) {
    if (!was_on) set_remote_switch(*remote, false, order);
    co_return started;
  }
  emit_remote_state(*remote);
  co_return Result<>{};
}

bool set_remote_switch(RemoteState& remote, bool on, std::uint64_t order) {
  std::lock_guard hold(remote.sync->device_list_lock);
  if (order < remote.switch_order) return false;
  remote.switch_order = order;
  remote.sync->device_list.on = on;
  sync::save_devices(*remote.sync);
  return true;
}

void end_phone_sessions(RemoteState& remote) {
  remote.closing = true;
  stop_remote_server(remote);
  auto all_ended = [&](std::chrono::milliseconds within) {
    std::unique_lock hold(remote.live_lock);
    return remote.live_ended.wait_for(hold, within, [&] { return remote.live.empty(); });
  };
  // The phones get their "bye" and the sessions end as they always do, unless a phone keeps its link.
  if (all_ended(std::chrono::milliseconds(1500))) return;
  std::vector<LiveSession> left;
  {
    std::lock_guard hold(remote.live_lock);
    for (auto& [number, session] : remote.live) left.push_back(session);
  }
  for (auto& session : left) {
    if (auto box = session.box.lock()) box->shut();
    session.cut();
  }
  all_ended(std::chrono::milliseconds(1500));
}

void remote_server_loop(const std::shared_ptr<RemoteState>& remote, asio::io_context& io) {
  asio::co_spawn(io, keep_serving(remote, loop_period()), asio::detached);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> remote_set(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  // A call whose body runs after a later call's changes nothing: that later turn of the switch stands.
  if (ctx.flag("on")) {
    // Saved first: the start looks at the switch, and an off that comes meanwhile ends it. A server
    // that ran before is started again.
    const bool was_serving = serving_now(*remote);
    if (set_remote_switch(*remote, true, ctx.order())) {
      Result<> started;
      if (was_serving) started = co_await start_remote_server(remote);
      else started = co_await start_unless_serving(remote);
      if (!started && set_remote_switch(*remote, false, ctx.order())) {
        std::lock_guard hold(remote->problem_lock);
        remote->problem = started.error();
      }
    }
  } else if (set_remote_switch(*remote, false, ctx.order())) {
    // Saved first, so that neither the loop nor a start under way brings the server back; the stop does
    // not wait for such a start, which ends itself once it sees the switch.
    {
      std::lock_guard hold(remote->problem_lock);
      remote->problem.reset();
    }
    auto stopped = stop_remote_server(*remote);
    co_await end_https_serve(remote, stopped && stopped->https);
  }
  emit_remote_state(*remote);
  co_return json::value(remote_state_json(*remote));
}

asio::awaitable<Result<>> check_sync_pair(std::shared_ptr<RemoteState> remote, std::string addr, std::string code,
                                          std::uint64_t order) {
  std::string digits;
  for (std::size_t i = 0; i < code.size();) {
    std::size_t at = i;
    char32_t c = next_char(code, i);
    if (!is_white_space(c)) digits.append(code, at, i - at);
  }
  bool six = digits.size() == 6 && digits.find_first_not_of("0123456789") == std::string::npos;
  if (trim_white_space(addr).empty() || !six) co_return fail("Type the other computer's address and its 6 digit code");
  co_return co_await ensure_remote_server(std::move(remote), order);
}

}  // namespace corvella
