/*
 * Builds the shared tool record and keeps its table of open doors. A door is stored under a random
 * key that is also the last part of its address; find_door looks it up by that key, and
 * close_tool_door removes it. All three door functions hold doors_lock while they touch the table.
 */
#include "tools/tool_state.h"

#include <openssl/rand.h>

#include <chrono>
#include <system_error>

#include "rules/commands.h"

namespace corvella::hub {

namespace fs = std::filesystem;

namespace {

constexpr auto undo_kept = std::chrono::seconds(2'592'000);  // 30 days

// Undo records older than 30 days go at start; folders and records dated in the future stay.
void clean_undo(const fs::path& undo) {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(undo, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code for each entry, so that one unreadable file does not end the sweep.
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    auto written = it->last_write_time(e);
    if (e || now < written || now - written <= undo_kept) continue;
    fs::remove(it->path(), e);
  }
}

// Two version-4 UUIDs from the system's random source, as 64 hexadecimal digits.
std::string door_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source failed");
  for (int half : {0, 16}) {
    // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF. The second half gets the same at bytes 14 and 24.
    bytes[half + 6] = static_cast<unsigned char>((bytes[half + 6] & 0x0F) | 0x40);
    bytes[half + 8] = static_cast<unsigned char>((bytes[half + 8] & 0x3F) | 0x80);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

}  // namespace

Result<ToolStateRef> make_tool_state(const fs::path& data_folder, RecycleBinMover recycle) {
  auto state = std::make_shared<ToolState>();
  state->undo_folder = data_folder / "undo";
  state->pictures_folder = data_folder / "pictures";
  state->commands_file = data_folder / "commands.json";
  state->commands = std::make_shared<rules::CommandStore>(data_folder);
  state->recycle = std::move(recycle);
  std::error_code ec;
  // Also makes a missing data folder; the sweep below needs the folder to be there.
  fs::create_directories(state->undo_folder, ec);
  if (ec) return fail(ec.message());
  clean_undo(state->undo_folder);
  return state;
}

std::string open_tool_door(ToolState& state, std::string_view pane, const fs::path& folder, std::string_view kind) {
  auto door = std::make_shared<ToolDoor>();
  door->pane = std::string(pane);
  door->work_folder = folder;
  door->kind = std::string(kind);
  door->file_tools = kind != "draw";
  std::string key = door_key();
  std::lock_guard hold(state.doors_lock);
  // Removing the old door and adding the new one under one lock means no lookup finds both or
  // neither.
  std::erase_if(state.doors, [&](const auto& entry) { return entry.second->pane == pane && entry.second->kind == kind; });
  state.doors.emplace(key, std::move(door));
  return "http://127.0.0.1:" + std::to_string(state.port) + "/" + key;
}

void close_tool_door(ToolState& state, std::string_view address) {
  auto slash = address.rfind('/');
  std::string_view key = slash == std::string_view::npos ? address : address.substr(slash + 1);
  std::lock_guard hold(state.doors_lock);
  if (auto it = state.doors.find(key); it != state.doors.end()) state.doors.erase(it);
}

DoorRef find_door(ToolState& state, std::string_view key) {
  std::lock_guard hold(state.doors_lock);
  auto it = state.doors.find(key);
  // The shared pointer keeps the door alive for its caller even if it is closed meanwhile.
  return it == state.doors.end() ? nullptr : it->second;
}

}  // namespace corvella::hub
