/*
 * Handles the page's sync commands on the shared Sync state. Changes to the device list are made
 * and saved under its lock, so memory and file move together; scan requests go through one flag
 * and wake-up. A command answers null, or a failure the page can show.
 */
#include "sync/switches.h"

#include "sync/sync.h"
#include "util/text.h"

namespace corvella::sync {

namespace {

constexpr std::size_t name_length = 40;

void scan_at_once(Sync& sync) {
  // Set before the notification, so that a loop woken by it already finds the flag.
  sync.scan_now = true;
  sync.wake.notify();
}

}  // namespace

std::string device_name_of(std::string_view text) {
  text = trim_white_space(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < name_length;) {
    // next_char moves `i` on, so a dropped control character uses up input but none of the 40.
    char32_t c = next_char(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

Result<json::value> sync_brain(Context& ctx) {
  auto sync = ctx.state<Sync>();
  {
    std::lock_guard hold(sync->device_list_lock);
    sync->device_list.brain = ctx.flag("on");
    save_devices(*sync);
  }
  scan_at_once(*sync);
  return nullptr;
}

Result<json::value> sync_rename(Context& ctx) {
  std::string name = device_name_of(ctx.text("name"));
  if (name.empty()) return fail("Give this device a name");
  auto sync = ctx.state<Sync>();
  std::lock_guard hold(sync->device_list_lock);
  sync->device_list.name = std::move(name);
  save_devices(*sync);
  return nullptr;
}

Result<json::value> sync_busy(Context& ctx) {
  auto sync = ctx.state<Sync>();
  const std::string& chat = ctx.text("chat");
  bool changed = false;
  {
    std::lock_guard hold(sync->busy_here_lock);
    // Switching on a chat already listed changes nothing, so no peer is poked.
    changed = ctx.flag("on") ? sync->busy_here.insert(chat).second : sync->busy_here.erase(chat) > 0;
  }
  if (changed) poke_peers(*sync);
  return nullptr;
}

Result<json::value> sync_now(Context& ctx) {
  scan_at_once(*ctx.state<Sync>());
  return nullptr;
}

}  // namespace corvella::sync
