/*
 * Carries out the commands that open a pairing code, change a device's right and remove a device.
 * The two that change the device list do so and save it under device_list_lock, and only after
 * releasing it stop runs, wake the sync or close connections. remote_code is a coroutine that
 * first waits for the server and the https set-up, so the code's lifetime starts only when the
 * digits are made.
 */
#include "remote/devices.h"

#include "core/application.h"
#include "remote/pairing_code.h"
#include "remote/server.h"
#include "remote/tailscale.h"
#include "util/text.h"

namespace corvella {

namespace {

constexpr auto code_life = std::chrono::seconds(600);
constexpr std::string_view only_computers = "Only a computer with Corvella can do that";

void stop_device_runs(RemoteState& remote, std::string_view id) {
  if (remote.stop_runs_of_device) remote.stop_runs_of_device(id);
}

}  // namespace

std::string new_pairing_digits() {
  // Takes one hex digit at a time, so the number never has to fit an integer: for the digits f4240
  // the rest goes 15, 244, 3906, 62500, and then 1,000,000 wraps to 0.
  unsigned rest = 0;
  for (char c : sync::new_uuid()) {
    if (c == '-') continue;
    // (rest * 16 + digit) mod 10^6 keeps the remainder of the whole 128-bit number.
    rest = static_cast<unsigned>((static_cast<std::uint64_t>(rest) * 16 + static_cast<unsigned>(hex_value(c))) % 1'000'000);
  }
  std::string out = std::to_string(rest);
  // The rest is at most 999999, so the padding length cannot go below zero; 4217 becomes "004217".
  return std::string(6 - out.size(), '0') + out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> remote_code(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  auto running = co_await ensure_remote_server(remote, ctx.order());
  if (!running) co_return fail(running.error());
  // The link is https where Serve can give it: over plain http the cookie goes without Secure and the
  // phone's page is no secure context. A start does its own set-up under this lock, so this one waits
  // for it and then finds the address made, or makes it.
  co_await remote->start_lock.lock();
  {
    // Unlocks at the end of the block, also when the set-up throws; otherwise the next start would
    // wait forever.
    struct Release {
      AsyncLock& lock;
      ~Release() { lock.unlock(); }
    } release{remote->start_lock};
    co_await setup_https_serve(remote);
  }
  std::string digits = new_pairing_digits();
  {
    std::lock_guard hold(remote->code_lock);
    remote->code = PairingCode{digits, std::chrono::steady_clock::now() + code_life, 0};
  }
  // pairing_code_json reads serving through a plain pointer, so the lock is held until the answer
  // is built. Nothing is awaited while it is held.
  std::lock_guard hold(remote->serving_lock);
  co_return json::value(pairing_code_json(*remote, digits, remote->serving ? &*remote->serving : nullptr));
}

Result<json::value> remote_may(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  auto& sync = *remote->sync;
  const std::string &id = ctx.text("id"), &what = ctx.text("what");
  const bool on = ctx.flag("on");
  {
    std::lock_guard hold(sync.device_list_lock);
    auto& peers = sync.device_list.peers;
    auto it = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == id; });
    if (it == peers.end()) return fail("That device is not paired any more");
    const bool browser = it->kind == "browser";
    // A browser can only have "remote" changed. Its "sync" and "work", like an unknown `what`,
    // fall through to the refusal, which returns before anything is saved.
    if (what == "sync" && !browser) it->may.sync = on;
    else if (what == "work" && !browser) it->may.work = on;
    else if (what == "remote") it->may.remote = on;
    else return fail(std::string(only_computers));
    // Turning "remote" on again later does not bring these entries back.
    if (what == "remote" && !on) it->web.clear();
    sync::save_devices(sync);
  }
  if (what == "work" && !on) stop_device_runs(*remote, id);
  if (what == "sync") sync.wake.notify();
  if (what == "remote" && !on) close_device_connections(*remote, id, "off");
  return json::value(nullptr);
}

Result<json::value> remote_forget(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  auto& sync = *remote->sync;
  const std::string& id = ctx.text("id");
  {
    std::lock_guard hold(sync.device_list_lock);
    // An id that is not in the list is no error: the remaining steps still run and the state is
    // answered.
    std::erase_if(sync.device_list.peers, [&](const sync::Peer& p) { return p.id == id; });
    sync::save_devices(sync);
  }
  std::optional<json::object> busy;
  {
    std::lock_guard hold(sync.busy_elsewhere_lock);
    auto gone = std::erase_if(sync.busy_elsewhere, [&](const auto& e) { return e.second.device == id; });
    // The event goes out only when an entry was removed. When the last one goes, an empty object
    // is still sent, so the listener learns that nothing is busy.
    if (gone) {
      busy.emplace();
      for (const auto& [chat, who] : sync.busy_elsewhere) (*busy)[chat] = who.name;
    }
  }
  if (busy)
    if (auto app = remote->app.lock()) app->shell.emit("sync-busy", *busy);
  stop_device_runs(*remote, id);
  close_device_connections(*remote, id, "removed");
  emit_remote_state(*remote);
  return json::value(remote_state_json(*remote));
}

}  // namespace corvella
